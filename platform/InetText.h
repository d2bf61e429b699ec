// The one pair of helpers between IPv4 addresses and dotted text. An address is held as a
// uint32_t in host order: the four wire octets read big-endian, so 192.0.2.7 is 0xC0000207.
#ifndef PLATFORM_INETTEXT_H
#define PLATFORM_INETTEXT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace inet {

// Dotted-quad text of a host-order address.
std::string ipv4ToText(uint32_t hostOrder);

// Parses exactly four decimal octets ("192.0.2.7"); anything else gives false and leaves
// hostOrder untouched.
bool ipv4FromText(std::string_view text, uint32_t& hostOrder);

}  // namespace inet

#endif
