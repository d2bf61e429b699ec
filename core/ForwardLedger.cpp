#include "ForwardLedger.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <string>

#include "Globals.h"
#include "RWCString.h"
#include "RadiusPacket.h"
#include "RequestFields.h"
#include "SharedState.h"

// A slot's word holds, from bit 5 up, how often the slot was written; bit 0 is set while it is
// being written, bit 1 once an answer was relayed for it, bit 2 once its end without an answer
// was logged, bit 3 once a newer request of its NAS address, port and Identifier (another
// Request Authenticator, forwarded or not) came, bit 4 when it was not sent after all. Every
// field is a relaxed atomic: a reader copies them between two looks at the word and throws the
// copy away when the word moved.
struct ForwardSlot {
    std::atomic<uint32_t> word;
    std::atomic<uint32_t> ticket;      // order of the forward in its bucket
    std::atomic<int64_t> forwardedAt;  // CLOCK_MONOTONIC, milliseconds
    std::atomic<uint64_t> where;       // server (host order), port, identifier, code
    std::atomic<uint64_t> realm;       // forwardRealmKey of the entry it was forwarded for
    std::atomic<uint64_t> state[3];    // the Proxy-State's 22 octets
    std::atomic<uint64_t> authenticator[2];
    std::atomic<uint64_t> user[FORWARD_USER_OCTETS / 8];
};

namespace {

constexpr uint32_t SLOT_WRITING = 1;
constexpr uint32_t SLOT_ANSWERED = 2;
constexpr uint32_t SLOT_NOTED = 4;
constexpr uint32_t SLOT_SUPERSEDED = 8;
constexpr uint32_t SLOT_WITHDRAWN = 16;
constexpr uint32_t SLOT_GENERATION = 32;
constexpr uint32_t SLOT_FLAGS = SLOT_ANSWERED | SLOT_NOTED | SLOT_SUPERSEDED | SLOT_WITHDRAWN;

constexpr size_t STATE_NAS = PROXY_STATE_NAS_LENGTH;
constexpr size_t USER_OCTETS = FORWARD_USER_OCTETS;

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

ForwardLedger* sharedLedger = nullptr;

// A NAS address, port and Identifier as one word (never 0).
uint64_t latestKey(const char* nas, uint8_t identifier) {
    uint64_t key = uint64_t(1) << 63;  // never 0
    std::memcpy(&key, nas, STATE_NAS);
    key = (key & ((uint64_t(1) << 48) - 1)) | (uint64_t(identifier) << 48) | (uint64_t(1) << 63);
    return key;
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

}  // namespace

uint64_t forwardRealmKey(const RWCString& realm) {
    uint64_t h = 14695981039346656037ULL;
    for (char c : realm) h = (h ^ uint8_t(c)) * 1099511628211ULL;
    return h;
}

bool Forward::superseded() const { return (word & SLOT_SUPERSEDED) != 0; }

RecordedForward recordForward(uint32_t server, uint16_t port, uint8_t identifier, uint32_t code,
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
        const uint32_t written = (word & ~(SLOT_WRITING | SLOT_FLAGS)) + SLOT_GENERATION;
        slot.word.store(written, std::memory_order_release);
        if (l.recorded.load(std::memory_order_relaxed) == 0)
            l.recorded.store(1, std::memory_order_relaxed);
        return RecordedForward{&slot, written};
    }
    return RecordedForward{};
}

void withdrawForward(const RecordedForward& recorded) {
    if (!recorded) return;
    // Only the forward recorded: a slot written over since is another's.
    uint32_t word = recorded.word;
    while ((word & ~SLOT_FLAGS) == recorded.word &&
           !recorded.slot->word.compare_exchange_weak(word, word | SLOT_WITHDRAWN | SLOT_NOTED,
                                                      std::memory_order_acq_rel)) {
    }
}

ForwardsOfAnswer forwardsOfAnswer(uint32_t server, uint16_t port, uint8_t identifier,
                                  const char* state) {
    ForwardsOfAnswer found;
    ForwardLedger& l = ledger();
    const size_t bucket = bucketOf(state, identifier);
    for (size_t w = 0; w < FORWARD_WAYS; ++w) {
        Forward f{};
        if (!readForward(l.slots[bucket * FORWARD_WAYS + w], f) || (f.word & SLOT_WITHDRAWN))
            continue;
        if (f.identifier != identifier || std::memcmp(f.state, state, STATE_NAS) != 0) continue;
        const bool same = std::memcmp(f.state, state, PROXY_STATE_LENGTH) == 0;
        const bool there = f.server == server && f.port == port;
        if (!same) {
            if (!found.newestOther || int32_t(f.ticket - *found.newestOther) > 0)
                found.newestOther = f.ticket;
        } else if (there) {
            found.there.push_back(std::move(f));
        } else {
            found.elsewhere.push_back(std::move(f));
        }
    }
    return found;
}

bool claimAnswer(const Forward& f) {
    uint32_t word = f.word & ~SLOT_FLAGS;
    return f.slot->word.compare_exchange_strong(word, word | SLOT_ANSWERED,
                                                std::memory_order_acq_rel);
}

void settleForward(const Forward& f) {
    uint32_t word = f.word;
    f.slot->word.compare_exchange_strong(word, word | SLOT_NOTED, std::memory_order_acq_rel);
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
    return bool(
        recordForward(server, port, identifier, code, 0, state, authenticator, RWCString()));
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
            // One that was never sent leaves the line to this one.
            if (bucket * FORWARD_WAYS + w == cursor ||
                !readForward(l.slots[bucket * FORWARD_WAYS + w], o) || (o.word & SLOT_WITHDRAWN))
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
