#include "Accounting.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "AccessRequest.h"
#include "ClientEntry.h"
#include "ConstantTime.h"
#include "CoreMessages.h"
#include "Globals.h"
#include "IPAllocate.h"
#include "InetText.h"
#include "NasOfRequest.h"
#include "Proxy.h"
#include "ProxyList.h"
#include "RadiusExit.h"
#include "RadiusPacket.h"
#include "RadiusUser.h"
#include "RecordedRequest.h"
#include "Report.h"
#include "RequestFields.h"
#include "RequestTrace.h"
#include "Sessions.h"
#include "StoredText.h"
#include "log_util.h"
#include "logstream.h"

namespace {

// Acct-Status-Type values acted upon.
constexpr int32_t STATUS_START = 1;
constexpr int32_t STATUS_STOP = 2;
constexpr int32_t STATUS_ACCOUNTING_ON = 7;
constexpr int32_t STATUS_ACCOUNTING_OFF = 8;

RWCString text(const RadiusPacket* packet, uint32_t code) {
    const ValuePair* vp = attribute(packet, code);
    return vp ? vp->strValue : RWCString();
}

std::string printed(RadiusPacket& packet) {
    std::ostringstream s;
    s << packet;
    return s.str();
}

// The reply as it leaves here: one nobody gave a code is still an Accounting-Response.
std::unique_ptr<RadiusPacket> answer(std::unique_ptr<RadiusPacket> reply) {
    if (reply->getCode() == 0) reply->setCode(RAD_ACCOUNTING_RESPONSE);
    return reply;
}

// RFC 2866: a request the server could not record is not answered, so the NAS sends it again.
void reportUnlogged(const RadiusPacket* request, const sockaddr_in* from) {
    const std::string address = dotted(*from);
    const RWCString session = storedtext::forLog(text(request, RAD_ACCT_SESSION_ID));
    requesttrace::note("accounting line not written");
    logReport(serverLog(), 400, msg::core::AccountingLineNotWritten,
              "Accounting line could not be written, request from [{}] not answered. "
              "Acct-Session-Id: {}",
              "{}/{}", address, session);
}

AcctCounter counter(const RadiusPacket* packet, uint32_t code) {
    const ValuePair* vp = attribute(packet, code);
    if (!vp) return std::nullopt;
    return uint64_t(vp->intValue);
}

// Start of the session: now, less the delay (by its absolute value, read as signed), less
// the session time. In 64 bits, so no value of either attribute can overflow.
time_t sessionStart(const RadiusPacket* request, time_t now) {
    int64_t start = int64_t(now);
    if (const ValuePair* delay = attribute(request, RAD_ACCT_DELAY_TIME))
        start -= std::llabs(int64_t(int32_t(delay->intValue)));
    if (const ValuePair* length = attribute(request, RAD_ACCT_SESSION_TIME))
        start -= int64_t(length->intValue);
    return time_t(start);
}

// A request whose rows could not be written is not answered either: nothing of it stays in the
// store, and its retransmission records it once.
void reportNotRecorded(const RadiusPacket* request, const sockaddr_in* from) {
    requesttrace::note("accounting rows not written");
    serverLog().level(400) << "Accounting rows could not be written, request from ["
                           << dotted(*from) << "] not answered. Acct-Session-Id: "
                           << storedtext::forLog(text(request, RAD_ACCT_SESSION_ID)) << std::endl;
}

// The subscriber a Stop's usage row goes under: looked up before the request's unit, since
// the read needs no lock.
RadiusStorage::UsageOwner usageOwner(RadiusUser& user) {
    const RWCString orderId = user.getIsVasUser() ? user.getVasOrderId() : RWCString();
    return rs.FindUsageOwner(user.getUsername(), user.getRealm(), user.getIsVasUser(), orderId);
}

// False when the store failed; a row that cannot be written at all (no such subscriber) is
// reported and the request goes on.
bool recordUsage(RadiusPacket* request, const RadiusStorage::UsageOwner& owner,
                 const RWCString& receivedName) {
    const ValuePair* length = attribute(request, RAD_ACCT_SESSION_TIME);
    // The column is a 32-bit integer; a longer session than it holds is kept at its maximum
    // rather than stored as a negative number.
    const int sessionLength =
        length
            ? int(std::min<uint32_t>(length->intValue, uint32_t(std::numeric_limits<int>::max())))
            : 0;
    time_t start = sessionStart(request, time(nullptr));

    const ValuePair* framed = attribute(request, RAD_FRAMED_ADDRESS);
    const RWCString userIp = framed ? dotted(framed) : RWCString();
    const NasOfRequest nas = findNas(*request, clients);
    const RWCString nasIp = nas.named() ? nas.address : RWCString();

    const RadiusStorage::UsageWrite written =
        rs.RecordUsage(owner, start, sessionLength, userIp, nasIp,
                       text(request, RAD_CALLED_STATION_ID), text(request, RAD_CALLING_STATION_ID),
                       text(request, RAD_ACCT_SESSION_ID), counter(request, RAD_ACCT_INPUT_OCTETS),
                       counter(request, RAD_ACCT_INPUT_PACKETS),
                       counter(request, RAD_ACCT_OUTPUT_OCTETS),
                       counter(request, RAD_ACCT_OUTPUT_PACKETS));
    if (written == RadiusStorage::UsageWrite::Written) return true;
    const RWCString name = storedtext::forLog(receivedName);
    const std::string packet = printed(*request);
    logReport(serverLog(), SameLevel, msg::core::UsageNotRecorded,
              "Failed to insert record in dcusersessionlog for  username = {} Packet: {}", "{}/ {}",
              name, packet);
    return written != RadiusStorage::UsageWrite::Failed;
}

// Gives the dynamic addresses of a stopped session, or of a whole NAS, back to the
// allocation server.
void releaseAddresses(RadiusPacket* request, RadiusUser& user, int32_t status) {
    NasOfRequest nas = findNas(*request, clients);
    if (!nas.named() || !alloc) return;
    RWCString& nasIp = nas.address;
    if (status == STATUS_STOP) {
        const ValuePair* port = attribute(request, RAD_NAS_PORT);
        if (!port || user.getUsername().empty()) return;
        RWCString realm = user.getRealm();
        alloc->releaseAllocatedIP(nasIp, static_cast<int>(port->intValue), realm);
    } else if (status == STATUS_ACCOUNTING_ON || status == STATUS_ACCOUNTING_OFF) {
        alloc->releaseAllAllocatedIP(nasIp);
    }
}

// The first Acct-Status-Type of the datagram as received. The decoder leaves out a value the
// dictionary does not name, so the first decoded one may be a later occurrence. value is empty
// when the first one does not hold 4 octets.
struct RawStatus {
    bool found = false;
    std::optional<uint32_t> value;
};
RawStatus rawStatusType(const RadiusPacket* request) {
    const char* p = request->getPayload();
    if (!p || request->getCapacity() < RAD_HEADER_LENGTH) return {};
    const uint32_t end = std::min(request->getPacketLength(), request->getCapacity());
    for (uint32_t at = RAD_HEADER_LENGTH; at + 2 <= end;) {
        const uint32_t type = uint8_t(p[at]), length = uint8_t(p[at + 1]);
        if (length < 2 || at + length > end) break;
        if (type == RAD_ACCT_STATUS_TYPE) {
            if (length != 6) return {true, std::nullopt};
            const auto* v = reinterpret_cast<const uint8_t*>(p + at + 2);
            return {true, uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3]};
        }
        at += length;
    }
    return {};
}

// RFC 2866: the Request Authenticator is MD5 over the request with 16 zero octets in its
// place, followed by the shared secret. The field is zeroed in place; reply keeps the
// authenticator as received.
bool authenticatorMatches(RadiusPacket* request, const RadiusPacket* reply,
                          const ClientEntry* client) {
    char* field = request->getAuthenticator();
    const char* received = reply->getAuthenticator();
    if (!client || !field || !received) return false;
    std::memset(field, 0, VECTOR_SIZE);
    char digest[VECTOR_SIZE];
    request->calcSignatureDigest(client->secret.data(), int(client->secret.size()), digest);
    return constantTimeEqual(digest, VECTOR_SIZE, received, VECTOR_SIZE);
}

}  // namespace

std::unique_ptr<RadiusPacket> processAccountingRequest(UDPServerMgr& server,
                                                       std::unique_ptr<RadiusPacket>& request,
                                                       int socket, const ClientEntry* client,
                                                       sockaddr_in* from) {
    // Taken again after every exit: an exit may replace the request and free this one.
    RadiusPacket* req = request.get();
    const RWCString receivedName = text(req, RAD_USER_NAME);

    // The reply carries the request's identifier and authenticator from the start: the
    // authenticator is what signs the response.
    std::unique_ptr<RadiusPacket> reply = newReply();
    reply->setPacketHeader(0, req->getIdentifier(), req->getAuthenticator());

    RadiusUser user(&ar, &serverLog(), &rs);
    user.setUsernameAndRealm(receivedName);

    if (!authenticatorMatches(req, reply.get(), client)) {
        const std::string address = dotted(*from);
        requesttrace::note("bad authenticator");
        // Anyone can send these: bounded per sender, and said by the request's own line.
        if (!requesttrace::admitFromSender()) return nullptr;
        logReport(serverLog(), 100, msg::core::AccountingBadAuthenticator,
                  "Accounting Packet with bad Authenticator from [{}]", "{}", address);
        return nullptr;
    }

    if (ProxyListEntry* proxy = proxylist ? proxylist->findByRealm(user.getRealm()) : nullptr) {
        const ExitOutcome rc = callUserExit("proxy-acct-exit-dll-name",
                                            "proxy-acct-exit-function-name",
                                            "proxy-acct-exit-timeout", server, request, reply,
                                            client, user, RAD_ACCOUNTING_RESPONSE);
        req = request.get();
        if (rc == ExitOutcome::Failed) return nullptr;
        if (rc == ExitOutcome::Stop) {
            if (settings.logProxyAccounting && !writeWholeLine(acctlog, printed(*req))) {
                reportUnlogged(req, from);
                return nullptr;
            }
            return answer(std::move(reply));
        }
        // The remote server answers the NAS through us later; forwarding consumes reply.
        forwardProxyRequest(server, req, client, proxy, from, std::move(reply), 1, socket);
        return nullptr;
    }

    // A request recorded already (by this daemon before a restart, or by another one of the
    // database) is answered as it was, and nothing of it is done again: no exit, line or row.
    // The key is taken from the datagram as the NAS sent it, before any exit.
    const RWCString key = requestKey(*from, *req);
    {
        RecordedCheck seen = findRecorded(key, reply->getIdentifier(), reply->getAuthenticator(),
                                          client->vendorId, *from);
        if (seen.outcome == RecordedCheck::Copy) return std::move(seen.reply);
        if (seen.outcome == RecordedCheck::Failed) {
            reportNotRecorded(req, from);
            return nullptr;
        }
    }

    {
        const ExitOutcome rc = callUserExit("pre-acct-exit-dll-name", "pre-acct-exit-function-name",
                                            "pre-acct-exit-timeout", server, request, reply, client,
                                            user, RAD_ACCOUNTING_RESPONSE);
        req = request.get();
        if (rc == ExitOutcome::Failed) return nullptr;
        if (rc == ExitOutcome::Stop) return answer(std::move(reply));
    }

    // All or nothing: the line goes into the accounting log when the request's rows are
    // written and not yet committed. A request whose rows fail leaves no line (written first,
    // it would be written again with each try of the NAS while the rows keep failing), and one
    // whose line is not written keeps no row; either is not answered, and the copy the NAS
    // sends again does it all once.
    const std::string line = printed(*req);
    auto logged = [&]() {
        if (writeWholeLine(acctlog, line)) return true;
        reportUnlogged(req, from);
        return false;
    };

    reply->setIdentifier(req->getIdentifier());
    reply->setCode(RAD_ACCOUNTING_RESPONSE);

    // The rows of the request (usage row, active session) and its key are one transaction,
    // committed before the answer: a request whose rows fail changes none and is not
    // answered.
    auto notRecorded = [&]() -> std::unique_ptr<RadiusPacket> {
        reportNotRecorded(req, from);
        return nullptr;
    };
    // A Stop's usage row: its subscriber is looked up before the unit.
    std::optional<RadiusStorage::UsageOwner> owner;
    if (const ValuePair* s = attribute(req, RAD_ACCT_STATUS_TYPE);
        s && int32_t(s->intValue) == STATUS_STOP && settings.recordUsage)
        owner = usageOwner(user);
    // The key is claimed first: a copy that another process is recording at the same moment
    // waits for it there, finds it recorded, and writes neither rows nor line.
    RequestRecord record(key);
    switch (record.claim()) {
    case RadiusStorage::Recorded::Absent:
    case RadiusStorage::Recorded::NotKept: break;
    case RadiusStorage::Recorded::Failed: return notRecorded();
    case RadiusStorage::Recorded::Found: {
        RecordedCheck seen = findRecorded(key, reply->getIdentifier(), reply->getAuthenticator(),
                                          client->vendorId, *from);
        return seen.outcome == RecordedCheck::Copy ? std::move(seen.reply) : notRecorded();
    }
    }
    auto recorded = [&]() -> std::unique_ptr<RadiusPacket> {
        if (!record.keep(*reply, reply->getCode() ? reply->getCode() : RAD_ACCOUNTING_RESPONSE))
            return notRecorded();
        if (!logged()) return nullptr;  // the rows roll back
        return record.commit() ? answer(std::move(reply)) : notRecorded();
    };

    const ValuePair* statusVp = attribute(req, RAD_ACCT_STATUS_TYPE);
    const RawStatus first = rawStatusType(req);
    // The first occurrence is what the NAS reports; a later one cannot stand in for it.
    if (!statusVp || (first.found && first.value != uint32_t(statusVp->intValue))) {
        // Logged above and answered, so the NAS stops retransmitting; nothing else can be
        // done without knowing what it reports.
        if (first.value)
            serverLog() << "Accounting-Request with unknown Acct-Status-Type " << *first.value
                        << " from [" << dotted(*from) << "]" << std::endl;
        else
            serverLog() << "Accounting-Request without Acct-Status-Type from [" << dotted(*from)
                        << "]" << std::endl;
        return recorded();
    }
    const int32_t status = int32_t(statusVp->intValue);

    if (status == STATUS_STOP && settings.recordUsage &&
        !recordUsage(req, owner ? *owner : usageOwner(user), receivedName))
        return notRecorded();

    if (status == STATUS_START) {
        const ExitOutcome rc = callUserExit("acct-start-exit-dll-name",
                                            "acct-start-exit-function-name",
                                            "acct-start-exit-timeout", server, request, reply,
                                            client, user, RAD_ACCOUNTING_RESPONSE);
        req = request.get();
        if (rc == ExitOutcome::Failed) return nullptr;
        if (rc == ExitOutcome::Stop) return recorded();
    } else if (status == STATUS_STOP) {
        const ExitOutcome rc = callUserExit("acct-stop-exit-dll-name",
                                            "acct-stop-exit-function-name",
                                            "acct-stop-exit-timeout", server, request, reply,
                                            client, user, RAD_ACCOUNTING_RESPONSE);
        req = request.get();
        // The usage row is written: the Stop is answered even when the exit failed, unless the
        // failure cost the connection (an exit cut off is followed by a reconnect), which
        // rolled the row back.
        if (rc == ExitOutcome::Failed || rc == ExitOutcome::Stop) return recorded();
    }

    if (settings.recordSessions) {
        bool kept = true;
        if (status == STATUS_START) {
            if (!settings.createSessionWithAccess) kept = InsertSession(req, &user);
        } else if (status == STATUS_STOP) {
            kept = DeleteSession(req, true);
        } else if (status == STATUS_ACCOUNTING_ON || status == STATUS_ACCOUNTING_OFF) {
            kept = DeleteAllNasSessions(req);
        }
        if (!kept) return notRecorded();
    }
    std::unique_ptr<RadiusPacket> out = recorded();
    if (out && settings.allocateIp && !user.getIsVasUser()) releaseAddresses(req, user, status);
    return out;
}
