// The state the serving processes share, in one mapping the supervisor makes before it forks
// them. Everything here is written by several processes at once, and any of them may stall
// (preempted, stopped) or die (killed) between two steps; what each part promises then:
//
//   part                     written by                        kept with
//   -----------------------  --------------------------------  ---------------------------------
//   process slots            the supervisor (fork, reap)       atomics
//   recent requests (sets)   each serving process              a SharedMutex per set for lookup
//                                                               and claim; atomics for the rest
//   recent answers (octets)  each serving process              a position counter and, per
//                                                               answer, length, position and a
//                                                               checksum kept in its entry
//   forward ledger           each serving process (proxying)   a sequence word per slot over
//                                                               relaxed atomics; a stale mark
//                                                               set on the word by any process
//   log files' locks         every process that writes a log   a SharedMutex per file
//   durable commits          each serving process (SQLite)     atomics: tickets handed out and
//                                                               the last one synced; a
//                                                               SharedMutex held by the process
//                                                               syncing (DurableCommits.h)
//
// Lock order: a process holds at most one SharedMutex at a time (a set's lock, a log file's
// lock or the syncing lock, never two: nothing is logged while a set or the syncing lock is
// held), so no order between them arises.
// The flock a log writer may add is taken after its file's SharedMutex, never before.
//
// What a reader may see while another process writes: a set is read only under its lock, but
// an entry's answer fields and octets are written outside it (the answer of a claim is stored
// without the lock, so that a busy or stalled holder never costs a claim); a reader takes an
// answer only when length, position and checksum (over key, claim and octets) agree after the
// copy and the octets were not written over since, and else processes the request in full. The
// ledger is read as sequence-locked copies: a copy whose word moved is thrown away.
//
// A dead holder: a SharedMutex is a robust one, so the kernel marks it when its holder ends
// (whatever pid the holder had or has been given since, zombie or not) and the next taker
// repairs what it guards. A claim names its process by slot and generation: the supervisor
// gives each serving process a slot at fork and, when it reaps the process, moves the slot's
// generation on and runs the release hooks (the process's claims are freed at once), so a
// reused pid is never taken for the process that died. No process is signalled to learn
// whether it lives. A process the supervisor did not fork (the supervisor itself, a process
// serving alone, a tool or a test) is slot 0, taken as living.
//
// A stalled holder: a set's lock is waited for a bounded time, after which the request is
// processed in full without a claim; nothing already claimed ever needs the lock again. A log
// file's lock is waited for as long, after which the line is written without it.
#ifndef PLATFORM_SHARED_STATE_H
#define PLATFORM_SHARED_STATE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sharedstate {

// Maps the shared area; called once before the serving processes are forked. Parts handed out
// before this call are the process's own.
void share();
bool shared();

// Memory for one part (zero-filled, 64-octet aligned): from the shared area when it is mapped
// and has room, else of this process's own. Null when none can be had.
void* part(size_t size);

// A process-shared robust mutex. Zero-filled memory is not one: init() first.
class SharedMutex {
public:
    enum class Got {
        Held,       // taken
        Recovered,  // taken; its last holder died holding it: what it guards may be half done
        TimedOut,   // not taken within the wait
        Failed,     // not usable
    };
    bool init();
    // waitMs < 0: as long as it takes.
    Got lock(int waitMs = -1);
    void unlock();

private:
    pthread_mutex_t mutex_;
};

// A serving process's identity: its slot and the slot's generation when it was forked.
using Identity = uint64_t;
constexpr unsigned PROCESS_SLOTS = 1024;

// The supervisor, before a fork: a free slot for the new process (0 when none or not shared).
unsigned openSlot();
// The forked process, first thing: takes the slot as its identity.
void adoptSlot(unsigned slot);
// The supervisor, once it reaped the process in slot: the process's identity dies, and each
// release hook is called with it.
void closeSlot(unsigned slot);
// The calling process's identity.
Identity self();
// Whether the process with this identity may still be running.
bool alive(Identity who);
// Called by closeSlot for the dead identity (at most 8 hooks).
void onRelease(void (*hook)(Identity dead));

// Steps between which a test may hold a process (tests only; null in the daemon).
enum class Step {
    AnswerReserved,  // an answer's octets are reserved but not yet copied
    SetLocked,       // a set of the recent requests is locked
    LineStarted,     // a log line's record is made, its write not yet
    LineWritten,     // a log line was written, its record not yet cleared
};
extern void (*testHook)(Step);
inline void step(Step s) {
    if (testHook) [[unlikely]]
        testHook(s);
}

// 64-bit keyed hash (the key is chosen at random when the process first asks, or at share()
// for the shared area's users).
uint64_t keyedHash(const void* data, size_t length, uint64_t seed = 0);
uint64_t randomKey();

// Milliseconds of CLOCK_MONOTONIC.
int64_t nowMs();

}  // namespace sharedstate

#endif
