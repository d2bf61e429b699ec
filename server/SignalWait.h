// Waiting without lost wake-ups. The server's signals (SIGHUP, SIGTERM, SIGINT, SIGALRM and
// SIGCHLD) are blocked while a loop looks at its flags, and the wait itself unblocks them
// atomically (ppoll, epoll_pwait, sigsuspend), so a signal that arrives after the look still
// ends the wait.
#ifndef SERVER_SIGNALWAIT_H
#define SERVER_SIGNALWAIT_H

#include <signal.h>

namespace serversig {

// SIGHUP, SIGTERM, SIGINT, SIGALRM, SIGCHLD.
const sigset_t& ServerSignals();

// Blocks the server's signals for its lifetime; old() is the mask to wait with.
class Blocker {
public:
    Blocker();
    ~Blocker();
    Blocker(const Blocker&) = delete;
    Blocker& operator=(const Blocker&) = delete;
    const sigset_t* old() const { return &old_; }

private:
    sigset_t old_;
};

// Counts deliveries of the server's handled signals (SIGCHLD excluded); the handlers call
// NoteSignal, a wait compares counts to see whether a signal came.
void NoteSignal();
unsigned long SignalCount();

// A no-op SIGCHLD handler, so that a child's end interrupts a wait. Installed once per
// process when SIGCHLD still has its default disposition. 0, or the errno of the sigaction
// that failed (the disposition is then as it was).
[[nodiscard]] int CatchChildSignal();
// Back to the default disposition (in a freshly forked child); 0 or the errno.
[[nodiscard]] int DefaultChildSignal();

using StopFn = bool (*)(const void* context);

// Sleeps up to seconds (a negative count is 0). Gives -EINTR as soon as stop(context) holds,
// looked at with the signals blocked before each wait, and 0 when the time is over.
int Sleep(int seconds, StopFn stop, const void* context);

// stop() for Sleep: a server signal arrived since *context (an unsigned long count) was taken.
bool SignalSince(const void* context);

}  // namespace serversig

#endif
