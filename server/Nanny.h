// The pre-fork supervisor: keeps a wanted number of child processes alive, forks them with a
// child function, reaps and replaces them, and stops or restarts them on signals.
//
//   Nanny nanny(&log);
//   nanny.SetChildFunction(serve);        // runs in each child; its result is the exit code
//   nanny.SetChildrenWanted(4);
//   int r = nanny.Run();                  // until stopped by SIGTERM (0) or SIGINT (1)
//
// The signals themselves are caught by the owner (the server manager), whose handler records
// them with SetPendingSignal; the supervisor acts on them in its loop.
#ifndef SERVER_NANNY_H
#define SERVER_NANNY_H

#include <signal.h>
#include <sys/types.h>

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
    bool isEqual(const RWCollectable* other) const override;
    unsigned hash() const override { return static_cast<unsigned>(pid); }

    long pid;
    time_t start;
};

class Nanny : public RWOrdered {
public:
    using ChildFunction = int (*)();
    using SignalCallback = int (*)(int signal);

    Nanny();
    explicit Nanny(logstream* log);
    ~Nanny() override = default;

    int Children() const { return static_cast<int>(entries()); }
    int ChildrenWanted() const { return childrenWanted_; }
    void SetChildrenWanted(int n);

    // fork(): 0 in the child, the child's pid in the parent (recorded), minus errno on failure.
    virtual int Fork();
    // Forks n children, spawn delay apart. -EINTR when a signal became pending, minus errno
    // when a fork failed, else 0. A child never returns from here.
    int Spawn(int n);
    // Forks the missing children and reaps; -EINTR on a pending signal, 0 when no children
    // are wanted and none are left.
    int Watch();
    // Reaps ended children; block waits for at least one. 0, -EINTR, or minus errno.
    int Reap(int block);
    // kill() to each child in order, delay seconds after each when delay is not 0.
    int SendSignal(int signal, int delay);
    // SIGTERM: stop gracefully (0); SIGHUP: restart all (0); SIGINT: kill all, 1.
    int HandleSignal(int signal);
    // Watch and act on signals until the end; 0 after SIGTERM, 1 after SIGINT.
    int Run();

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
    // Set once SIGTERM or SIGINT was handled: reload and refresh are ignored from then on.
    int IsStopping() const { return stopping_; }

private:
    void report(int code, int value);
    void flushStreams();

    int childrenWanted_ = 0;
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
    int stopping_ = 0;
};

#endif
