#include "RecentRequests.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "SharedState.h"

namespace {

using sharedstate::Identity;
using sharedstate::SharedMutex;

constexpr size_t WAYS = 32;
constexpr size_t SETS = RECENT_ENTRIES * 4 / WAYS;
static_assert((SETS & (SETS - 1)) == 0);
constexpr size_t MAX_ANSWER = 4096;
static_assert((RECENT_ANSWER_OCTETS & (RECENT_ANSWER_OCTETS - 1)) == 0);
// How long a begin() waits for a set held by another process before it processes the request
// in full without a claim.
constexpr int LOCK_WAIT_MS = 100;

// An entry's word: the ticket of its last claim (counted per entry, kept while the entry is
// free, so that no two claims of an entry share one) above two bits of state.
enum : uint64_t { FREE = 0, IN_PROGRESS = 1, WRITING = 2, ANSWERED = 3 };
constexpr uint64_t STATE_BITS = 3;

// Key and claim fields are written under the set's lock; an answer's fields by its claimer
// alone, without the lock, between WRITING and ANSWERED of its own ticket. A claimer stalled
// past the reuse of its entry may still write them: the checksum (over key, ticket and octets)
// then fails, and the request is processed in full.
struct Entry {
    std::atomic<uint64_t> word;
    std::atomic<Identity> owner;  // the claiming process
    std::atomic<int64_t> since;   // ms, when claimed
    std::atomic<uint64_t> at;     // the answer's position in the octets
    std::atomic<uint32_t> length;
    std::atomic<uint64_t> check;
    uint8_t key[24];  // address, port, code, Identifier, Request Authenticator (or content)
};

// A set's lock and a short tag of each entry's key (0: none), so that a lookup reads two
// cache lines and the entries only where a tag matches; entries are taken in turn (next), the
// one taken longest ago first. Tags and next change only under the lock.
struct alignas(64) Set {
    SharedMutex lock;
    uint16_t tags[WAYS];
    uint32_t next;
};
static_assert(sizeof(Set) <= 128);

// Answers are copied one after another into one ring of octets, whatever process sends them,
// each from a cache line's start; an answer more than the ring's length behind the head has
// been written over.
struct Table {
    std::atomic<uint64_t> head;
    Set sets[SETS];
    Entry entries[SETS * WAYS];  // a set's one after another
    alignas(64) char octets[RECENT_ANSWER_OCTETS];
};

Entry* entriesOf(Table& t, size_t set) { return &t.entries[set * WAYS]; }
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<int64_t>::is_always_lock_free);

Table* table = nullptr;
bool tableShared = false;
bool failed = false;

// shared: from the shared area; else this process's own memory, which takes no room there.
Table* make(bool shared) {
    Table* t = nullptr;
    if (shared) {
        t = static_cast<Table*>(sharedstate::part(sizeof(Table)));
    } else {
        void* memory = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        t = memory == MAP_FAILED ? nullptr : static_cast<Table*>(memory);
    }
    if (!t) return nullptr;
    for (Set& s : t->sets)
        if (!s.lock.init()) return nullptr;
    return t;
}

void releaseDead(Identity dead);

Table* current() {
    // A process that was never given the shared table keeps one of its own.
    if (!table && !failed) {
        table = make(false);
        failed = table == nullptr;
    }
    return table;
}

// Not keyed: it tells a torn or overwritten copy, which nobody outside chooses.
uint64_t checksum(const uint8_t* key, uint64_t ticket, const char* data, size_t length) {
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ ticket ^ (uint64_t(length) << 48);
    auto mix = [&h](uint64_t word) {
        h = (h ^ word) * 0xff51afd7ed558ccdULL;
        h ^= h >> 29;
    };
    for (size_t i = 0; i < 24; i += 8) {
        uint64_t word;
        std::memcpy(&word, key + i, 8);
        mix(word);
    }
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        mix(word);
    }
    uint64_t last = 0;
    std::memcpy(&last, data + i, length - i);
    mix(last);
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 29);
}

void toRing(Table& t, uint64_t at, const char* data, size_t length) {
    const size_t offset = size_t(at % RECENT_ANSWER_OCTETS);
    const size_t first = std::min(length, RECENT_ANSWER_OCTETS - offset);
    std::memcpy(t.octets + offset, data, first);
    std::memcpy(t.octets, data + first, length - first);
}

void fromRing(const Table& t, uint64_t at, char* data, size_t length) {
    const size_t offset = size_t(at % RECENT_ANSWER_OCTETS);
    const size_t first = std::min(length, RECENT_ANSWER_OCTETS - offset);
    std::memcpy(data, t.octets + offset, first);
    std::memcpy(data + first, t.octets, length - first);
    // The octets are read before the head is looked at again.
    std::atomic_thread_fence(std::memory_order_acquire);
}

// The claims of a process that ended are freed (the supervisor, once it reaped it).
void releaseDead(Identity dead) {
    Table* t = table;
    if (!t) return;
    for (Entry& e : t->entries) {
        uint64_t word = e.word.load(std::memory_order_acquire);
        const uint64_t state = word & STATE_BITS;
        if ((state == IN_PROGRESS || state == WRITING) &&
            e.owner.load(std::memory_order_relaxed) == dead)
            e.word.compare_exchange_strong(word, word & ~STATE_BITS, std::memory_order_acq_rel);
    }
}

}  // namespace

void shareRecentRequests() {
    sharedstate::share();
    if (tableShared || !sharedstate::shared()) return;
    // What this process kept on its own is left behind.
    if (Table* t = make(true)) {
        table = t;
        tableShared = true;
        failed = false;
    }
    sharedstate::onRelease(releaseDead);
}

RecentRequest::~RecentRequest() { release(); }

RecentRequest::RecentRequest(RecentRequest&& other) noexcept
    : prepared_(other.prepared_),
      set_(other.set_),
      tag_(other.tag_),
      entry_(other.entry_),
      ticket_(other.ticket_),
      answerLength_(other.answerLength_) {
    std::memcpy(key_, other.key_, sizeof key_);
    std::memcpy(answer_, other.answer_, answerLength_);
    other.entry_ = 0;
    other.prepared_ = false;
}

void RecentRequest::prepare(const sockaddr_in& from, const char* datagram, size_t length,
                            const unsigned char* content) {
    release();
    answerLength_ = 0;
    prepared_ = false;
    Table* t = current();
    if (!t || length < 20) return;
    std::memcpy(key_, &from.sin_addr.s_addr, 4);
    std::memcpy(key_ + 4, &from.sin_port, 2);
    std::memcpy(key_ + 6, datagram, 2);       // code, Identifier
    std::memcpy(key_ + 8, datagram + 4, 16);  // Request Authenticator
    if (content) {
        key_[7] = 0;
        std::memcpy(key_ + 8, content, 16);
    }
    const uint64_t hash = sharedstate::keyedHash(key_, sizeof key_);
    set_ = uint32_t(hash % SETS);
    tag_ = uint16_t(hash >> 48);
    if (tag_ == 0) tag_ = 1;
    // The set's lock and tags, so that other work hides the wait for memory.
    for (size_t line = 0; line < sizeof(Set); line += 64)
        __builtin_prefetch(reinterpret_cast<const char*>(&t->sets[set_]) + line, 1);
    prepared_ = true;
}

RecentRequest::Seen RecentRequest::begin() {
    release();
    answerLength_ = 0;
    if (!prepared_) return Seen::New;
    prepared_ = false;
    Table* t = current();
    Set& s = t->sets[set_];

    const SharedMutex::Got got = s.lock.lock(LOCK_WAIT_MS);
    // Held too long by another (a stalled process): processed in full, nothing claimed. A
    // holder that died needs no repair: an entry is set free before its key changes.
    if (got == SharedMutex::Got::TimedOut || got == SharedMutex::Got::Failed) return Seen::New;
    sharedstate::step(sharedstate::Step::SetLocked);
    struct Unlock {
        SharedMutex& m;
        ~Unlock() { m.unlock(); }
    } unlock{s.lock};

    const int64_t now = sharedstate::nowMs();
    Entry* entries = entriesOf(*t, set_);
    for (size_t w = 0; w < WAYS; ++w) {
        if (s.tags[w] != tag_) continue;
        Entry& e = entries[w];
        const uint64_t word = e.word.load(std::memory_order_acquire);
        const uint64_t state = word & STATE_BITS;
        if (state == FREE || std::memcmp(e.key, key_, sizeof key_) != 0) continue;
        const int64_t age = now - e.since.load(std::memory_order_relaxed);
        if (state == ANSWERED && age < int64_t(RECENT_WINDOW_SECONDS) * 1000) {
            const uint64_t at = e.at.load(std::memory_order_relaxed);
            const uint32_t length = e.length.load(std::memory_order_relaxed);
            const uint64_t check = e.check.load(std::memory_order_relaxed);
            if (length > 0 && length <= MAX_ANSWER) {
                fromRing(*t, at, answer_, length);
                // Sent again only when what was read is what was stored for this very claim,
                // and no later answer has taken its place meanwhile.
                if (t->head.load(std::memory_order_acquire) - at <= RECENT_ANSWER_OCTETS &&
                    checksum(key_, word >> 2, answer_, length) == check) {
                    answerLength_ = length;
                    return Seen::Answered;
                }
            }
        } else if ((state == IN_PROGRESS || state == WRITING) &&
                   age < int64_t(RECENT_IN_PROGRESS_SECONDS) * 1000 &&
                   sharedstate::alive(e.owner.load(std::memory_order_relaxed))) {
            return Seen::InProgress;
        }
        // Expired, written over, or its process is gone: as if it had never come (its entry
        // is found no more and goes in its turn).
        s.tags[w] = 0;
        break;
    }
    // The entry taken longest ago: keys come in the order they are claimed.
    const size_t use = s.next % WAYS;
    s.next = uint32_t((use + 1) % WAYS);
    Entry& e = entries[use];
    // Free before its key changes, so that a holder dying here leaves nothing half made; an
    // earlier claim's answered() or release() finds its ticket gone.
    const uint64_t ticket = (e.word.exchange(FREE, std::memory_order_acq_rel) >> 2) + 1;
    e.word.store(ticket << 2 | FREE, std::memory_order_release);
    std::memcpy(e.key, key_, sizeof key_);
    s.tags[use] = tag_;
    e.owner.store(sharedstate::self(), std::memory_order_relaxed);
    e.since.store(now, std::memory_order_relaxed);
    e.word.store((ticket << 2) | IN_PROGRESS, std::memory_order_release);
    entry_ = uint32_t(use + 1);
    ticket_ = ticket;
    return Seen::New;
}

void RecentRequest::answered(const char* reply, size_t length) {
    if (!entry_) return;
    if (length == 0 || length > MAX_ANSWER || !reply) {
        release();
        return;
    }
    Table* t = current();
    Entry& e = entriesOf(*t, set_)[entry_ - 1];
    entry_ = 0;
    // Whole cache lines: an answer shares none with another process's.
    const uint64_t at = t->head.fetch_add((length + 63) & ~size_t(63), std::memory_order_acq_rel);
    sharedstate::step(sharedstate::Step::AnswerReserved);
    toRing(*t, at, reply, length);
    const uint64_t check = checksum(key_, ticket_, reply, length);
    // Only this claim's own entry: reused meanwhile (the set went round, or its process was
    // taken for dead), nothing is kept. No lock: a busy set never costs the answer.
    uint64_t word = (ticket_ << 2) | IN_PROGRESS;
    if (!e.word.compare_exchange_strong(word, (ticket_ << 2) | WRITING, std::memory_order_acq_rel))
        return;
    e.at.store(at, std::memory_order_relaxed);
    e.length.store(uint32_t(length), std::memory_order_relaxed);
    e.check.store(check, std::memory_order_relaxed);
    // The window runs from the original's arrival.
    word = (ticket_ << 2) | WRITING;
    e.word.compare_exchange_strong(word, (ticket_ << 2) | ANSWERED, std::memory_order_acq_rel);
}

void RecentRequest::release() {
    if (!entry_) return;
    Entry& e = entriesOf(*current(), set_)[entry_ - 1];
    entry_ = 0;
    uint64_t word = (ticket_ << 2) | IN_PROGRESS;
    e.word.compare_exchange_strong(word, ticket_ << 2 | FREE, std::memory_order_acq_rel);
}
