/*
 * Implements waits that cannot miss a signal: a fixed set of five server signals, a scoped mask
 * that blocks them and keeps the previous mask, and a delivery counter that handlers bump. Sleep
 * checks its stop predicate with the signals blocked, then waits in ppoll, which restores the old
 * mask only while waiting. SignalSince works as a Sleep predicate by comparing the counter with a
 * value taken earlier.
 */
#include "SignalWait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

namespace serversig {
namespace {
// It is changed from signal context, hence volatile sig_atomic_t.
volatile sig_atomic_t deliveries = 0;

sigset_t makeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGCHLD);
    return set;
}

// It does nothing; installing it only makes SIGCHLD interrupt ppoll with EINTR.
void childHandler(int) {}

// The monotonic clock keeps wall-clock changes from stretching or cutting a sleep.
timespec monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}
}  // namespace

const sigset_t& ServerSignals() {
    static const sigset_t set = makeSet();
    return set;
}

// The destructor restores the saved mask, so nested Blockers unwind in order.
Blocker::Blocker() { sigprocmask(SIG_BLOCK, &ServerSignals(), &old_); }
Blocker::~Blocker() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

void NoteSignal() { deliveries = deliveries + 1; }
unsigned long SignalCount() { return static_cast<unsigned long>(deliveries); }

int CatchChildSignal() {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0) return errno;
    // A handler someone else installed stays; the default and "ignore" (which would reap
    // children behind the supervisor's back) are replaced.
    if ((current.sa_flags & SA_SIGINFO) ||
        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
        return 0;
    struct sigaction sa {};
    sa.sa_handler = childHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NOCLDSTOP;  // no SA_RESTART: the wait must see EINTR
    return sigaction(SIGCHLD, &sa, nullptr) == 0 ? 0 : errno;
}

int DefaultChildSignal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGCHLD, &sa, nullptr) == 0 ? 0 : errno;
}

int Sleep(int seconds, StopFn stop, const void* context) {
    // If seconds is zero or less, there is no wait, only one look at stop.
    if (seconds <= 0) return (stop && stop(context)) ? -EINTR : 0;
    timespec deadline = monotonicNow();
    deadline.tv_sec += seconds;
    Blocker blocked;
    for (;;) {
        if (stop && stop(context)) return -EINTR;
        timespec now = monotonicNow();
        // For example, deadline 10.2 s and now 9.7 s give {1, -500000000}, and the borrow turns
        // this into {0, 500000000}.
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0) return 0;
        // Interrupted by any signal (a child's end included), the loop looks again.
        if (ppoll(nullptr, 0, &left, blocked.old()) == 0) return 0;
    }
}

// context must point to a count taken from SignalCount before the Sleep.
bool SignalSince(const void* context) {
    return SignalCount() != *static_cast<const unsigned long*>(context);
}

}  // namespace serversig
