#include "AccessRequest.h"

#include <cstring>
#include <optional>
#include <string>

#include "AccessChecks.h"
#include "AuthAttr.h"
#include "ClientEntry.h"
#include "ConstantTime.h"
#include "CoreMessages.h"
#include "Globals.h"
#include "IPAllocate.h"
#include "InetText.h"
#include "NasOfRequest.h"
#include "Proxy.h"
#include "RadiusExit.h"
#include "RadiusPacket.h"
#include "RadiusUser.h"
#include "RecordedRequest.h"
#include "Report.h"
#include "RequestFields.h"
#include "RequestTrace.h"
#include "Sessions.h"
#include "StoredText.h"

namespace {

// Writes code 3 into the reply and, with "trace-reply" on, the reason on the server log.
void reject(RadiusPacket* reply, bool& rejected, const char* trace) {
    reply->setCode(RAD_AUTHENTICATION_REJECT);
    rejected = true;
    requesttrace::noteReject(trace);
    if (trace && settings.traceReply) serverLog() << trace << std::endl;
}

// Whether an unhidden password looks like one a person typed: printable UTF-8 up to its first
// NUL and nothing but NULs after it. Unhidden with another secret than the NAS's, it is noise.
bool looksTyped(const char* plain, size_t length) {
    size_t end = 0;
    while (end < length && plain[end] != '\0') ++end;
    for (size_t i = end; i < length; ++i)
        if (plain[i] != '\0') return false;
    for (size_t i = 0; i < end;) {
        const auto c = static_cast<unsigned char>(plain[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t more = c >= 0xf5 ? 0 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 ? 1 : 0;
        if (more == 0 || i + more >= end) return false;
        for (size_t k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(plain[i + k]) & 0xc0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

// CHAP (RFC 1994 as RADIUS carries it): MD5 over identifier, secret and challenge.
bool chapMatches(const RWCString& chapPassword, const RWCString& stored, const char* challenge,
                 size_t challengeLen) {
    if (chapPassword.size() != 1 + CHAP_VALUE_LENGTH) return false;
    std::string in;
    in.reserve(1 + stored.size() + challengeLen);
    in.push_back(chapPassword[0]);
    in.append(stored);
    in.append(challenge, challengeLen);
    unsigned char digest[16];
    md5_calc(digest, reinterpret_cast<const unsigned char*>(in.data()), in.size());
    // The attacker picks the challenge: no timing may tell how many octets matched.
    return constantTimeEqual(digest, sizeof digest, chapPassword.data() + 1, CHAP_VALUE_LENGTH);
}

// The value-added-service redirect: sub-attribute 27 of vendor 2352 inside Vendor-Specific.
void addRedirect(RadiusPacket* reply, const RWCString& hurl, uint32_t nasVendorId) {
    ValuePair* sub = ValuePair::makeVP_VSA(*dictionary, RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID,
                                           nasVendorId, 1);
    ValuePair* container = ValuePair::makeVP(*dictionary, RAD_VENDOR_SPECIFIC, 0, nasVendorId, 1);
    if (sub->attrType == RAD_TYPE_UNKNOWN || container->attrType == RAD_TYPE_UNKNOWN) {
        serverLog() << "Redirect for value-added service left out: Vendor-Specific or vendor "
                    << REDBACK_VENDOR_ID << " attribute " << RAD_REDBACK_PPPOE_HURL
                    << " not in the dictionary" << std::endl;
        delete sub;
        delete container;
        return;
    }
    // A sub-attribute holds at most 247 octets of value; a cut never splits a character.
    const size_t n = storedtext::characterCut(hurl, RAD_MAX_VSA_DATA);
    sub->setValue(hurl.data(), uint32_t(n));
    container->subAttributes.append(sub);
    reply->attributes.append(container);
}

// Asks the allocation server for an address; false when the request is to be rejected.
bool allocateAddress(RadiusPacket* request, RadiusPacket* reply, RadiusUser& user,
                     uint32_t nasVendorId, bool& assigned) {
    ValuePair* nasPort = attribute(request, RAD_NAS_PORT);
    if (!nasPort) {
        logReport(serverLog(), SameLevel, msg::core::AllocNoNasPort, "No Nas Port Packet:{}", "{}",
                  *request);
        return false;
    }
    RWCString nasAddress;
    if (!nasAddressOrReport(request, nasAddress, NasUse::Allocation)) return false;
    IPAllocate* allocator = allocationClient();
    RWCString userId = user.getUserId();
    RWCString realm = user.getRealm();
    RWCString realmId = user.getRealmId();
    const RWCString answer =
        allocator->allocateIPAddress(nasAddress, int(nasPort->intValue), userId, realm, realmId);
    const IPAllocate::Reply r = IPAllocate::interpretReply(answer);
    if (r.kind == IPAllocate::Reply::Assigned) {
        ValuePair* vp = ValuePair::makeVP(*dictionary, RAD_FRAMED_ADDRESS, 0, nasVendorId, 1);
        vp->setValue(r.address);
        reply->attributes.append(vp);
        assigned = true;
        return true;
    }
    logReport(serverLog(), SameLevel, msg::core::AllocError,
              "Error received from IPAllocator ip: {}", "", answer);
    return r.kind == IPAllocate::Reply::NoAddress;
}

// Gives an address allocated for an Accept that is not sent back to the allocation server.
void releaseAddress(RadiusPacket* request, RadiusUser& user) {
    const ValuePair* port = attribute(request, RAD_NAS_PORT);
    if (!alloc || !port) return;
    NasOfRequest nas = findNas(*request, clients);
    if (!nas.named()) return;
    RWCString realm = user.getRealm();
    alloc->releaseAllocatedIP(nas.address, static_cast<int>(port->intValue), realm);
}

// The active-session store failed: no answer, so the NAS asks again.
std::unique_ptr<RadiusPacket> notRecorded() {
    requesttrace::note("active session not written");
    serverLog().level(400) << "Active session could not be written, Access-Request not answered"
                           << std::endl;
    return nullptr;
}

}  // namespace

std::unique_ptr<RadiusPacket> newReply() {
    // A reply never exceeds 4096 octets (packAttributes stops there), so it needs no 64 KiB
    // buffer zeroed for every request.
    auto reply = std::make_unique<RadiusPacket>(new char[RAD_MAX_PACKET_LENGTH](),
                                                RAD_MAX_PACKET_LENGTH, 1, 0);
    reply->setPacketLength(RAD_HEADER_LENGTH);
    reply->attributes.reserve(16);  // most replies hold fewer
    return reply;
}

void echoIP(RadiusPacket* request, RadiusPacket* reply) {
    if (!request || !reply) return;
    ValuePairListIterator it(request->attributes);
    while (ValuePair* vp = it()) {
        if (vp->attrCode == RAD_FRAMED_ADDRESS && vp->vendorId == 0)
            reply->attributes.append(new ValuePair(*vp));
    }
}

namespace {

// What a stage decided: empty to go on, else the request's end with its answer (null: none).
using Answer = std::unique_ptr<RadiusPacket>;
using Decided = std::optional<Answer>;

// One Access-Request being served. The auth exit may replace the request and free the one it
// replaced: it is always read through request.
struct AccessRequest {
    AccessRequest(UDPServerMgr& server, std::unique_ptr<RadiusPacket>& request,
                  const ClientEntry* client, sockaddr_in* from)
        : server(server), request(request), client(client), from(from), reply(newReply()) {
        reply->setIdentifier(request->getIdentifier());
        reply->setAuthenticator(request->getAuthenticator());
    }
    RadiusPacket* req() const { return request.get(); }
    ExitOutcome callExit(const char* dllKey, const char* functionKey, const char* timeoutKey) {
        return callUserExit(dllKey, functionKey, timeoutKey, server, request, reply, client, user,
                            RAD_AUTHENTICATION_ACCEPT);
    }
    void refuse(const char* trace) { reject(reply.get(), rejected, trace); }
    // The answer recorded for a copy of this request, or null.
    Answer answeredAsRecorded() const {
        RecordedCheck seen = findRecorded(record.key(), request->getIdentifier(),
                                          request->getAuthenticator(), client->vendorId, *from);
        if (seen.outcome == RecordedCheck::Copy) return std::move(seen.reply);
        return nullptr;
    }
    // An address allocated for this request goes back when it gets no Accept.
    void releaseAssigned() {
        if (assigned) releaseAddress(request.get(), user);
    }

    UDPServerMgr& server;
    std::unique_ptr<RadiusPacket>& request;
    const ClientEntry* client;
    sockaddr_in* from;
    Answer reply;
    RadiusUser user{&ar, &serverLog(), &rs};
    // A request that writes session rows (it clears its NAS port, adds its row) is kept by
    // its key: a copy of it, at this daemon after a restart or at another one of the
    // database, is answered as it was and writes nothing (no exit, no allocation, no row).
    bool keyed = settings.createSessionWithAccess && settings.recordSessions;
    RequestRecord record{keyed ? requestKey(*from, *request) : RWCString()};
    bool rejected = false;
    bool assigned = false;
    RWCString sessionUserId;
};

// Attributes after a damaged one were never seen: decide nothing on the rest.
Answer rejectDamaged(const ClientEntry& client, Answer reply) {
    const RWCString nas = inet::ipv4ToText(client.frameId);
    requesttrace::note("damaged attribute");
    if (requesttrace::admitFromSender()) {
        logReport(serverLog(), 100, msg::core::DamagedAttribute,
                  "Access-Request with a damaged attribute from {} rejected", "{}", nas);
        serverLog().level(200);
    }
    reply->setCode(RAD_AUTHENTICATION_REJECT);
    return reply;
}

// 1-2. A realm of the proxy list goes to its remote server, after its exit.
Answer relayToRealm(AccessRequest& a, ProxyListEntry* proxy, int socket) {
    const ExitOutcome rc = a.callExit("proxy-pre-auth-exit-dll-name",
                                      "proxy-pre-auth-exit-function-name",
                                      "proxy-pre-auth-exit-timeout");
    if (rc == ExitOutcome::Failed) {
        a.reply->setCode(RAD_AUTHENTICATION_REJECT);
        return std::move(a.reply);
    }
    if (rc == ExitOutcome::Stop) return std::move(a.reply);
    forwardProxyRequest(a.server, a.req(), a.client, proxy, a.from, std::move(a.reply), 0, socket);
    return nullptr;
}

// A keyed request recorded already is answered as it was.
Decided recordedBefore(AccessRequest& a) {
    if (!a.keyed) return std::nullopt;
    RecordedCheck seen = findRecorded(a.record.key(), a.request->getIdentifier(),
                                      a.request->getAuthenticator(), a.client->vendorId, *a.from);
    if (seen.outcome == RecordedCheck::Copy) return std::move(seen.reply);
    if (seen.outcome == RecordedCheck::Failed) return notRecorded();
    return std::nullopt;
}

// 3. Pre-auth exit.
Decided preAuthExit(AccessRequest& a) {
    const ExitOutcome rc = a.callExit("pre-auth-exit-dll-name", "pre-auth-exit-function-name",
                                      "pre-auth-exit-timeout");
    if (rc == ExitOutcome::Failed) {
        a.reply->setCode(RAD_AUTHENTICATION_REJECT);
        return std::move(a.reply);
    }
    if (rc == ExitOutcome::Stop) return std::move(a.reply);
    return std::nullopt;
}

// The unhidden User-Password of the request, wiped when it goes.
struct PapPassword {
    explicit PapPassword(const AccessRequest& a) : pair(attribute(a.req(), RAD_PASSWORD)) {
        if (pair)
            readable = a.req()->decryptPassword(a.client->secret.data(),
                                                int(a.client->secret.size()), pair->strValue.data(),
                                                int(pair->strValue.size()), plain) != 0;
    }
    ~PapPassword() { explicit_bzero(plain, sizeof plain); }
    PapPassword(const PapPassword&) = delete;
    PapPassword& operator=(const PapPassword&) = delete;

    ValuePair* pair;
    char plain[AUTH_MAX_PASS_LEN + 1] = {};
    bool readable = false;
};

// 7. The password the request carries against the stored one: CHAP wins over PAP; without
// CHAP-Challenge the authenticator is the challenge.
void checkPassword(AccessRequest& a, const PapPassword& pap) {
    RadiusPacket* req = a.req();
    if (ValuePair* chap = attribute(req, RAD_CHAP_PASSWORD)) {
        const char* challenge = req->getAuthenticator();
        size_t challengeLen = VECTOR_SIZE;
        if (ValuePair* c = attribute(req, RAD_CHAP_CHALLENGE)) {
            challenge = c->strValue.data();
            challengeLen = c->strValue.size();
        }
        if (!chapMatches(chap->strValue, a.user.getPassword(), challenge, challengeLen))
            a.refuse("REJECT:Invalid CHAP password or bad shared secret");
    } else if (pap.pair) {
        // The unhidden text ends at its first NUL, the stored one is compared whole.
        const RWCString& stored = a.user.getPassword();
        if (!pap.readable ||
            !constantTimeEqual(stored.data(), stored.size(), pap.plain, std::strlen(pap.plain))) {
            a.refuse("REJECT:Invalid password or bad shared secret");
            if (pap.readable && !looksTyped(pap.plain, pap.pair->strValue.size()))
                requesttrace::note(
                    "the decoded password is not printable: the shared secret may be wrong");
        }
    } else {
        a.refuse("REJECT:Null password");
    }
}

// 4-7. User-Password unhidden with the client's secret, the subscriber looked up, the password
// checked. False when the store failed: nothing is answered.
bool authenticate(AccessRequest& a) {
    const PapPassword pap(a);
    if (!a.user.LookupUser()) {
        logReport(serverLog(), SameLevel, msg::core::UserDbProblem, "Problem with User DB", "");
        requesttrace::note("subscriber store failed");
        return false;
    }
    if (a.user.getUsername().empty()) {
        if (a.user.getActStatus() != 0) requesttrace::note("inactive subscriber");
        a.refuse("REJECT:Username length is 0, user invalid or inactive.");
    } else {
        checkPassword(a, pap);
    }
    return true;
}

// 8-9. The NAS port's old row goes before the sessions are counted. From here on the request
// writes: its key is claimed first, so that a copy being served by another process at the same
// moment waits for it here, and then answers as it was recorded.
Decided clearNasPort(AccessRequest& a) {
    if (a.rejected || !settings.createSessionWithAccess) return std::nullopt;
    if (a.keyed) {
        switch (a.record.claim()) {
        case RadiusStorage::Recorded::Absent:
        case RadiusStorage::Recorded::NotKept: break;
        case RadiusStorage::Recorded::Found: {
            Answer again = a.answeredAsRecorded();
            return again ? std::move(again) : notRecorded();
        }
        case RadiusStorage::Recorded::Failed: return notRecorded();
        }
    }
    if (!DeleteSession(a.req())) return notRecorded();
    return std::nullopt;
}

// 10. Attribute sets by the subscriber's mode.
void applyAttributeSets(AccessRequest& a) {
    RWSlistCollectables* own = nullptr;
    RWSlistCollectables* deal = nullptr;
    if (authattr) {
        own = authattr->find(std::string_view(a.user.getAuthAttrId()));
        deal = authattr->find(std::string_view(a.user.getDealAuthAttrId()));
    }
    RadiusPacket* req = a.req();
    int passed = 1;
    switch (a.user.attrSets()) {
    case RadiusUser::AttrSets::None: break;
    case RadiusUser::AttrSets::Both:
        passed = checkAttributes(own, &a.user, a.client, req, a.reply.get());
        if (passed) passed = checkAttributes(deal, &a.user, a.client, req, a.reply.get());
        break;
    case RadiusUser::AttrSets::Deal:
        passed = checkAttributes(deal, &a.user, a.client, req, a.reply.get());
        break;
    case RadiusUser::AttrSets::Own:
        passed = checkAttributes(own, &a.user, a.client, req, a.reply.get());
        break;
    }
    if (!passed) a.refuse("REJECT:Required Attribute not present");
}

// 11. Accept: redirect or address, then the code.
void accept(AccessRequest& a) {
    RadiusUser& user = a.user;
    if (user.getIsVasUser() && !user.getHurlRadius().empty() && user.getHurlRadius() != "null")
        addRedirect(a.reply.get(), user.getHurlRadius(), a.client->vendorId);
    if (settings.allocateIp && !user.getIsVasUser() &&
        !allocateAddress(a.req(), a.reply.get(), a.user, a.client->vendorId, a.assigned))
        a.refuse(nullptr);
    if (a.rejected) return;
    if (settings.traceReply) serverLog() << "ACCEPT returned" << std::endl;
    a.reply->setCode(RAD_AUTHENTICATION_ACCEPT);
    a.sessionUserId = user.getUserId();
    if (!a.assigned) echoIP(a.req(), a.reply.get());
}

// 12. The auth exit sees accepts and rejects alike.
void authExit(AccessRequest& a) {
    const ExitOutcome rc =
        a.callExit("auth-exit-dll-name", "auth-exit-function-name", "auth-exit-timeout");
    if (rc == ExitOutcome::Failed)
        a.reply->setCode(RAD_AUTHENTICATION_REJECT);
    else if (rc == ExitOutcome::Done || rc == ExitOutcome::Stop)
        a.sessionUserId = rexit ? rexit->getUserID() : RWCString("-1");
}

// 13. Session row at access time.
Decided recordSession(AccessRequest& a) {
    if (!settings.createSessionWithAccess || a.reply->getCode() != RAD_AUTHENTICATION_ACCEPT ||
        !settings.recordSessions || a.sessionUserId == "0" || a.sessionUserId == "-1")
        return std::nullopt;
    // An Accept that the auth exit made of a reject has claimed no key yet.
    if (!a.record.open()) {
        const RadiusStorage::Recorded claimed = a.record.claim();
        if (claimed == RadiusStorage::Recorded::Found ||
            claimed == RadiusStorage::Recorded::Failed) {
            a.releaseAssigned();
            Answer again;
            if (claimed == RadiusStorage::Recorded::Found) again = a.answeredAsRecorded();
            return again ? std::move(again) : notRecorded();
        }
    }
    // Counted again with the insert, under the subscriber's lock: of simultaneous logins
    // in several processes, only as many as the limit allows get their Accept.
    switch (InsertSessionAtAccess(a.req(), &a.user, a.sessionUserId, a.reply.get(),
                                  settings.enforceSessionLimit, &a.record)) {
    case SessionWrite::Done: break;
    case SessionWrite::Refused:
        a.reply->setCode(RAD_AUTHENTICATION_REJECT);
        if (settings.traceReply)
            serverLog() << "REJECT:Exceed concurrent Session Limit" << std::endl;
        a.releaseAssigned();
        a.assigned = false;
        break;
    case SessionWrite::Failed: a.releaseAssigned(); return notRecorded();
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<RadiusPacket> processAccessRequest(UDPServerMgr& server,
                                                   std::unique_ptr<RadiusPacket>& request,
                                                   int socket, const ClientEntry* client,
                                                   sockaddr_in* from) {
    // Without a client entry there is no shared secret to unhide or sign with.
    if (!client) return nullptr;
    AccessRequest a(server, request, client, from);
    if (request->attributesDamaged()) return rejectDamaged(*client, std::move(a.reply));
    {
        ValuePair* name = attribute(request.get(), RAD_USER_NAME);
        a.user.setUsernameAndRealm(name ? name->strValue : RWCString());
    }
    if (ProxyListEntry* proxy = proxylist ? proxylist->findByRealm(a.user.getRealm()) : nullptr)
        return relayToRealm(a, proxy, socket);
    if (Decided d = recordedBefore(a)) return std::move(*d);
    if (Decided d = preAuthExit(a)) return std::move(*d);
    if (!authenticate(a)) return nullptr;
    if (Decided d = clearNasPort(a)) return std::move(*d);
    if (!a.rejected && settings.enforceSessionLimit && !validateConcurrentSessionsLimit(a.user))
        a.refuse("REJECT:Exceed concurrent Session Limit");
    if (!a.rejected) applyAttributeSets(a);
    if (!a.rejected) accept(a);
    authExit(a);
    if (Decided d = recordSession(a)) return std::move(*d);
    // The request's writes, an Accept's and a Reject's alike, are kept with its answer.
    if (a.record.open() && !(a.record.keep(*a.reply, a.reply->getCode()) && a.record.commit())) {
        a.releaseAssigned();
        return notRecorded();
    }
    return std::move(a.reply);
}
