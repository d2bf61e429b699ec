// The checks an Access-Request passes after its password: the attribute sets' check and reply
// items, and the concurrent-session limit with its ping of the user's addresses.
#ifndef CORE_ACCESSCHECKS_H
#define CORE_ACCESSCHECKS_H

#include "Collections.h"
#include "RWCString.h"

class RadiusPacket;
class ClientEntry;
class RadiusUser;

// Applies one attribute set: 1 when every check item matched (or set is null), 0 at the first
// that did not. Reply items met before are appended to reply either way.
int checkAttributes(RWSlistCollectables* set, const RadiusUser* user, const ClientEntry* client,
                    RadiusPacket* request, RadiusPacket* reply);

// 1 when the user may open another session, 0 when the limit refuses it. On the users file,
// which keeps no sessions to count, always 1.
int validateConcurrentSessionsLimit(const RadiusUser& user);

// The same decision with a failed count told apart from a refusal, counting the sessions of
// userId (the id the new row goes under). A failure is reported here.
enum class LimitCheck { Allowed, Refused, Failed };
LimitCheck checkConcurrentSessionsLimit(const RadiusUser& user, const RWCString& userId);

// 1 when the address answers one ping of "ping_program", 0 otherwise (also for anything that
// is not a dotted IPv4 address).
int pingUser(const RWCString& ip);

#endif
