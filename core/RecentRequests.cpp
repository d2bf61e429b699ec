#include "RecentRequests.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t BUCKETS = RECENT_ENTRIES * 2;
constexpr size_t MAX_ANSWER = 4096;

enum : uint8_t { FREE = 0, IN_PROGRESS = 1, ANSWERED = 2 };

struct Entry {
    uint8_t key[24];        // address, port, code, Identifier, Request Authenticator
    uint32_t next;          // the bucket's next entry, index + 1; 0 ends the chain
    uint32_t generation;    // bumped at each claim
    uint8_t state;
    pid_t owner;            // the process serving it (IN_PROGRESS)
    int64_t since;          // ms: when claimed, or when answered
    uint64_t answerAt;      // where in the answer ring, counted from its start
    uint32_t answerLength;
};

// Entries are taken in turn from a ring (the oldest is reused first) and found through hash
// chains; answers are copied into a second ring of octets, and one that has been written over
// (answerAt more than a ring's length behind the head) counts as gone. One process-shared
// robust mutex guards it all: a process that dies holding it hands it on, and the next holder
// starts the table afresh (it may have been left half changed), which costs no more than
// retransmissions processed again.
struct Table {
    pthread_mutex_t lock;
    bool ready;             // the mutex is set up
    uint32_t nextEntry;
    uint64_t answerHead;
    uint32_t buckets[BUCKETS];
    Entry entries[RECENT_ENTRIES];
    char answers[RECENT_ANSWER_OCTETS];
};

Table* table = nullptr;

bool setUp(Table* t) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutex_init(&t->lock, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    t->ready = ok;
    return ok;
}

// Zero-filled memory is an empty table.
Table* mapTable(int flags) {
    void* memory = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto* t = static_cast<Table*>(memory);
    if (!setUp(t)) {
        munmap(memory, sizeof(Table));
        return nullptr;
    }
    return t;
}

Table* current() {
    // A process that was never given the shared table keeps one of its own.
    if (!table) table = mapTable(MAP_PRIVATE);
    return table;
}

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t bucketOf(const uint8_t* key) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < 24; ++i) h = (h ^ key[i]) * 1099511628211ULL;
    return uint32_t((h ^ (h >> 32)) % BUCKETS);
}

class Locked {
public:
    explicit Locked(Table* t) : t_(t) {
        const int rc = pthread_mutex_lock(&t->lock);
        if (rc == EOWNERDEAD) {
            // The holder died inside: the chains may be half linked.
            // Generations are kept, so that no claim made before matches a new one.
            std::memset(t->buckets, 0, sizeof t->buckets);
            for (Entry& e : t->entries) {
                e.state = FREE;
                e.next = 0;
            }
            pthread_mutex_consistent(&t->lock);
            held_ = true;
        } else {
            held_ = rc == 0;
        }
    }
    ~Locked() {
        if (held_) pthread_mutex_unlock(&t_->lock);
    }
    bool held() const { return held_; }

private:
    Table* t_;
    bool held_ = false;
};

void unlink(Table& t, uint32_t index) {
    Entry& e = t.entries[index];
    uint32_t* link = &t.buckets[bucketOf(e.key)];
    while (*link) {
        if (*link == index + 1) {
            *link = e.next;
            break;
        }
        link = &t.entries[*link - 1].next;
    }
    e.next = 0;
    e.state = FREE;
}

uint32_t find(Table& t, const uint8_t* key) {
    for (uint32_t i = t.buckets[bucketOf(key)]; i; i = t.entries[i - 1].next) {
        const Entry& e = t.entries[i - 1];
        if (e.state != FREE && std::memcmp(e.key, key, sizeof e.key) == 0) return i;
    }
    return 0;
}

bool ownerAlive(pid_t owner) {
    if (owner <= 0 || owner == getpid()) return false;
    return kill(owner, 0) == 0 || errno != ESRCH;
}

}  // namespace

void shareRecentRequests() {
    if (table) return;
    table = mapTable(MAP_SHARED);
}

RecentRequest::~RecentRequest() { release(); }

RecentRequest::Seen RecentRequest::begin(const sockaddr_in& from, const char* datagram,
                                         size_t length) {
    release();
    answerLength_ = 0;
    Table* t = current();
    if (!t || length < 20) return Seen::New;
    std::memcpy(key_, &from.sin_addr.s_addr, 4);
    std::memcpy(key_ + 4, &from.sin_port, 2);
    std::memcpy(key_ + 6, datagram, 2);          // code, Identifier
    std::memcpy(key_ + 8, datagram + 4, 16);     // Request Authenticator

    Locked locked(t);
    if (!locked.held()) return Seen::New;   // unusable lock: every request processed in full
    const int64_t now = nowMs();
    uint32_t i = find(*t, key_);
    if (i) {
        Entry& e = t->entries[i - 1];
        if (e.state == ANSWERED && now - e.since < RECENT_WINDOW_SECONDS * 1000LL &&
            e.answerAt + RECENT_ANSWER_OCTETS >= t->answerHead) {
            const size_t at = size_t(e.answerAt % RECENT_ANSWER_OCTETS);
            answerLength_ = e.answerLength;
            std::memcpy(answer_, t->answers + at, answerLength_);
            return Seen::Answered;
        }
        if (e.state == IN_PROGRESS && now - e.since < RECENT_IN_PROGRESS_SECONDS * 1000LL &&
            ownerAlive(e.owner))
            return Seen::InProgress;
        // Expired, or its process is gone: as if it had never come.
        unlink(*t, i - 1);
    }
    i = t->nextEntry++ % RECENT_ENTRIES;
    Entry& e = t->entries[i];
    if (e.state != FREE) unlink(*t, i);
    std::memcpy(e.key, key_, sizeof e.key);
    e.generation++;
    e.state = IN_PROGRESS;
    e.owner = getpid();
    e.since = now;
    e.answerLength = 0;
    uint32_t& head = t->buckets[bucketOf(key_)];
    e.next = head;
    head = i + 1;
    entry_ = i + 1;
    generation_ = e.generation;
    return Seen::New;
}

void RecentRequest::answered(const char* reply, size_t length) {
    if (!entry_) return;
    if (length > MAX_ANSWER || !reply) {
        release();
        return;
    }
    Table* t = current();
    Locked locked(t);
    const uint32_t index = entry_ - 1;
    entry_ = 0;
    if (!locked.held()) return;
    Entry& e = t->entries[index];
    // Reused meanwhile (the table went round, or was started afresh): nothing to keep.
    if (e.state != IN_PROGRESS || e.generation != generation_ ||
        std::memcmp(e.key, key_, sizeof e.key) != 0)
        return;
    if (t->answerHead % RECENT_ANSWER_OCTETS + length > RECENT_ANSWER_OCTETS)
        t->answerHead += RECENT_ANSWER_OCTETS - t->answerHead % RECENT_ANSWER_OCTETS;
    std::memcpy(t->answers + t->answerHead % RECENT_ANSWER_OCTETS, reply, length);
    e.answerAt = t->answerHead;
    e.answerLength = uint32_t(length);
    t->answerHead += length;
    e.state = ANSWERED;
    e.owner = 0;
    e.since = nowMs();
}

void RecentRequest::release() {
    if (!entry_) return;
    const uint32_t index = entry_ - 1;
    entry_ = 0;
    Table* t = current();
    Locked locked(t);
    if (!locked.held()) return;
    Entry& e = t->entries[index];
    if (e.state == IN_PROGRESS && e.generation == generation_ &&
        std::memcmp(e.key, key_, sizeof e.key) == 0)
        unlink(*t, index);
}
