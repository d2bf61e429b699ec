#include "ProxyState.h"

#include <arpa/inet.h>

#include <cstring>

void toProxyState(const sockaddr_in& from, const char* authenticator, char out[22]) {
    const uint32_t address = ntohl(from.sin_addr.s_addr);
    const uint16_t port = ntohs(from.sin_port);
    out[0] = char(address >> 24);
    out[1] = char(address >> 16);
    out[2] = char(address >> 8);
    out[3] = char(address);
    out[4] = char(port >> 8);
    out[5] = char(port);
    std::memcpy(out + 6, authenticator, 16);
}

bool fromProxyState(const char* value, uint32_t length, ProxyStruct* ps) {
    if (!value || !ps || length != PROXY_STATE_LENGTH) return false;
    const auto* v = reinterpret_cast<const uint8_t*>(value);
    ps->nasAddress =
        htonl(uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3]);
    ps->nasPort = htons(uint16_t(v[4] << 8 | v[5]));
    std::memcpy(ps->authenticator, value + 6, 16);
    return true;
}
