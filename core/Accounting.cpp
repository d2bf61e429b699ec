#include "Accounting.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "AccessRequest.h"
#include "ClientEntry.h"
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
// reasons: where the request's line takes its reasons, when that is not the datagram being
// served (its batch commits later).
void reportUnlogged(const sockaddr_in& from, const RWCString& sessionId,
                    std::vector<std::string>* reasons = nullptr) {
    const std::string address = dotted(from);
    const RWCString session = storedtext::forLog(sessionId);
    if (reasons)
        reasons->push_back("accounting line not written");
    else
        requesttrace::note("accounting line not written");
    logReport(serverLog(), 400, msg::core::AccountingLineNotWritten,
              "Accounting line could not be written, request from [{}] not answered. "
              "Acct-Session-Id: {}",
              "{}/{}", address, session);
}

// A transaction's accounting lines, all in one write.
bool writeAccountingLines(const std::string& lines) { return writeWholeLines(acctlog, lines); }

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
RawStatus rawStatusType(const RadiusPacket& request) {
    const std::optional<std::string_view> sent = request.firstAttributeAsSent(RAD_ACCT_STATUS_TYPE);
    if (!sent) return {};
    if (sent->size() != 4) return {true, std::nullopt};
    const auto* v = reinterpret_cast<const uint8_t*>(sent->data());
    return {true, uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3]};
}

// What a stage decided: empty to go on, else the request's end with its answer (null: none).
using Answer = std::unique_ptr<RadiusPacket>;
using Decided = std::optional<Answer>;

// One Accounting-Request being served. An exit may replace the request and free the one it
// replaced: it is always read through request.
struct AccountingRequest {
    AccountingRequest(UDPServerMgr& server, std::unique_ptr<RadiusPacket>& request,
                      const ClientEntry* client, sockaddr_in* from)
        : server(server),
          request(request),
          client(client),
          from(from),
          receivedName(text(request.get(), RAD_USER_NAME)),
          reply(newReply()),
          user(&ar, &serverLog(), &rs) {
        // The reply carries the request's identifier and authenticator from the start: the
        // authenticator is what signs the response.
        reply->setPacketHeader(0, request->getIdentifier(), request->getAuthenticator());
        user.setUsernameAndRealm(receivedName);
    }
    RadiusPacket* req() const { return request.get(); }
    ExitOutcome callExit(const char* dllKey, const char* functionKey, const char* timeoutKey) {
        return callUserExit(dllKey, functionKey, timeoutKey, server, request, reply, client, user,
                            RAD_ACCOUNTING_RESPONSE);
    }
    // The rows of the request could not be written: no answer.
    Answer notRecorded() const {
        reportNotRecorded(req(), from);
        return nullptr;
    }

    UDPServerMgr& server;
    std::unique_ptr<RadiusPacket>& request;
    const ClientEntry* client;
    sockaddr_in* from;
    const RWCString receivedName;
    Answer reply;
    RadiusUser user;
};

// A request not signed with its NAS's secret is dropped.
bool signedByNas(const RadiusPacket& request, const ClientEntry* client, const sockaddr_in* from) {
    if (client &&
        request.accountingAuthenticatorValid(client->secret.data(), int(client->secret.size())))
        return true;
    const std::string address = dotted(*from);
    requesttrace::note("bad authenticator");
    // Anyone can send these: bounded per sender, and said by the request's own line.
    if (!requesttrace::admitFromSender()) return false;
    logReport(serverLog(), 100, msg::core::AccountingBadAuthenticator,
              "Accounting Packet with bad Authenticator from [{}]", "{}", address);
    return false;
}

// A realm of the proxy list: its exit, then the remote server answers the NAS through us later.
Answer relayToRealm(AccountingRequest& a, ProxyListEntry* proxy, int socket) {
    const ExitOutcome rc = a.callExit("proxy-acct-exit-dll-name", "proxy-acct-exit-function-name",
                                      "proxy-acct-exit-timeout");
    if (rc == ExitOutcome::Failed) return nullptr;
    if (rc == ExitOutcome::Stop) {
        if (settings.logProxyAccounting && !writeWholeLine(acctlog, printed(*a.req()))) {
            reportUnlogged(*a.from, text(a.req(), RAD_ACCT_SESSION_ID));
            return nullptr;
        }
        return answer(std::move(a.reply));
    }
    // Forwarding consumes the reply.
    forwardProxyRequest(a.server, a.req(), a.client, proxy, a.from, std::move(a.reply), 1, socket);
    return nullptr;
}

// A request recorded already (by this daemon before a restart, or by another one of the
// database) is answered as it was, and nothing of it is done again: no exit, line or row.
Decided answeredAsRecorded(AccountingRequest& a, const RWCString& key) {
    RecordedCheck seen = findRecorded(key, a.reply->getIdentifier(), a.reply->getAuthenticator(),
                                      a.client->vendorId, *a.from);
    if (seen.outcome == RecordedCheck::Copy) return std::move(seen.reply);
    if (seen.outcome == RecordedCheck::Failed) return a.notRecorded();
    return std::nullopt;
}

Decided preAccountingExit(AccountingRequest& a) {
    const ExitOutcome rc = a.callExit("pre-acct-exit-dll-name", "pre-acct-exit-function-name",
                                      "pre-acct-exit-timeout");
    if (rc == ExitOutcome::Failed) return Answer();
    if (rc == ExitOutcome::Stop) return answer(std::move(a.reply));
    return std::nullopt;
}

// The rows of the request (usage row, active session), its key and its line in the accounting
// log, all or nothing. The line goes into the log just before the commit of the transaction
// that holds the rows (with several requests in one transaction, that one commit): a request
// whose rows fail, or whose transaction is rolled back or lost with its process, leaves no
// line (written earlier, it would be written again with each try of the NAS), and one whose
// line is not written keeps no row; either is not answered, and the copy the NAS sends again
// does it all once.
class AccountingUnit {
public:
    AccountingUnit(AccountingRequest& a, const RWCString& key)
        : a_(a), line_(printed(*a.req())), record_(key) {}
    // Claims the key: a copy that another process is recording at the same moment waits for
    // it there, finds it recorded, and writes neither rows nor line.
    Decided claim() {
        switch (record_.claim()) {
        case RadiusStorage::Recorded::Absent:
        case RadiusStorage::Recorded::NotKept: return std::nullopt;
        case RadiusStorage::Recorded::Failed: return a_.notRecorded();
        case RadiusStorage::Recorded::Found: break;
        }
        RecordedCheck seen = findRecorded(record_.key(), a_.reply->getIdentifier(),
                                          a_.reply->getAuthenticator(), a_.client->vendorId,
                                          *a_.from);
        return seen.outcome == RecordedCheck::Copy ? std::move(seen.reply) : a_.notRecorded();
    }
    // Keeps the answer with the key, writes the line and commits: the answer, or none.
    Answer commit() {
        const uint32_t code = a_.reply->getCode();
        if (!record_.keep(*a_.reply, code ? code : RAD_ACCOUNTING_RESPONSE))
            return a_.notRecorded();
        if (!record_.open()) return a_.notRecorded();
        // Told later for a request that joins others' transaction: it takes copies. The rows
        // roll back with it.
        auto unlogged = std::make_shared<bool>(false);
        rs.AtCommit(line_, writeAccountingLines,
                    [from = *a_.from, session = RWCString(text(a_.req(), RAD_ACCT_SESSION_ID)),
                     unlogged, reasons = requesttrace::lateReasons()] {
                        reportUnlogged(from, session, reasons.get());
                        *unlogged = true;
                    });
        if (record_.commit()) return answer(std::move(a_.reply));
        return *unlogged ? nullptr : a_.notRecorded();
    }

private:
    AccountingRequest& a_;
    const std::string line_;
    RequestRecord record_;
};

// The Acct-Status-Type the NAS reports, or none when it cannot be known (said on the log; the
// request is then recorded and answered, so the NAS stops retransmitting). The first
// occurrence is what the NAS reports; a later one cannot stand in for it.
std::optional<int32_t> reportedStatus(const RadiusPacket& request, const sockaddr_in& from) {
    const ValuePair* statusVp = attribute(&request, RAD_ACCT_STATUS_TYPE);
    const RawStatus first = rawStatusType(request);
    if (statusVp && (!first.found || first.value == uint32_t(statusVp->intValue)))
        return int32_t(statusVp->intValue);
    if (first.value)
        serverLog() << "Accounting-Request with unknown Acct-Status-Type " << *first.value
                    << " from [" << dotted(from) << "]" << std::endl;
    else
        serverLog() << "Accounting-Request without Acct-Status-Type from [" << dotted(from) << "]"
                    << std::endl;
    return std::nullopt;
}

// The exit of a Start or a Stop.
Decided statusExit(AccountingRequest& a, int32_t status, AccountingUnit& unit) {
    if (status == STATUS_START) {
        const ExitOutcome rc = a.callExit("acct-start-exit-dll-name",
                                          "acct-start-exit-function-name",
                                          "acct-start-exit-timeout");
        if (rc == ExitOutcome::Failed) return Answer();
        if (rc == ExitOutcome::Stop) return unit.commit();
    } else if (status == STATUS_STOP) {
        const ExitOutcome rc = a.callExit("acct-stop-exit-dll-name", "acct-stop-exit-function-name",
                                          "acct-stop-exit-timeout");
        // The usage row is written: the Stop is answered even when the exit failed, unless the
        // failure cost the connection (an exit cut off is followed by a reconnect), which
        // rolled the row back.
        if (rc == ExitOutcome::Failed || rc == ExitOutcome::Stop) return unit.commit();
    }
    return std::nullopt;
}

// The active sessions as the status says; false when the store failed.
bool sessionRowsKept(AccountingRequest& a, int32_t status) {
    if (status == STATUS_START) {
        if (!settings.createSessionWithAccess) return InsertSession(a.req(), &a.user);
    } else if (status == STATUS_STOP) {
        return DeleteSession(a.req(), true);
    } else if (status == STATUS_ACCOUNTING_ON || status == STATUS_ACCOUNTING_OFF) {
        return DeleteAllNasSessions(a.req());
    }
    return true;
}

// The request's writes in one unit, by what it reports, then the answer.
Answer recordRequest(AccountingRequest& a, const RWCString& key) {
    AccountingUnit unit(a, key);
    a.reply->setIdentifier(a.req()->getIdentifier());
    a.reply->setCode(RAD_ACCOUNTING_RESPONSE);
    // A Stop's usage row: its subscriber is looked up before the unit.
    std::optional<RadiusStorage::UsageOwner> owner;
    if (const ValuePair* s = attribute(a.req(), RAD_ACCT_STATUS_TYPE);
        s && int32_t(s->intValue) == STATUS_STOP && settings.recordUsage)
        owner = usageOwner(a.user);
    if (Decided d = unit.claim()) return std::move(*d);

    const std::optional<int32_t> status = reportedStatus(*a.req(), *a.from);
    if (!status) return unit.commit();
    if (*status == STATUS_STOP && settings.recordUsage &&
        !recordUsage(a.req(), owner ? *owner : usageOwner(a.user), a.receivedName))
        return a.notRecorded();
    if (Decided d = statusExit(a, *status, unit)) return std::move(*d);
    if (settings.recordSessions && !sessionRowsKept(a, *status)) return a.notRecorded();
    Answer out = unit.commit();
    if (out && settings.allocateIp && !a.user.getIsVasUser())
        releaseAddresses(a.req(), a.user, *status);
    return out;
}

}  // namespace

std::unique_ptr<RadiusPacket> processAccountingRequest(UDPServerMgr& server,
                                                       std::unique_ptr<RadiusPacket>& request,
                                                       int socket, const ClientEntry* client,
                                                       sockaddr_in* from) {
    AccountingRequest a(server, request, client, from);
    if (!signedByNas(*request, client, from)) return nullptr;
    if (ProxyListEntry* proxy = proxylist ? proxylist->findByRealm(a.user.getRealm()) : nullptr)
        return relayToRealm(a, proxy, socket);
    // The key is taken from the datagram as the NAS sent it, before any exit.
    const RWCString key = requestKey(*from, *request);
    if (Decided d = answeredAsRecorded(a, key)) return std::move(*d);
    if (Decided d = preAccountingExit(a)) return std::move(*d);
    return recordRequest(a, key);
}
