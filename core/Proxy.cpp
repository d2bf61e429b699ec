#include "Proxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ClientEntry.h"
#include "ConstantTime.h"
#include "CoreMessages.h"
#include "Globals.h"
#include "InetText.h"
#include "MessageAuthenticator.h"
#include "MessageLogger.h"
#include "ProxyList.h"
#include "ProxyListEntry.h"
#include "RadiusPacket.h"
#include "RequestFields.h"
#include "RequestTrace.h"
#include "SharedState.h"
#include "log_util.h"

namespace {

// The NAS's request a Proxy-State names: its address, port and Request Authenticator.
constexpr size_t STATE_NAS = 6;  // octets of address and port

// Forwarded requests: where each went, for which realm, what kind of request it was and the
// Request Authenticator it was sent with. The remote server signs its answer over that
// authenticator, which an Accounting-Response does not carry (RFC 2866), and an answer counts
// only from the server and port its request went to, whatever other realms share the address.
// Any serving process may get the answer, so the ledger lives in the shared state
// (SharedState.h). The forwards of one NAS address, port and Identifier (a retransmission, a
// newer request taking the Identifier over) share a bucket, so an answer is checked against a
// few slots, and a bucket's slots are written over oldest first.
//
// A slot's word holds, from bit 4 up, how often the slot was written; bit 0 is set while it is
// being written, bit 1 once an answer was relayed for it, bit 2 once its end without an answer
// was logged, bit 3 once a newer request of its NAS address, port and Identifier (another
// Request Authenticator, forwarded or not) came. Every field is a relaxed atomic: a reader
// copies them between two looks at the word and throws the copy away when the word moved.
constexpr uint32_t SLOT_WRITING = 1;
constexpr uint32_t SLOT_ANSWERED = 2;
constexpr uint32_t SLOT_NOTED = 4;
constexpr uint32_t SLOT_SUPERSEDED = 8;
constexpr uint32_t SLOT_GENERATION = 16;
constexpr uint32_t SLOT_FLAGS = SLOT_ANSWERED | SLOT_NOTED | SLOT_SUPERSEDED;

constexpr size_t USER_OCTETS = 32;  // of the User-Name, for the line of a forward never answered

struct ForwardSlot {
    std::atomic<uint32_t> word;
    std::atomic<uint32_t> ticket;      // order of the forward in its bucket
    std::atomic<int64_t> forwardedAt;  // CLOCK_MONOTONIC, milliseconds
    std::atomic<uint64_t> where;       // server (host order), port, identifier, code
    std::atomic<uint64_t> realm;       // realmKey of the entry it was forwarded for
    std::atomic<uint64_t> state[3];    // the Proxy-State's 22 octets
    std::atomic<uint64_t> authenticator[2];
    std::atomic<uint64_t> user[USER_OCTETS / 8];
};
// 65536 slots: 30 s of forwards at some 2,000 a second before a record is written over early.
constexpr size_t FORWARD_WAYS = 8;
constexpr size_t FORWARD_BUCKETS = 8192;
constexpr size_t FORWARD_SLOTS = FORWARD_WAYS * FORWARD_BUCKETS;
// The NAS address, port and Identifier (latestKey) of each slot of a bucket, in one cache line:
// what a request not forwarded looks at to find forwards it makes stale.
struct alignas(64) BucketKeys {
    std::atomic<uint64_t> key[FORWARD_WAYS];
};
struct ForwardLedger {
    std::atomic<uint32_t> recorded;  // non-zero once anything was forwarded
    std::atomic<uint32_t> next[FORWARD_BUCKETS];
    BucketKeys keys[FORWARD_BUCKETS];
    ForwardSlot slots[FORWARD_SLOTS];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free);

void storeOctets(std::atomic<uint64_t>* words, size_t count, const char* data, size_t length) {
    for (size_t i = 0; i < count; ++i) {
        uint64_t w = 0;
        if (i * 8 < length) std::memcpy(&w, data + i * 8, std::min<size_t>(8, length - i * 8));
        words[i].store(w, std::memory_order_relaxed);
    }
}

void loadOctets(const std::atomic<uint64_t>* words, size_t count, char* data, size_t length) {
    for (size_t i = 0; i < count && i * 8 < length; ++i) {
        const uint64_t w = words[i].load(std::memory_order_relaxed);
        std::memcpy(data + i * 8, &w, std::min<size_t>(8, length - i * 8));
    }
}

// How long a forward waits for its answer. A NAS gives up on a request after some 30 seconds
// of retransmissions, and every retransmission is forwarded and recorded afresh; an answer
// later than this reaches nobody who still waits, and could reach a request that has since
// taken the Identifier over.
constexpr int64_t FORWARD_LIFETIME_MS = int64_t{30} * 1000;

ForwardLedger* sharedLedger = nullptr;

// A NAS address, port and Identifier as one word (never 0).
uint64_t latestKey(const char* nas, uint8_t identifier) {
    uint64_t key = uint64_t(1) << 63;  // never 0
    std::memcpy(&key, nas, STATE_NAS);
    key = (key & ((uint64_t(1) << 48) - 1)) | (uint64_t(identifier) << 48) | (uint64_t(1) << 63);
    return key;
}

// A hash of a realm's name, which is what a forward keeps of the entry it went out for.
uint64_t realmKey(const RWCString& realm) {
    uint64_t h = 14695981039346656037ULL;
    for (char c : realm) h = (h ^ uint8_t(c)) * 1099511628211ULL;
    return h;
}

ForwardLedger& ledger() {
    if (sharedLedger) return *sharedLedger;
    static ForwardLedger local{};  // a process that was never given the shared one
    return local;
}

int64_t nowMs() { return sharedstate::nowMs(); }

// The bucket of a NAS address, port and Identifier (a keyed hash: a sender cannot choose
// another NAS's bucket).
size_t bucketOf(const char* state, uint8_t identifier) {
    const uint64_t key = latestKey(state, identifier);
    return size_t(sharedstate::keyedHash(&key, sizeof key, 2) % FORWARD_BUCKETS);
}

// False when no slot could be had (each of the bucket's being written by another process):
// the request is then not sent, as its answer could not be checked.
bool recordForward(uint32_t server, uint16_t port, uint8_t identifier, uint32_t code,
                   uint64_t realm, const char* state, const char* authenticator,
                   const RWCString& user) {
    ForwardLedger& l = ledger();
    const size_t bucket = bucketOf(state, identifier);
    // A slot another process is writing (or died writing) is passed over.
    for (size_t attempt = 0; attempt < FORWARD_WAYS; ++attempt) {
        const uint32_t ticket = l.next[bucket].fetch_add(1, std::memory_order_relaxed);
        ForwardSlot& slot = l.slots[bucket * FORWARD_WAYS + ticket % FORWARD_WAYS];
        uint32_t word = slot.word.load(std::memory_order_relaxed);
        if ((word & SLOT_WRITING) || !slot.word.compare_exchange_strong(word, word | SLOT_WRITING,
                                                                        std::memory_order_acquire))
            continue;
        l.keys[bucket].key[ticket % FORWARD_WAYS].store(latestKey(state, identifier),
                                                        std::memory_order_relaxed);
        slot.ticket.store(ticket, std::memory_order_relaxed);
        slot.forwardedAt.store(nowMs(), std::memory_order_relaxed);
        slot.where.store(uint64_t(server) << 32 | uint64_t(port) << 16 | uint64_t(identifier) << 8 |
                             uint64_t(uint8_t(code)),
                         std::memory_order_relaxed);
        slot.realm.store(realm, std::memory_order_relaxed);
        storeOctets(slot.state, 3, state, PROXY_STATE_LENGTH);
        storeOctets(slot.authenticator, 2, authenticator, VECTOR_SIZE);
        storeOctets(slot.user, USER_OCTETS / 8, user.data(), std::min(user.size(), USER_OCTETS));
        slot.word.store((word & ~(SLOT_WRITING | SLOT_FLAGS)) + SLOT_GENERATION,
                        std::memory_order_release);
        if (l.recorded.load(std::memory_order_relaxed) == 0)
            l.recorded.store(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// One forward as read from the ledger.
struct Forward {
    ForwardSlot* slot;
    uint32_t word;  // as read, flags included
    uint32_t ticket;
    int64_t forwardedAt;
    uint32_t code;
    uint64_t realm;
    std::string authenticator;
    uint32_t server;  // where it went, host order
    uint16_t port;
    uint8_t identifier;
    char state[PROXY_STATE_LENGTH];
    char user[USER_OCTETS];
};

// A copy of the slot's forward; false while it is written, or was rewritten during the copy.
bool readForward(ForwardSlot& slot, Forward& f) {
    const uint32_t before = slot.word.load(std::memory_order_acquire);
    if (before == 0 || (before & SLOT_WRITING)) return false;
    f.slot = &slot;
    f.word = before;
    f.ticket = slot.ticket.load(std::memory_order_relaxed);
    f.forwardedAt = slot.forwardedAt.load(std::memory_order_relaxed);
    const uint64_t where = slot.where.load(std::memory_order_relaxed);
    f.server = uint32_t(where >> 32);
    f.port = uint16_t(where >> 16);
    f.identifier = uint8_t(where >> 8);
    f.code = uint8_t(where);
    f.realm = slot.realm.load(std::memory_order_relaxed);
    loadOctets(slot.state, 3, f.state, PROXY_STATE_LENGTH);
    char authenticator[VECTOR_SIZE];
    loadOctets(slot.authenticator, 2, authenticator, VECTOR_SIZE);
    f.authenticator.assign(authenticator, VECTOR_SIZE);
    loadOctets(slot.user, USER_OCTETS / 8, f.user, USER_OCTETS);
    // A slot rewritten while it was read may have mixed two forwards.
    std::atomic_thread_fence(std::memory_order_acquire);
    return (slot.word.load(std::memory_order_relaxed) | SLOT_FLAGS) == (before | SLOT_FLAGS);
}

// Why an answer found no forward to relay it for, in the order the checks run; the log tells
// the furthest any forward got.
enum class Unmatched { NoForward, WrongCode, Superseded, Expired, Answered };

// The forwards to server:port with this identifier and Proxy-State (a retransmission forwarded
// again makes two), and the ticket of the newest forward of another request of the same NAS
// address, port and Identifier (a request that took the Identifier over), if any. elsewhere
// gets the forwards of the same request to another server or port.
std::vector<Forward> forwardsFor(uint32_t server, uint16_t port, uint8_t identifier,
                                 const char* state, std::optional<uint32_t>& newestOther,
                                 std::vector<Forward>& elsewhere) {
    std::vector<Forward> found;
    ForwardLedger& l = ledger();
    const size_t bucket = bucketOf(state, identifier);
    for (size_t w = 0; w < FORWARD_WAYS; ++w) {
        Forward f{};
        if (!readForward(l.slots[bucket * FORWARD_WAYS + w], f)) continue;
        if (f.identifier != identifier || std::memcmp(f.state, state, STATE_NAS) != 0) continue;
        const bool same = std::memcmp(f.state, state, PROXY_STATE_LENGTH) == 0;
        const bool there = f.server == server && f.port == port;
        if (!same) {
            if (!newestOther || int32_t(f.ticket - *newestOther) > 0) newestOther = f.ticket;
        } else if (there) {
            found.push_back(std::move(f));
        } else {
            elsewhere.push_back(std::move(f));
        }
    }
    return found;
}

// The answer's claim on a forward: true for the first answer only.
bool claimAnswer(const Forward& f) {
    uint32_t word = f.word & ~SLOT_FLAGS;
    return f.slot->word.compare_exchange_strong(word, word | SLOT_ANSWERED,
                                                std::memory_order_acq_rel);
}

// The request went to an entry with this address and the port of its kind, for its realm;
// several realms may share the server, each with its own secret, and only the secret of the
// realm it was forwarded for signs its answer.
// messageAuthenticator: see verifyProxyResponse; left alone unless an entry's secret gives the
// Response Authenticator.
bool signedByServer(const RadiusPacket* response, const Forward& f, uint32_t server, uint16_t port,
                    MessageAuthenticatorCheck* messageAuthenticator = nullptr) {
    if (!proxylist) return false;
    for (RWCollectable* c : proxylist->entries) {
        const auto* entry = static_cast<const ProxyListEntry*>(c);
        if (!entry->hasRemoteServerIPaddress() || entry->remoteServerIPaddress != server ||
            realmKey(entry->realm) != f.realm ||
            (f.code == RAD_ACCOUNTING_REQUEST ? entry->remoteServerAcctPort
                                              : entry->remoteServerAuthPort) != port)
            continue;
        if (verifyProxyResponse(response, f.authenticator.data(), entry->sharedSecret.data(),
                                int(entry->sharedSecret.size()), messageAuthenticator))
            return true;
    }
    return false;
}

bool answersCode(uint32_t requestCode, uint32_t answerCode) {
    if (requestCode == RAD_ACCOUNTING_REQUEST) return answerCode == RAD_ACCOUNTING_RESPONSE;
    return answerCode == RAD_AUTHENTICATION_ACCEPT || answerCode == RAD_AUTHENTICATION_REJECT ||
           answerCode == RAD_ACCESS_CHALLENGE;
}

// A request that is not sent: the reason on the server log and the catalogue log.
void refuseForward(const sockaddr_in& nas, const char* reason) {
    const std::string address = dotted(nas);
    requesttrace::note(std::string("not forwarded: ") + reason);
    serverLog() << "Request from [" << address << "] not forwarded to remote server: " << reason
                << std::endl;
    ml << ml.getLogMessage(msg::core::NotForwarded) << address.c_str() << "/ " << reason
       << std::endl;
}

// The NAS's hidden User-Password hidden again under the remote server's secret, with the same
// authenticator and length. out carries the authenticator the NAS sent (the request's own field
// may have been cleared by the accounting check). False when the value is no hidden password
// (length not 16 to 128 in steps of 16) or there is no NAS secret to unhide it with.
bool rehidePassword(const RadiusPacket* out, const ClientEntry* client, const ProxyListEntry* proxy,
                    ValuePair& vp) {
    if (!client) return false;
    const int length = int(vp.strValue.size());
    char plain[AUTH_MAX_PASS_LEN + 1];
    char hidden[AUTH_MAX_PASS_LEN];
    if (!out->decryptPassword(client->secret.data(), int(client->secret.size()), vp.strValue.data(),
                              length, plain))
        return false;
    const int written = out->encryptPassword(proxy->sharedSecret.data(),
                                             int(proxy->sharedSecret.size()), hidden, length,
                                             plain);
    explicit_bzero(plain, sizeof plain);
    if (written != length) return false;
    vp.setValue(hidden, uint32_t(length));
    return true;
}

// A Proxy-State pair holding value exactly, whatever the dictionary says of attribute 33.
ValuePair* makeProxyState(const char* value, uint32_t length) {
    ValuePair* vp = dictionary
                        ? ValuePair::makeVP(*dictionary, RAD_PROXY_STATE, value, length, 0, 0, 1)
                        : new ValuePair;
    if (vp->attrType != RAD_TYPE_STRING) {
        vp->setAttrCode(RAD_PROXY_STATE);
        vp->attrName = "Proxy-State";
        vp->attrType = RAD_TYPE_STRING;
        vp->typeName = "string";
        vp->vendorId = 0;
        vp->attrLookupPending = 0;
    }
    vp->setValue(value, length);
    return vp;
}

bool isProxyState(const ValuePair* vp) {
    return vp->attrCode == RAD_PROXY_STATE && vp->vendorId == 0;
}

void echoCode(RadiusPacket* request, RadiusPacket* reply, uint32_t code) {
    if (!request || !reply) return;
    ValuePairListIterator it(request->attributes);
    while (ValuePair* vp = it()) {
        if (vp->attrCode == code && vp->vendorId == 0) reply->attributes.append(new ValuePair(*vp));
    }
}

}  // namespace

void toProxyState(const sockaddr_in& from, const char* authenticator, char out[22]) {
    const uint32_t address = ntohl(from.sin_addr.s_addr);
    const uint16_t port = ntohs(from.sin_port);
    out[0] = char(address >> 24);
    out[1] = char(address >> 16);
    out[2] = char(address >> 8);
    out[3] = char(address);
    out[4] = char(port >> 8);
    out[5] = char(port);
    std::memcpy(out + 6, authenticator, 16);
}

bool fromProxyState(const char* value, uint32_t length, ProxyStruct* ps) {
    if (!value || !ps || length != PROXY_STATE_LENGTH) return false;
    const auto* v = reinterpret_cast<const uint8_t*>(value);
    ps->nasAddress =
        htonl(uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3]);
    ps->nasPort = htons(uint16_t(v[4] << 8 | v[5]));
    std::memcpy(ps->authenticator, value + 6, 16);
    return true;
}

void forwardProxyRequest(UDPServerMgr&, RadiusPacket* request, const ClientEntry* client,
                         ProxyListEntry* proxy, sockaddr_in* from,
                         std::unique_ptr<RadiusPacket> out, int accounting, int socket) {
    if (!request || !proxy || !from || !out) return;
    const sockaddr_in nas = *from;
    if (!proxy->hasRemoteServerIPaddress()) {
        refuseForward(nas, "the realm's remote server has no address");
        return;
    }

    // Same code, same attributes in order; the password under the remote server's secret.
    out->setCode(request->getCode());
    ValuePairListIterator it(request->attributes);
    while (ValuePair* vp = it()) {
        auto copy = std::make_unique<ValuePair>(*vp);
        if (vp->attrCode == RAD_PASSWORD && vp->vendorId == 0 &&
            !rehidePassword(out.get(), client, proxy, *copy)) {
            refuseForward(nas, "User-Password cannot be unhidden");
            return;
        }
        out->attributes.append(copy.release());
    }

    // Access-Requests always go out signed; an Accounting-Request when the NAS signed its own.
    if (!accounting || request->attributes.findVP(RAD_MESSAGE_AUTHENTICATOR, 0))
        out->putMessageAuthenticatorFirst();
    else
        out->dropMessageAuthenticators();

    // Where the answer goes back to, last, so a chain of proxies stacks its states.
    char state[PROXY_STATE_LENGTH];
    toProxyState(nas, out->getAuthenticator(), state);
    out->attributes.append(makeProxyState(state, PROXY_STATE_LENGTH));

    // The remote server's port for the kind of request.
    from->sin_family = AF_INET;
    from->sin_port = htons(accounting ? proxy->remoteServerAcctPort : proxy->remoteServerAuthPort);
    from->sin_addr.s_addr = htonl(proxy->remoteServerIPaddress);

    // A request that lost attributes (its Proxy-State above all) is not the NAS's request.
    if (!out->packAttributes(serverLog())) {
        refuseForward(nas, "the forwarded packet would exceed 4096 octets");
        return;
    }

    // The Message-Authenticator first, under the remote server's secret: the Request
    // Authenticator of an Accounting-Request, computed over a zero field, covers it.
    static const char zeros[VECTOR_SIZE] = {};
    out->signMessageAuthenticator(proxy->sharedSecret.data(), int(proxy->sharedSecret.size()),
                                  accounting ? zeros : nullptr);

    // Accounting-Requests are signed with the remote server's secret (RFC 2866).
    if (accounting) {
        out->clearAuthenticator();
        char digest[VECTOR_SIZE];
        out->calcSignatureDigest(proxy->sharedSecret.data(), int(proxy->sharedSecret.size()),
                                 digest);
        out->setAuthenticator(digest);
        if (settings.logProxyAccounting) {
            std::ostringstream line;
            line << "Proxied: " << *request;
            writeWholeLine(acctlog, line.str());
        }
    }
    const ValuePair* name = attribute(request, RAD_USER_NAME);
    if (!recordForward(proxy->remoteServerIPaddress, ntohs(from->sin_port),
                       uint8_t(out->getIdentifier()), out->getCode(), realmKey(proxy->realm), state,
                       out->getAuthenticator(), name ? name->strValue : RWCString())) {
        refuseForward(nas, "no room to record the forward");
        return;
    }

    // No report on failure: the NAS retransmits.
    sendto(socket, out->getPayload(), out->getPacketLength(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(from), sizeof(sockaddr_in));
    requesttrace::outcome("proxied to " + dotted(*from) + ":" +
                          std::to_string(ntohs(from->sin_port)));
}

std::unique_ptr<RadiusPacket> handleProxyResponse(UDPServerMgr&, RadiusPacket* response,
                                                  ProxyStruct* ps) {
    if (!response || !ps) return nullptr;
    auto reply = std::make_unique<RadiusPacket>(nullptr, 0, 1, 0);
    reply->setIdentifier(response->getIdentifier());
    reply->setAuthenticator(response->getAuthenticator());
    reply->setCode(response->getCode());

    // Every Proxy-State but the last is relayed at its place; the last one is ours.
    const ValuePair* held = nullptr;
    ValuePairListIterator it(response->attributes);
    while (ValuePair* vp = it()) {
        if (!isProxyState(vp)) {
            reply->attributes.append(new ValuePair(*vp));
            continue;
        }
        if (held) reply->attributes.append(new ValuePair(*held));
        held = vp;
    }
    if (!held) return nullptr;
    if (!fromProxyState(held->strValue.data(), uint32_t(held->strValue.size()), ps)) {
        serverLog() << "Proxy-State of " << held->strValue.size()
                    << " octets in response packet from remote server; " << PROXY_STATE_LENGTH
                    << " expected" << std::endl;
        ml << ml.getLogMessage(msg::core::ProxyStateLength) << long(held->strValue.size())
           << std::endl;
        return nullptr;
    }
    return reply;
}

int verifyProxyResponse(const RadiusPacket* response, const char* requestAuthenticator,
                        const char* secret, int secretLen,
                        MessageAuthenticatorCheck* messageAuthenticator) {
    if (!response || !requestAuthenticator || !secret || secretLen < 0 ||
        !response->isValidDatagram())
        return 0;
    const uint32_t length = response->getPacketLength();
    const uint32_t authOffset = response->getAuthenticatorOffset();
    const char* received = response->getPayload() + authOffset;
    std::string signed_(response->getPayload(), length);
    signed_.replace(authOffset, VECTOR_SIZE, requestAuthenticator, VECTOR_SIZE);
    signed_.append(secret, size_t(secretLen));
    char digest[VECTOR_SIZE];
    md5_calc(digest, signed_.data(), signed_.size());
    explicit_bzero(signed_.data(), signed_.size());
    if (!constantTimeEqual(digest, VECTOR_SIZE, received, VECTOR_SIZE)) return 0;
    // A Message-Authenticator it carries is signed over the same authenticator.
    const MessageAuthenticatorCheck check = checkMessageAuthenticator(response->getPayload(),
                                                                      length, requestAuthenticator,
                                                                      secret, size_t(secretLen));
    if (messageAuthenticator) *messageAuthenticator = check;
    return check == MessageAuthenticatorCheck::Absent || check == MessageAuthenticatorCheck::Valid
               ? 1
               : 0;
}

void shareForwardLedger() {
    sharedstate::share();
    if (!sharedstate::shared()) return;
    // Zero-filled, which is a ledger with no forwards and a table with no requests.
    if (!sharedLedger)
        sharedLedger = static_cast<ForwardLedger*>(sharedstate::part(sizeof(ForwardLedger)));
}

bool identifierTakenOver(const sockaddr_in& nas, uint8_t identifier, const char* authenticator) {
    char state[PROXY_STATE_LENGTH];
    toProxyState(nas, authenticator, state);
    ForwardLedger& l = ledger();
    const size_t bucket = bucketOf(state, identifier);
    bool found = false;
    for (size_t w = 0; w < FORWARD_WAYS; ++w) {
        Forward f{};
        if (!readForward(l.slots[bucket * FORWARD_WAYS + w], f) ||
            std::memcmp(f.state, state, PROXY_STATE_LENGTH) != 0 || f.identifier != identifier)
            continue;
        if (f.word & SLOT_SUPERSEDED) return true;
        found = true;
    }
    return !found;
}

bool recordForwardOf(const sockaddr_in& nas, uint8_t identifier, const char* authenticator,
                     uint32_t server, uint16_t port, uint32_t code) {
    char state[PROXY_STATE_LENGTH];
    toProxyState(nas, authenticator, state);
    return recordForward(server, port, identifier, code, 0, state, authenticator, RWCString());
}

void noteExpiredForwards(size_t slots) {
    ForwardLedger& l = ledger();
    static size_t cursor = 0;
    if (l.recorded.load(std::memory_order_relaxed) == 0) return;
    const int64_t now = nowMs();
    if (slots > FORWARD_SLOTS) slots = FORWARD_SLOTS;
    for (size_t n = 0; n < slots; ++n) {
        cursor = (cursor + 1) % FORWARD_SLOTS;
        ForwardSlot& slot = l.slots[cursor];
        const uint32_t word = slot.word.load(std::memory_order_relaxed);
        if (word == 0 || (word & (SLOT_WRITING | SLOT_ANSWERED | SLOT_NOTED)) ||
            now - slot.forwardedAt.load(std::memory_order_relaxed) <= FORWARD_LIFETIME_MS)
            continue;
        Forward f{};
        if (!readForward(slot, f) || (f.word & (SLOT_ANSWERED | SLOT_NOTED))) continue;
        // Each retransmission was forwarded afresh: only the newest forward of the request
        // to that server says it went unanswered, and only when none of them was answered.
        bool later = false;
        const size_t bucket = cursor / FORWARD_WAYS;
        for (size_t w = 0; w < FORWARD_WAYS && !later; ++w) {
            Forward o{};
            if (bucket * FORWARD_WAYS + w == cursor ||
                !readForward(l.slots[bucket * FORWARD_WAYS + w], o))
                continue;
            later = std::memcmp(o.state, f.state, PROXY_STATE_LENGTH) == 0 &&
                    o.server == f.server && o.port == f.port &&
                    ((o.word & SLOT_ANSWERED) || int32_t(o.ticket - f.ticket) > 0);
        }
        uint32_t expected = f.word;
        if (!slot.word.compare_exchange_strong(expected, f.word | SLOT_NOTED,
                                               std::memory_order_acq_rel) ||
            later)
            continue;
        ProxyStruct ps;
        fromProxyState(f.state, PROXY_STATE_LENGTH, &ps);
        sockaddr_in nas{};
        nas.sin_addr.s_addr = ps.nasAddress;
        nas.sin_port = ps.nasPort;
        in_addr to{htonl(f.server)};
        char server[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &to, server, sizeof server);
        const std::string user(f.user, strnlen(f.user, USER_OCTETS));
        serverLog().level(300) << "No answer from remote server " << server << " port " << f.port
                               << " within " << FORWARD_LIFETIME_MS / 1000 << " seconds to the "
                               << (f.code == RAD_ACCOUNTING_REQUEST ? "Accounting-Request"
                                                                    : "Access-Request")
                               << " of \"" << user << "\" from [" << dotted(nas) << ":"
                               << ntohs(nas.sin_port) << "] (id " << unsigned(f.identifier) << ")"
                               << std::endl;
    }
}

void noteRequest(const sockaddr_in& from, const char* datagram, size_t length) {
    if (!datagram || length < RAD_HEADER_LENGTH) return;
    char nas[STATE_NAS];
    std::memcpy(nas, &from.sin_addr.s_addr, 4);
    std::memcpy(nas + 4, &from.sin_port, 2);
    ForwardLedger& l = ledger();
    if (l.recorded.load(std::memory_order_relaxed) == 0) return;  // nothing ever forwarded
    const auto identifier = uint8_t(datagram[1]);
    const uint64_t key = latestKey(nas, identifier);
    const size_t bucket = bucketOf(nas, identifier);
    const int64_t now = nowMs();
    // Only the forwards of these very three, pending and of another request: one line is read
    // unless one is there, and nothing is written for a request that makes none stale.
    for (size_t w = 0; w < FORWARD_WAYS; ++w) {
        if (l.keys[bucket].key[w].load(std::memory_order_relaxed) != key) continue;
        ForwardSlot& slot = l.slots[bucket * FORWARD_WAYS + w];
        // A slot rewritten meanwhile is left alone: the mark goes only where it was looked at.
        for (int attempt = 0; attempt < 4; ++attempt) {
            Forward f{};
            if (!readForward(slot, f) || f.identifier != identifier ||
                std::memcmp(f.state, nas, STATE_NAS) != 0 ||
                std::memcmp(f.state + STATE_NAS, datagram + 4, VECTOR_SIZE) == 0 ||
                (f.word & SLOT_FLAGS) || now - f.forwardedAt > FORWARD_LIFETIME_MS)
                break;
            uint32_t word = f.word;
            if (slot.word.compare_exchange_strong(word, word | SLOT_SUPERSEDED,
                                                  std::memory_order_acq_rel))
                break;
        }
    }
}

int checkProxyResponse(const RadiusPacket* response, const ProxyStruct& ps,
                       const sockaddr_in& source) {
    if (!response) return 0;
    const uint32_t server = ntohl(source.sin_addr.s_addr);
    const uint16_t port = ntohs(source.sin_port);
    const uint32_t code = response->getCode();

    // What the answer must be signed over: the authenticator of a request we forwarded to this
    // server and port (the NAS's own for an Access-Request, ours for an Accounting-Request).
    char state[PROXY_STATE_LENGTH];
    sockaddr_in nas{};
    nas.sin_addr.s_addr = ps.nasAddress;
    nas.sin_port = ps.nasPort;
    toProxyState(nas, ps.authenticator, state);
    std::optional<uint32_t> newestOther;
    std::vector<Forward> elsewhere;
    const std::vector<Forward> forwards = forwardsFor(server, port,
                                                      uint8_t(response->getIdentifier()), state,
                                                      newestOther, elsewhere);

    Unmatched why = Unmatched::NoForward;
    uint32_t forwardedCode = 0;
    const int64_t now = nowMs();
    // Signed right but for its Message-Authenticator: what is wrong with that one.
    MessageAuthenticatorCheck badSignature = MessageAuthenticatorCheck::Absent;
    for (const Forward& f : forwards) {
        if (!signedByServer(response, f, server, port, &badSignature)) continue;
        // Only what fits the request, while the NAS may still wait for it, once.
        Unmatched outcome = Unmatched::NoForward;
        if (!answersCode(f.code, code))
            outcome = Unmatched::WrongCode;
        else if ((newestOther && int32_t(*newestOther - f.ticket) > 0) ||
                 (f.word & SLOT_SUPERSEDED))
            outcome = Unmatched::Superseded;
        else if (now - f.forwardedAt > FORWARD_LIFETIME_MS)
            outcome = Unmatched::Expired;
        else if (!claimAnswer(f))
            outcome = Unmatched::Answered;
        else
            return 1;
        // Answered, though not relayed: its end is no forward without an answer.
        uint32_t word = f.word;
        f.slot->word.compare_exchange_strong(word, word | SLOT_NOTED, std::memory_order_acq_rel);
        if (outcome > why) {
            why = outcome;
            forwardedCode = f.code;
        }
    }

    const std::string address = dotted(source);
    std::string reason;
    switch (why) {
    case Unmatched::NoForward:
        if (badSignature != MessageAuthenticatorCheck::Absent &&
            badSignature != MessageAuthenticatorCheck::Valid) {
            reason = messageAuthenticatorProblem(badSignature);
            break;
        }
        // Signed for a request that went to another address or port: an answer is taken only
        // from where its request was sent.
        for (const Forward& f : elsewhere) {
            if (!signedByServer(response, f, f.server, f.port)) continue;
            in_addr to{htonl(f.server)};
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &to, text, sizeof text);
            reason =
                "it came from an address and port no request was forwarded to (the request went "
                "to " +
                std::string(text) + " port " + std::to_string(f.port) + ")";
            break;
        }
        break;
    case Unmatched::WrongCode:
        reason =
            std::string("no answer to an ") +
            (forwardedCode == RAD_ACCOUNTING_REQUEST ? "Accounting-Request" : "Access-Request");
        break;
    case Unmatched::Superseded:
        reason = "a newer request from the NAS has taken the Identifier";
        break;
    case Unmatched::Expired:
        reason = "its request was forwarded more than " +
                 std::to_string(FORWARD_LIFETIME_MS / 1000) + " seconds ago";
        break;
    case Unmatched::Answered: reason = "its request was answered already"; break;
    }
    requesttrace::note(reason.empty() ? std::string("bad authenticator from remote server")
                                      : "answer from remote server dropped: " + reason);
    auto& line = serverLog().level(300)
                 << "Response packet with bad authenticator from remote server: " << address
                 << " port " << port << " (code " << code << ", id "
                 << unsigned(uint8_t(response->getIdentifier())) << ") dropped";
    if (!reason.empty()) line << ": " << reason;
    line << std::endl;
    ml << ml.getLogMessage(msg::core::ProxyBadAuthenticator) << address.c_str() << std::endl;
    return 0;
}

void echoProxyState(RadiusPacket* request, RadiusPacket* reply) {
    echoCode(request, reply, RAD_PROXY_STATE);
}

void echoIP(RadiusPacket* request, RadiusPacket* reply) {
    echoCode(request, reply, RAD_FRAMED_ADDRESS);
}
