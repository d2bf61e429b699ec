#include "RecentRequests.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t WAYS = 3;
constexpr size_t SETS = (RECENT_ENTRIES + WAYS - 1) / WAYS;
constexpr size_t RINGS = 64;
constexpr size_t RING_OCTETS = RECENT_ANSWER_OCTETS / RINGS;
constexpr size_t MAX_ANSWER = 4096;
static_assert(RING_OCTETS >= MAX_ANSWER && (RING_OCTETS & (RING_OCTETS - 1)) == 0);

enum : uint8_t { FREE = 0, IN_PROGRESS = 1, ANSWERED = 2 };

// One set is two cache lines (fetched together) holding everything a lookup, a claim and an
// answer's record need, so that a request costs the serving process one miss. The lock is
// the holder's process id: a holder that died is seen by kill(2), its lock taken over and the
// set started afresh (it may have been left half changed), which costs no more than
// retransmissions processed again. A claim is told from a later one of the same entry by its
// key, its process and its time.
struct alignas(128) Set {
    std::atomic<pid_t> lock;
    uint8_t state[WAYS];
    uint8_t ring[WAYS];       // where the answer is
    uint16_t length[WAYS];    // of the answer
    uint32_t since[WAYS];     // ms, when claimed (the low bits of the clock)
    pid_t owner[WAYS];        // the process that claimed it
    uint32_t answerAt[WAYS];  // where in its ring (the low bits of the position)
    uint8_t key[WAYS][24];    // address, port, code, Identifier, Request Authenticator
};
static_assert(sizeof(Set) == 128);

// Answers are copied into rings of octets, one a serving process (by its id) mostly to itself;
// an answer that has been written over (more than a ring's length behind its head) counts as
// gone.
struct alignas(64) Ring {
    std::atomic<uint64_t> head;
    char octets[RING_OCTETS] __attribute__((aligned(64)));
};

struct Table {
    Set sets[SETS];
    Ring rings[RINGS];
};
static_assert(std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free);

Table* table = nullptr;
pid_t self = 0;  // this process, forgotten at each fork

void forgetPid() { self = 0; }

pid_t me() {
    if (self == 0) self = getpid();
    return self;
}

// Zero-filled memory is an empty table.
Table* mapTable(int flags) {
    void* memory =
        mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    static bool registered = false;
    if (!registered) registered = pthread_atfork(nullptr, nullptr, forgetPid) == 0;
    return static_cast<Table*>(memory);
}

Table* current() {
    // A process that was never given the shared table keeps one of its own.
    if (!table) table = mapTable(MAP_PRIVATE);
    return table;
}

uint32_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

uint64_t hashOf(const uint8_t* key) {
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < 24; i += 8) {
        uint64_t word;
        std::memcpy(&word, key + i, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
    }
    return h;
}

bool ownerAlive(pid_t owner) {
    if (owner <= 0 || owner == me()) return false;
    return kill(owner, 0) == 0 || errno != ESRCH;
}

// Holds a set's lock; not held when a living holder kept it past a bound (the request is
// then processed in full, as without the table).
class Locked {
public:
    explicit Locked(Set& s) : s_(s) {
        const pid_t mine = me();
        uint32_t since = 0;
        bool waited = false;
        for (unsigned spins = 0;; ++spins) {
            pid_t holder = 0;
            if (s.lock.compare_exchange_weak(holder, mine, std::memory_order_acquire)) break;
            if (holder == 0) continue;
            // The lock is held for a few comparisons and copies: spin a little, then yield.
            if (spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
                continue;
            }
            if (spins % 64 == 0) {
                if (!ownerAlive(holder)) {
                    if (s.lock.compare_exchange_strong(holder, mine, std::memory_order_acquire)) {
                        wipe();
                        break;
                    }
                    continue;
                }
                const uint32_t now = nowMs();
                if (!waited) since = now;
                waited = true;
                if (now - since > 100) return;
            }
            sched_yield();
        }
        held_ = true;
    }
    ~Locked() {
        pid_t mine = me();
        if (held_) s_.lock.compare_exchange_strong(mine, 0, std::memory_order_release);
    }
    bool held() const { return held_; }

private:
    void wipe() {
        for (size_t w = 0; w < WAYS; ++w) s_.state[w] = FREE;
    }
    Set& s_;
    bool held_ = false;
};

void toRing(Ring& r, uint32_t at, const char* data, size_t length) {
    const size_t offset = size_t(at % RING_OCTETS);
    const size_t first = std::min(length, RING_OCTETS - offset);
    std::memcpy(r.octets + offset, data, first);
    std::memcpy(r.octets, data + first, length - first);
}

void fromRing(const Ring& r, uint32_t at, char* data, size_t length) {
    const size_t offset = size_t(at % RING_OCTETS);
    const size_t first = std::min(length, RING_OCTETS - offset);
    std::memcpy(data, r.octets + offset, first);
    std::memcpy(data + first, r.octets, length - first);
}

}  // namespace

void shareRecentRequests() {
    if (table) return;
    table = mapTable(MAP_SHARED);
}

RecentRequest::~RecentRequest() { release(); }

void RecentRequest::prepare(const sockaddr_in& from, const char* datagram, size_t length) {
    release();
    answerLength_ = 0;
    prepared_ = false;
    Table* t = current();
    if (!t || length < 20) return;
    std::memcpy(key_, &from.sin_addr.s_addr, 4);
    std::memcpy(key_ + 4, &from.sin_port, 2);
    std::memcpy(key_ + 6, datagram, 2);       // code, Identifier
    std::memcpy(key_ + 8, datagram + 4, 16);  // Request Authenticator
    set_ = uint32_t(hashOf(key_) % SETS);
    __builtin_prefetch(&t->sets[set_], 1);
    prepared_ = true;
}

RecentRequest::Seen RecentRequest::begin() {
    release();
    answerLength_ = 0;
    if (!prepared_) return Seen::New;
    prepared_ = false;
    Table* t = current();
    Set& s = t->sets[set_];

    Locked locked(s);
    if (!locked.held()) return Seen::New;
    const uint32_t now = nowMs();
    size_t use = WAYS;
    for (size_t w = 0; w < WAYS; ++w) {
        if (s.state[w] == FREE || std::memcmp(s.key[w], key_, sizeof key_) != 0) continue;
        const uint32_t age = now - s.since[w];
        if (s.state[w] == ANSWERED && age < RECENT_WINDOW_SECONDS * 1000U) {
            const Ring& ring = t->rings[s.ring[w]];
            const uint32_t at = s.answerAt[w];
            answerLength_ = s.length[w];
            fromRing(ring, at, answer_, answerLength_);
            // Kept only when no later answer has taken its place meanwhile.
            if (uint32_t(ring.head.load(std::memory_order_acquire)) - at <= RING_OCTETS)
                return Seen::Answered;
            answerLength_ = 0;
        } else if (s.state[w] == IN_PROGRESS && age < RECENT_IN_PROGRESS_SECONDS * 1000U &&
                   ownerAlive(s.owner[w])) {
            return Seen::InProgress;
        }
        // Expired, written over, or its process is gone: as if it had never come.
        use = w;
        break;
    }
    if (use == WAYS) {
        // A free entry, else the oldest.
        use = 0;
        for (size_t w = 0; w < WAYS; ++w) {
            if (s.state[w] == FREE) {
                use = w;
                break;
            }
            if (now - s.since[w] > now - s.since[use]) use = w;
        }
    }
    std::memcpy(s.key[use], key_, sizeof key_);
    s.owner[use] = me();
    s.since[use] = now;
    s.state[use] = IN_PROGRESS;
    entry_ = uint32_t(use + 1);
    claimed_ = now;
    return Seen::New;
}

namespace {
// Whether way w of s is still this process's claim of key, made at claimed.
bool stillMine(const Set& s, size_t w, const uint8_t* key, uint32_t claimed) {
    return s.state[w] == IN_PROGRESS && s.owner[w] == me() && s.since[w] == claimed &&
           std::memcmp(s.key[w], key, 24) == 0;
}
}  // namespace

void RecentRequest::answered(const char* reply, size_t length) {
    if (!entry_) return;
    if (length > MAX_ANSWER || !reply) {
        release();
        return;
    }
    Table* t = current();
    const uint8_t r = uint8_t(uint32_t(me()) % RINGS);
    Ring& ring = t->rings[r];
    const uint32_t at = uint32_t(ring.head.fetch_add(length, std::memory_order_acq_rel));
    toRing(ring, at, reply, length);
    Set& s = t->sets[set_];
    const size_t w = entry_ - 1;
    entry_ = 0;
    Locked locked(s);
    // Reused meanwhile (the set went round, or was started afresh): nothing to keep.
    if (!locked.held() || !stillMine(s, w, key_, uint32_t(claimed_))) return;
    s.ring[w] = r;
    s.answerAt[w] = at;
    s.length[w] = uint16_t(length);
    // The window runs from the original's arrival.
    s.state[w] = ANSWERED;
}

void RecentRequest::release() {
    if (!entry_) return;
    const size_t w = entry_ - 1;
    entry_ = 0;
    Set& s = current()->sets[set_];
    Locked locked(s);
    if (locked.held() && stillMine(s, w, key_, uint32_t(claimed_))) s.state[w] = FREE;
}
