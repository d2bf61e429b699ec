// Deciding an Access-Request: proxying of foreign realms, PAP and CHAP against the
// subscriber record, the checks of AccessChecks.h, the value-added-service redirect and
// dynamic addresses.
#ifndef CORE_ACCESSREQUEST_H
#define CORE_ACCESSREQUEST_H

#include <netinet/in.h>

class UDPServerMgr;
class RadiusPacket;
class ClientEntry;

// The reply to sign and send (Access-Accept or Access-Reject, owned by the caller), or null
// when the request was forwarded to a remote server or is dropped. An exit may replace
// *request.
RadiusPacket* processAccessRequest(UDPServerMgr& server, RadiusPacket** request, int socket,
                                   const ClientEntry* client, sockaddr_in* from);

// An empty reply packet (code 0, Length 20) with room for the largest RADIUS packet.
RadiusPacket* newReply();

#endif
