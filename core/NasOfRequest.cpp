/*
 * Decides the NAS of a request in order of precedence (NAS-IP-Address, then NAS-Identifier, then
 * the sending client), each matched against the clients table when one is given.
 */
#include "NasOfRequest.h"

#include "Clients.h"
#include "InetText.h"
#include "RadiusPacket.h"
#include "RequestFields.h"

NasOfRequest findNas(const RadiusPacket& request, const Clients* table, const ClientEntry* sender) {
    NasOfRequest nas;
    if (const ValuePair* ip = attribute(&request, RAD_NAS_IP_ADDRESS)) {
        nas.how = NasOfRequest::How::ByAddress;
        nas.address = dotted(ip);
        nas.entry = table ? table->findByAddress(ip->intValue) : nullptr;
        return nas;
    }
    if (const ValuePair* id = attribute(&request, RAD_NAS_ID)) {
        nas.identifier = id->strValue;
        nas.entry = table ? table->findByNasId(id->strValue) : nullptr;
        // An entry found by identifier but without a frame address leaves the address empty and
        // marks the identifier unknown.
        if (nas.entry && nas.entry->hasFrameId()) {
            nas.how = NasOfRequest::How::ByIdentifier;
            nas.address = RWCString(inet::ipv4ToText(nas.entry->frameId));
        } else {
            nas.how = NasOfRequest::How::UnknownIdentifier;
        }
        return nas;
    }
    nas.entry = sender;
    if (sender && sender->hasFrameId()) nas.address = RWCString(inet::ipv4ToText(sender->frameId));
    return nas;
}
