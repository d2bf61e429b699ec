#include "Sessions.h"

#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "AccessChecks.h"
#include "ClientEntry.h"
#include "Clients.h"
#include "CoreMessages.h"
#include "Globals.h"
#include "NasOfRequest.h"
#include "RadiusPacket.h"
#include "RadiusUser.h"
#include "RecordedRequest.h"
#include "Report.h"
#include "RequestFields.h"
#include "StoredText.h"

namespace {

// A field the row needs is missing: "<text> Packet:" and the request on the server log, the
// message and the request on the catalogue log.
void reportMissing(const char* text, const CatalogueMessage& message, RadiusPacket* request,
                   std::optional<unsigned> level = SameLevel) {
    logReport(serverLog(), level, message, "{} Packet:{}", "{1}", text, *request);
}

// The texts of a NAS that cannot be found differ between inserting, deleting and allocating.
struct NasMessages {
    const char* clientText;  // server log: clientText, identifier, " not found"
    CatalogueMessage neither;
    CatalogueMessage client;
};

constexpr NasMessages nasMessages[] = {
    {"Session insert Client ", msg::core::InsertNoNas, msg::core::InsertClientNotFound},
    {"Session delete  Client ", msg::core::DeleteNoNas, msg::core::DeleteClientNotFound},
    {"Session delete  Client ", msg::core::DeleteAllNoNas, msg::core::DeleteAllClientNotFound},
    {"Allocate IP   Client ", msg::core::AllocNoNas, msg::core::AllocClientNotFound},
};

// The concurrent-session limit counts rows by NAS address and NAS-Port: a NAS that sends no
// NAS-Port gets no row, so the limit is not kept for its sessions. Said once per NAS (in this
// serving process), beside the line of each request.
void sayNoNasPort(const RadiusPacket* request) {
    static std::set<std::string> said;
    const NasOfRequest nas = findNas(*request, clients);
    const std::string who = !nas.address.empty() ? std::string(nas.address)
                            : !nas.identifier.empty()
                                ? std::string(storedtext::forLog(nas.identifier))
                                : std::string("(unnamed)");
    if (!said.insert(who).second) return;
    serverLog().level(300) << "NAS " << who
                           << " sends no NAS-Port: its sessions get no active-session row and the "
                              "concurrent-session limit is not kept for them"
                           << std::endl;
}

}  // namespace

bool nasAddressOrReport(RadiusPacket* request, RWCString& nasIp, NasUse use) {
    const NasMessages& m = nasMessages[static_cast<int>(use)];
    const NasOfRequest nas = findNas(*request, clients);
    switch (nas.how) {
    case NasOfRequest::How::ByAddress:
    case NasOfRequest::How::ByIdentifier: nasIp = nas.address; return true;
    case NasOfRequest::How::UnknownIdentifier: {
        const RWCString shown = storedtext::forLog(nas.identifier);
        logReport(serverLog(), SameLevel, m.client, "{}{} not found", "{1}", m.clientText, shown);
        return false;
    }
    case NasOfRequest::How::Sender: break;
    }
    // The request is answered all the same (its session gets no row): a debugging line, with
    // the decoded packet.
    reportMissing("Neither NAS-ID nor NAS-IP-ADDRESS are found in packet", m.neither, request, 100);
    return false;
}

StoreWrites::StoreWrites() { rs.HoldWrites(); }

StoreWrites::~StoreWrites() {
    if (open_) rs.EndWrites(false);
}

bool StoreWrites::commit() {
    open_ = false;
    return rs.EndWrites(true);
}

void StoreWrites::rollback() {
    if (open_) rs.EndWrites(false);
    open_ = false;
}

SessionWrite InsertSessionAtAccess(RadiusPacket* request, RadiusUser* user, RWCString userId,
                                   const RadiusPacket* reply, bool enforceLimit,
                                   RequestRecord* record) {
    const ValuePair* sessionVp = attribute(request, RAD_ACCT_SESSION_ID);
    RWCString sessionId = sessionVp ? sessionVp->strValue : RWCString("unknown");

    if (user->getUsername().empty()) {
        if (const ValuePair* name = attribute(request, RAD_USER_NAME))
            user->setUsernameAndRealm(name->strValue);
    }
    const ValuePair* port = attribute(request, RAD_NAS_PORT);
    if (!port) {
        reportMissing("No Nas Port", msg::core::SessionNoNasPort, request);
        sayNoNasPort(request);
        return SessionWrite::Done;
    }
    RWCString nasIp;
    if (!nasAddressOrReport(request, nasIp, NasUse::SessionInsert)) return SessionWrite::Done;

    // The address the Accept grants is the one in use: an allocated one replaces whatever the
    // NAS proposed in its request.
    RWCString userIp("unknown");
    if (const ValuePair* granted = reply ? attribute(reply, RAD_FRAMED_ADDRESS) : nullptr)
        userIp = dotted(granted);
    else if (const ValuePair* framed = attribute(request, RAD_FRAMED_ADDRESS))
        userIp = dotted(framed);

    // Lock, clear the port, count, insert: one transaction, the request's own when it has one.
    const int nasPort = static_cast<int>(port->intValue);
    std::optional<StoreWrites> own;
    if (!record || !record->open()) own.emplace();
    auto done = [&](SessionWrite outcome) {
        return !own || own->commit() ? outcome : SessionWrite::Failed;
    };
    if (!rs.LockSubscriber(userId) || !rs.DeleteActiveSession(nasIp, nasPort))
        return SessionWrite::Failed;
    if (enforceLimit) {
        switch (checkConcurrentSessionsLimit(*user, userId)) {
        case LimitCheck::Allowed: break;
        case LimitCheck::Refused: return done(SessionWrite::Refused);
        case LimitCheck::Failed: return SessionWrite::Failed;
        }
    }
    if (!rs.InsertActiveSession(userId, sessionId, nasIp, nasPort, userIp, user->getUsername(),
                                user->getRealm()))
        return SessionWrite::Failed;
    return done(SessionWrite::Done);
}

bool InsertSession(RadiusPacket* request, RadiusUser* user) {
    const ValuePair* sessionVp = attribute(request, RAD_ACCT_SESSION_ID);
    if (!sessionVp) {
        reportMissing("No Active Session ID", msg::core::SessionNoSessionId, request);
        return true;
    }
    if (user->getUsername().empty()) {
        const ValuePair* name = attribute(request, RAD_USER_NAME);
        if (!name) {
            reportMissing("No User Name", msg::core::SessionNoUserName, request);
            return true;
        }
        user->setUsernameAndRealm(name->strValue);
    }
    const ValuePair* port = attribute(request, RAD_NAS_PORT);
    if (!port) {
        reportMissing("No Nas Port", msg::core::SessionNoNasPort, request);
        sayNoNasPort(request);
        return true;
    }
    RWCString nasIp;
    if (!nasAddressOrReport(request, nasIp, NasUse::SessionInsert)) return true;

    const ValuePair* framed = attribute(request, RAD_FRAMED_ADDRESS);
    if (!framed) {
        reportMissing("No Framed IP Address in packet", msg::core::SessionNoFramedAddress, request);
        return true;
    }
    if (user->getUserId() == "-1" && !user->LookupUser()) {
        logReport(serverLog(), SameLevel, msg::core::SessionUserDbProblem, "Problem with user DB",
                  "");
        return false;
    }
    // The storage removes rows that conflict with this one before inserting it, and adds none
    // for a session it has a row of, or whose Stop it has recorded.
    return rs.InsertActiveSession(user->getUserId(), sessionVp->strValue, nasIp,
                                  static_cast<int>(port->intValue), dotted(framed),
                                  user->getUsername(), user->getRealm(), true);
}

bool DeleteSession(RadiusPacket* request, bool atStop) {
    const bool byPort = settings.createSessionWithAccess;
    const ValuePair* sessionVp = attribute(request, RAD_ACCT_SESSION_ID);
    if (!sessionVp && !byPort) {
        logReport(serverLog(), SameLevel, msg::core::StopWithoutSessionId,
                  "Accounting stop without session-id", "");
        return true;
    }
    RWCString nasIp;
    if (!nasAddressOrReport(request, nasIp, NasUse::SessionDelete)) return true;

    if (byPort) {
        // Rows made at Access time may carry "unknown" as session id: go by the port.
        const ValuePair* port = attribute(request, RAD_NAS_PORT);
        if (!port) return true;
        if (atStop && sessionVp)
            return rs.DeleteActiveSession(nasIp, static_cast<int>(port->intValue),
                                          sessionVp->strValue);
        return rs.DeleteActiveSession(nasIp, static_cast<int>(port->intValue));
    }
    RWCString sessionId = sessionVp->strValue;
    return rs.DeleteActiveSession(sessionId, nasIp);
}

bool DeleteAllNasSessions(RadiusPacket* request) {
    RWCString nasIp;
    if (!nasAddressOrReport(request, nasIp, NasUse::SessionDeleteAll)) return true;
    return rs.DeleteAllNasSessions(nasIp);
}
