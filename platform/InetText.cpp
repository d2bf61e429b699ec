#include "InetText.h"

#include <arpa/inet.h>

namespace inet {

std::string ipv4ToText(uint32_t hostOrder) {
    in_addr a{};
    a.s_addr = htonl(hostOrder);
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return std::string();
    return buf;
}

bool ipv4FromText(std::string_view text, uint32_t& hostOrder) {
    if (text.empty() || text.size() >= INET_ADDRSTRLEN) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    char buf[INET_ADDRSTRLEN];
    text.copy(buf, text.size());
    buf[text.size()] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return false;
    hostOrder = ntohl(a.s_addr);
    return true;
}

}  // namespace inet
