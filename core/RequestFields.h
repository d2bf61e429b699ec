// Reading a decoded packet's attributes and its peer's address on the request path.
#ifndef CORE_REQUESTFIELDS_H
#define CORE_REQUESTFIELDS_H

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "InetText.h"
#include "RWCString.h"
#include "RadiusPacket.h"

// The packet's first attribute of a code with vendor 0, or null.
inline ValuePair* attribute(const RadiusPacket* packet, uint32_t code) {
    return packet->attributes.findVP(code, 0);
}

// An address attribute's value as dotted text.
inline RWCString dotted(const ValuePair* vp) { return RWCString(inet::ipv4ToText(vp->intValue)); }

// A peer's address as dotted text.
inline std::string dotted(const sockaddr_in& peer) {
    return inet::ipv4ToText(ntohl(peer.sin_addr.s_addr));
}

#endif
