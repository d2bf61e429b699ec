// Deciding an Access-Request: proxying of foreign realms, PAP and CHAP against the
// subscriber record, the concurrent-session limit, attribute sets, the value-added-service
// redirect and dynamic addresses.
#ifndef CORE_ACCESSREQUEST_H
#define CORE_ACCESSREQUEST_H

#include <netinet/in.h>

#include "Collections.h"
#include "RWCString.h"

class UDPServerMgr;
class RadiusPacket;
class ClientEntry;
class RadiusUser;

// The reply to sign and send (Access-Accept or Access-Reject, owned by the caller), or null
// when the request was forwarded to a remote server or is dropped. An exit may replace
// *request.
RadiusPacket* processAccessRequest(UDPServerMgr& server, RadiusPacket** request, int socket,
                                   const ClientEntry* client, sockaddr_in* from);

// An empty reply packet (code 0, Length 20) with room for the largest RADIUS packet.
RadiusPacket* newReply();

// Applies one attribute set: 1 when every check item matched (or set is null), 0 at the first
// that did not. Reply items met before are appended to reply either way.
int checkAttributes(RWSlistCollectables* set, const RadiusUser* user, const ClientEntry* client,
                    RadiusPacket* request, RadiusPacket* reply);

// 1 when the user may open another session, 0 when the limit refuses it. On the users file,
// which keeps no sessions to count, always 1.
int validateConcurrentSessionsLimit(const RadiusUser& user);

// 1 when the address answers one ping of "ping_program", 0 otherwise (also for anything that
// is not a dotted IPv4 address).
int pingUser(const RWCString& ip);

#endif
