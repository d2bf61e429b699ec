// The table of active sessions (one row per NAS port in use), kept in step with what the NAS
// clients report. Each function collects its row from the request, resolves the NAS's
// address and hands the row to the storage; a missing field is reported and the row skipped.
#ifndef CORE_SESSIONS_H
#define CORE_SESSIONS_H

#include "RWCString.h"

class RadiusPacket;
class RadiusUser;

// The functions below give whether the store did its part: false when a write failed (the
// caller then does not answer the request, so the NAS sends it again). A row skipped for a
// missing field is reported here and is no failure.

// At Access-Accept time ("create-Active-Session-with-Access"): replaces the row of the
// request's NAS port with one for userId. The user address is the Framed-IP-Address the
// Access-Accept (reply, when given) carries, else the request's, else "unknown". With
// enforceLimit the subscriber's sessions are counted again in the same transaction as the
// insert, with the subscriber locked, so that logins in other processes at the same moment
// cannot all pass the limit: Refused when it is reached (no row added). With record open
// (RecordedRequest.h) the writes join the request's unit, which the caller commits; otherwise
// they are a unit of their own, committed here.
enum class SessionWrite { Done, Refused, Failed };
class RequestRecord;
SessionWrite InsertSessionAtAccess(RadiusPacket* request, RadiusUser* user, RWCString userId,
                                   const RadiusPacket* reply = nullptr, bool enforceLimit = false,
                                   RequestRecord* record = nullptr);
// Accounting-Start.
bool InsertSession(RadiusPacket* request, RadiusUser* user);
// Accounting-Stop (atStop); also the access path, to clear the NAS port before a new session
// on it. With rows made at access a Stop goes by the NAS port, and a Stop that names its
// session removes only that session's row (or one made without a session id): a later
// session on the port whose Access was served before the Stop keeps its row, and its count.
bool DeleteSession(RadiusPacket* request, bool atStop = false);
// Accounting-On and Accounting-Off: every row of the NAS.
bool DeleteAllNasSessions(RadiusPacket* request);

// The writes of one request as one transaction of the store (RadiusStorage::HoldWrites):
// rolled back when the scope ends without commit().
class StoreWrites {
public:
    StoreWrites();
    ~StoreWrites();
    StoreWrites(const StoreWrites&) = delete;
    StoreWrites& operator=(const StoreWrites&) = delete;
    // True when every write of the unit held and the commit succeeded.
    bool commit();
    // Ends the unit, keeping nothing of it.
    void rollback();

private:
    bool open_ = true;
};

// The NAS address of a request (NasOfRequest.h) as dotted text, for a row or an allocation.
// A request that names no NAS with an address gets its reasons on the server and catalogue
// logs, in the texts of its use, and false.
enum class NasUse { SessionInsert, SessionDelete, SessionDeleteAll, Allocation };
bool nasAddressOrReport(RadiusPacket* request, RWCString& nasIp, NasUse use);

#endif
