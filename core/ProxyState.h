// The Proxy-State value the relay puts on each forwarded request: the NAS's address, port and
// Request Authenticator, which is all it needs to send the remote server's answer back.
#ifndef CORE_PROXY_STATE_H
#define CORE_PROXY_STATE_H

#include <netinet/in.h>

#include <cstdint>

// The 22 octets of a Proxy-State value: where the NAS's request came from and the Request
// Authenticator it carried. Address and port in network order, as on the wire.
struct ProxyStruct {
    uint32_t nasAddress = 0;  // network order
    uint16_t nasPort = 0;     // network order
    char authenticator[16] = {};
};
constexpr uint32_t PROXY_STATE_LENGTH = 22;
// The leading octets of the value that name the NAS: address and port.
constexpr uint32_t PROXY_STATE_NAS_LENGTH = 6;

// The Proxy-State value for a request from `from` (address and port as received) that carried
// `authenticator` (16 octets), and back. fromProxyState gives false, filling nothing, for a
// value that is not 22 octets long.
void toProxyState(const sockaddr_in& from, const char* authenticator, char out[22]);
bool fromProxyState(const char* value, uint32_t length, ProxyStruct* ps);

#endif
