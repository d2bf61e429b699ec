// The pre-fork supervisor: keeps a wanted number of child processes alive, forks them with a
// child function, reaps and replaces them, and stops or restarts them on signals.
//
//   Nanny nanny(&log);
//   nanny.SetChildFunction(serve);        // runs in each child; its result is the exit code
//   nanny.SetChildrenWanted(4);
//   int r = nanny.Run();                  // until stopped by SIGTERM (0) or SIGINT (1)
//
// The signals themselves are caught by the owner (the server manager), whose handler only
// records them with SetPendingSignal; Run acts on them. Run keeps the server's signals blocked
// except inside its one wait, so a signal is never lost between a look at the flags and the
// wait, and each turn of the loop works in a fixed order:
//
//   1. reap ended processes   2. stop (SIGINT, SIGTERM), escalate when the grace period is over
//   3. reload (SIGHUP)        4. refresh (SIGALRM)
//   5. fork children up to the wanted number, spawn delay apart   6. wait
//
// States and transitions (the signal callback runs before each of the supervisor's actions):
//
//   state       event                          action                                   next
//   ----------  -----------------------------  ---------------------------------------  ----------
//   running     SIGHUP                         callback reloads; SIGTERM to children     reloading
//   running     SIGALRM                        callback starts the refresh process       refreshing
//   reloading   last older child reaped        -                                         running
//   reloading   SIGHUP                         reload again; SIGTERM to children         reloading
//   reloading   SIGALRM                        no refresh: every child is replaced       reloading
//   refreshing  refresh process reaped         -                                         running
//   refreshing  SIGALRM                        no second refresh                         refreshing
//   refreshing  SIGHUP                         refresh process stopped; as in running    reloading
//   (those 3)   a child ends                   reaped, logged, replaced                  same
//   (those 3)   fork fails                     logged, tried again after a pause         same
//   (those 3)   SIGTERM                        wanted 0; SIGTERM to every process        stopping
//   stopping    nothing left                   "Have no child processes ..."             ended, 0
//   stopping    grace period over              SIGKILL to what is left, logged           killing
//   killing     nothing left                   "Have no child processes ..."             ended, 0
//   killing     kill wait over                 logged                                    ended, 0
//   any         SIGINT                         wanted 0; SIGKILL to every process        ended, 1
//   stopping and killing ignore SIGHUP, SIGALRM and a second SIGTERM.
//
// The refresh process is tracked beside the children: it is stopped with them and reaped. It
// signals only children that are still the supervisor's (each child is held by a pidfd, which
// never names a process that took over a reused pid).
#ifndef SERVER_NANNY_H
#define SERVER_NANNY_H

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "Collectable.h"
#include "Collections.h"
#include "ServerStatus.h"

class logstream;
class MessageLogger;

class Child : public RWCollectable {
public:
    Child() : pid(0), start(time(nullptr)) {}
    explicit Child(long p) : pid(p), start(time(nullptr)) {}
    ~Child() override;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool isEqual(const RWCollectable* other) const override;
    unsigned hash() const override { return static_cast<unsigned>(pid); }

    long pid;
    time_t start;
    int pidfd = -1;      // this very process, or -1 when the kernel gave none
    int generation = 0;  // the supervisor's reload count when it was forked
    unsigned slot = 0;   // its identity in the shared state (SharedState.h); 0: none
};

class Nanny : public RWOrdered {
public:
    using ChildFunction = int (*)();
    using SignalCallback = int (*)(int signal);

    enum class State { Running, Reloading, Refreshing, Stopping, Killing };
    static const char* StateName(State state);

    // Seconds the children get to end after SIGTERM before they are killed, unless the owner
    // sets another period.
    static constexpr int DEFAULT_STOP_GRACE = 30;
    // Seconds to wait for killed processes to be reaped before giving up on them.
    static constexpr int KILL_WAIT = 5;

    Nanny();
    explicit Nanny(logstream* log);
    ~Nanny() override;

    // Serving children (the refresh process is not counted).
    int Children() const { return static_cast<int>(entries()); }
    int ChildrenWanted() const { return childrenWanted_; }
    void SetChildrenWanted(int n);

    // fork(): 0 in the child, the child's pid in the parent (recorded), minus errno on failure.
    virtual int Fork();
    // Forks n children at once (Run keeps the spawn delay itself). Minus errno when a fork
    // failed, else 0. A child never returns from here.
    int Spawn(int n);
    // Reaps ended processes and logs each; block waits for one to end. 0, -EINTR, or minus
    // errno.
    int Reap(int block);
    // Sends signal to each recorded child that is still running. delay above 0 (the refresh
    // process): delay seconds between two children, and -EINTR as soon as a server signal
    // reached this process. Else 0.
    int SendSignal(int signal, int delay);
    // The supervisor's own part of a signal, per the table above: SIGTERM 0, SIGHUP 0, SIGINT 1.
    int HandleSignal(int signal);
    // The supervisor's loop; 0 after SIGTERM, 1 after SIGINT, or a callback's non-zero result.
    int Run();

    // Forks the refresh process, which runs body and exits with its result. Only from running,
    // and only one at a time: otherwise nothing is forked and 0 is given. Its pid, or minus
    // errno.
    int StartRefresh(ChildFunction body);

    void SetStopGrace(int seconds) { stopGrace_ = seconds > 0 ? seconds : 1; }
    int StopGrace() const { return stopGrace_; }

    void SetChildFunction(ChildFunction f) { childFunction_ = f; }
    void SetSignalCallback(SignalCallback f) { signalCallback_ = f; }
    void SetSpawnDelay(int seconds) { spawnDelay_ = seconds; }
    void SetErrorDelay(int seconds) { errorDelay_ = seconds; }
    int SpawnDelay() const { return spawnDelay_; }
    int ErrorDelay() const { return errorDelay_; }
    void SetLogStream(logstream* log) { log_ = log; }
    void SetStatusSink(ServerStatusSink* sink) { status_ = sink; }
    void SetMessageLogger(MessageLogger* ml) { ml_ = ml; }

    // Safe in a signal handler: only sets a flag. Several signals may be pending at once;
    // PendingSignal gives the most urgent (SIGINT, SIGTERM, SIGHUP, SIGALRM, other), 0 for none.
    void SetPendingSignal(int signal);
    int PendingSignal() const;
    int TakePendingSignal();
    void ClearPendingSignals();
    int IsChild() const { return isChild_; }
    State CurrentState() const { return state_; }
    // The next SIGHUP leaves the children as they are (the owner refused the reload).
    void KeepChildrenOnce() { keepChildren_ = true; }
    // Once SIGTERM or SIGINT was handled: reload and refresh are ignored from then on.
    int IsStopping() const { return state_ == State::Stopping || state_ == State::Killing; }

private:
    void report(int code, int value);
    // In a freshly forked process: signals back, the supervisor's watch kept.
    void becomeChild(pid_t supervisor, bool keepPidfds);
    // fork() with the streams flushed and the child signal caught: the child pid, 0 in the
    // child (which has become one), -errno when the fork failed.
    pid_t forkChild(bool keepPidfds);
    // Forks one child running the child function.
    int startChild();
    // The callback, then the supervisor's part; ignored ones give 0.
    int act(int signal);
    // Only from Run, whose signals are blocked outside its wait: no delivery falls between the
    // look and the clearing.
    bool takeFlag(volatile sig_atomic_t& flag);
    void settle();
    void spawnMissing();
    void escalate();
    void forget(pid_t pid, int status);
    // sig to the refresh process, when there is one.
    void signalRefresh(int sig);
    int processesLeft() const { return Children() + (refresh_ ? 1 : 0); }
    // Earliest timer due in this state, in monotonic milliseconds; -1 for none.
    int64_t nextDeadline() const;
    void logEnd();

    int childrenWanted_ = 0;
    bool keepChildren_ = false;
    ChildFunction childFunction_ = nullptr;
    SignalCallback signalCallback_ = nullptr;
    logstream* log_ = nullptr;
    int spawnDelay_ = 2;
    int errorDelay_ = 30;
    volatile sig_atomic_t pendingInt_ = 0;
    volatile sig_atomic_t pendingTerm_ = 0;
    volatile sig_atomic_t pendingHup_ = 0;
    volatile sig_atomic_t pendingAlrm_ = 0;
    volatile sig_atomic_t pendingOther_ = 0;
    volatile sig_atomic_t isChild_ = 0;
    ServerStatusSink* status_ = nullptr;
    MessageLogger* ml_ = nullptr;

    State state_ = State::Running;
    Child* refresh_ = nullptr;
    int generation_ = 0;
    int stopGrace_ = DEFAULT_STOP_GRACE;
    int64_t nextSpawn_ = 0;            // monotonic ms: no fork before
    int64_t stopDeadline_ = 0;         // stopping: SIGKILL after
    int64_t killDeadline_ = 0;         // killing: give up after
    sigset_t waitMask_{};              // the mask of Run's one wait
    unsigned long signalsAtFork_ = 0;  // in a forked process: the server signals seen before
};

#endif
