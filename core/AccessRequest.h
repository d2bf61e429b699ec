// Deciding an Access-Request: proxying of foreign realms, PAP and CHAP against the
// subscriber record, the checks of AccessChecks.h, the value-added-service redirect and
// dynamic addresses.
#ifndef CORE_ACCESSREQUEST_H
#define CORE_ACCESSREQUEST_H

#include <netinet/in.h>

#include <memory>

class UDPServerMgr;
class RadiusPacket;
class ClientEntry;

// The reply to sign and send (Access-Accept or Access-Reject), or null when the request was
// forwarded to a remote server or is dropped. An exit may replace the request.
std::unique_ptr<RadiusPacket> processAccessRequest(UDPServerMgr& server,
                                                   std::unique_ptr<RadiusPacket>& request,
                                                   int socket, const ClientEntry* client,
                                                   sockaddr_in* from);

// An empty reply packet (code 0, Length 20) with room for the largest RADIUS packet.
std::unique_ptr<RadiusPacket> newReply();

// Appends copies of every Framed-IP-Address (8) of request to reply: an accepted request keeps
// the address it asked for when none was assigned.
void echoIP(RadiusPacket* request, RadiusPacket* reply);

#endif
