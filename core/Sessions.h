// The table of active sessions (one row per NAS port in use), kept in step with what the NAS
// clients report. Each function collects its row from the request, resolves the NAS's
// address and hands the row to the storage; a missing field is reported and the row skipped.
#ifndef CORE_SESSIONS_H
#define CORE_SESSIONS_H

#include "RWCString.h"

class RadiusPacket;
class RadiusUser;

// At Access-Accept time ("create-Active-Session-with-Access"): replaces the row of the
// request's NAS port with one for userId. The user address is the Framed-IP-Address the
// Access-Accept (reply, when given) carries, else the request's, else "unknown".
void InsertSessionAtAccess(RadiusPacket* request, RadiusUser* user, RWCString userId,
                           const RadiusPacket* reply = nullptr);
// Accounting-Start.
void InsertSession(RadiusPacket* request, RadiusUser* user);
// Accounting-Stop; also the access path, to clear the NAS port before a new session on it.
void DeleteSession(RadiusPacket* request);
// Accounting-On and Accounting-Off: every row of the NAS.
void DeleteAllNasSessions(RadiusPacket* request);

// The NAS of a request as dotted text: NAS-IP-Address, else the address of the clients
// entry whose identifier is NAS-Identifier (matched by identifier only).
enum class NasLookup {
    Found,
    UnknownIdentifier,   // NAS-Identifier given, no clients entry carries it
    Missing              // neither attribute
};
NasLookup resolveNasAddress(const RadiusPacket* request, RWCString& address,
                            RWCString* identifier = nullptr);

#endif
