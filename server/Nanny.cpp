#include "Nanny.h"

#include <errno.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "MessageLogger.h"
#include "Report.h"
#include "ServerMessages.h"
#include "SharedState.h"
#include "SignalWait.h"
#include "log_util.h"
#include "logstream.h"

namespace {
int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Parent pid of pid from /proc; 0 when it cannot be read.
pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    return static_cast<pid_t>(parent);
}

// Through syscall(): the C library's declarations of these lack C linkage in some versions.
int openPidfd(pid_t pid) {
    long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
}

// sig to exactly the process the record was made for. -1 with errno ESRCH when it has ended
// and been reaped. Without a pidfd (an old kernel), a forked helper signals only a process
// that is still a child of the supervisor.
int signalExactly(const Child& c, int sig, bool inHelper) {
    if (c.pidfd >= 0)
        return static_cast<int>(syscall(SYS_pidfd_send_signal, c.pidfd, sig, nullptr, 0));
    const pid_t pid = static_cast<pid_t>(c.pid);
    if (inHelper && parentOf(pid) != getppid()) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid, sig);
}
}  // namespace

Child::~Child() {
    if (pidfd >= 0) close(pidfd);
}

bool Child::isEqual(const RWCollectable* other) const {
    auto* c = dynamic_cast<const Child*>(other);
    return c && c->pid == pid;
}

Nanny::Nanny() = default;

Nanny::Nanny(logstream* log) : log_(log) {}

Nanny::~Nanny() { delete refresh_; }

const char* Nanny::StateName(State state) {
    switch (state) {
    case State::Running: return "running";
    case State::Reloading: return "reloading";
    case State::Refreshing: return "refreshing";
    case State::Stopping: return "stopping";
    case State::Killing: return "killing";
    }
    return "?";
}

void Nanny::report(int code, int value) {
    if (status_) status_->Status(code, value, "");
}

void Nanny::SetChildrenWanted(int n) {
    childrenWanted_ = n;
    report(StatusChildrenWanted, n);
}

void Nanny::SetPendingSignal(int signal) {
    switch (signal) {
    case SIGINT: pendingInt_ = 1; break;
    case SIGTERM: pendingTerm_ = 1; break;
    case SIGHUP: pendingHup_ = 1; break;
    case SIGALRM: pendingAlrm_ = 1; break;
    default: pendingOther_ = signal; break;
    }
}

int Nanny::PendingSignal() const {
    if (pendingInt_) return SIGINT;
    if (pendingTerm_) return SIGTERM;
    if (pendingHup_) return SIGHUP;
    if (pendingAlrm_) return SIGALRM;
    return pendingOther_;
}

int Nanny::TakePendingSignal() {
    // Blocked while the flag is cleared, so a second delivery of the same signal is not lost
    // between the look and the clearing.
    serversig::Blocker blocked;
    int signal = PendingSignal();
    switch (signal) {
    case 0: break;
    case SIGINT: pendingInt_ = 0; break;
    case SIGTERM: pendingTerm_ = 0; break;
    case SIGHUP: pendingHup_ = 0; break;
    case SIGALRM: pendingAlrm_ = 0; break;
    default: pendingOther_ = 0; break;
    }
    return signal;
}

void Nanny::ClearPendingSignals() {
    pendingInt_ = 0;
    pendingTerm_ = 0;
    pendingHup_ = 0;
    pendingAlrm_ = 0;
    pendingOther_ = 0;
}

bool Nanny::takeFlag(volatile sig_atomic_t& flag) {
    if (!flag) return false;
    flag = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Forked processes

namespace {
// A SIGCHLD disposition that could not be set: said once per process, the wait still ends at
// its next timed turn.
void reportChildSignal(logstream* log, int error, const char* what) {
    static bool reported = false;
    if (error == 0 || reported || !log) return;
    reported = true;
    log->level(400) << what << ": " << strerror(error) << std::endl;
}
}  // namespace

void Nanny::becomeChild(pid_t supervisor, bool keepPidfds) {
    isChild_ = 1;
    ClearPendingSignals();
    if (!keepPidfds) {
        for (RWCollectable* c : *this) {
            auto* child = static_cast<Child*>(c);
            if (child->pidfd >= 0) close(child->pidfd);
            child->pidfd = -1;
        }
        if (refresh_ && refresh_->pidfd >= 0) {
            close(refresh_->pidfd);
            refresh_->pidfd = -1;
        }
    }
    reportChildSignal(log_, serversig::DefaultChildSignal(), "SIGCHLD not set back to its default");
    // The supervisor's end (even by SIGKILL) asks this process to end too, as SIGTERM does,
    // so nothing of the daemon is left serving or holding the port.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signalsAtFork_ = serversig::SignalCount();
    // The supervisor forks with its signals blocked; a child takes them again.
    sigprocmask(SIG_UNBLOCK, &serversig::ServerSignals(), nullptr);
    // Ended before the request was in place. raise fails only for a signal that does not exist.
    if (getppid() != supervisor) (void)raise(SIGTERM);
}

pid_t Nanny::forkChild(bool keepPidfds) {
    flushAllStreams(log_, ml_);
    reportChildSignal(log_, serversig::CatchChildSignal(), "SIGCHLD handler not installed");
    const pid_t self = getpid();
    pid_t pid = fork();
    if (pid < 0) return -errno;
    if (pid == 0) becomeChild(self, keepPidfds);
    return pid;
}

int Nanny::Fork() {
    // An identity no later process can take: freed only once the process is reaped.
    const unsigned slot = sharedstate::openSlot();
    pid_t pid = forkChild(false);
    if (pid == 0) sharedstate::adoptSlot(slot);
    if (pid < 0) sharedstate::closeSlot(slot);
    if (pid <= 0) return pid;
    auto* child = new Child(pid);
    child->slot = slot;
    child->pidfd = openPidfd(pid);
    child->generation = generation_;
    insert(child);
    report(StatusChildForked, pid);
    return pid;
}

int Nanny::startChild() {
    int pid = Fork();
    if (pid != 0) return pid;
    int r = childFunction_ ? childFunction_() : 0;
    if (r != 0) {
        // A signal cuts the pause short, also one that came while the function still ran
        // (a stop asked for then must not wait out the delay).
        serversig::Sleep(errorDelay_, serversig::SignalSince, &signalsAtFork_);
    }
    flushAllStreams(log_, ml_);
    _exit(r & 0xff);
}

int Nanny::Spawn(int n) {
    for (int i = 0; i < n; ++i) {
        int pid = startChild();
        if (pid < 0) return pid;
    }
    return 0;
}

int Nanny::StartRefresh(ChildFunction body) {
    if (refresh_ || state_ != State::Running) {
        if (!log_) return 0;
        if (refresh_)
            log_->level(100) << "Automatic server refresh still running; no second one."
                             << std::endl;
        else
            log_->level(100) << "No automatic server refresh while " << StateName(state_) << "."
                             << std::endl;
        return 0;
    }
    pid_t pid = forkChild(true);
    if (pid < 0) return pid;
    if (pid == 0) {
        int r = body ? body() : 0;
        flushAllStreams(log_, ml_);
        _exit(r & 0xff);
    }
    refresh_ = new Child(pid);
    refresh_->pidfd = openPidfd(pid);
    state_ = State::Refreshing;
    return pid;
}

// ---------------------------------------------------------------------------------------------
// Reaping and signalling

void Nanny::forget(pid_t pid, int status) {
    if (WIFEXITED(status)) {
        logReport({log_, ml_}, 100, msg::supervisor::ChildExited, "pid {} exited with status {}.",
                  "{}/{}", pid, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        // A serving process that dies of a signal lost what it had in hand: an error.
        logReport({log_, ml_}, 400, msg::supervisor::ChildSignalled,
                  "pid {} exited because of signal {}.", "{}/{}", pid, WTERMSIG(status));
    }
    if (refresh_ && refresh_->pid == pid) {
        delete refresh_;
        refresh_ = nullptr;
        return;
    }
    Child probe(pid);
    if (RWCollectable* c = remove(&probe)) {
        // What the process held in the shared state is freed now that it can hold nothing.
        sharedstate::closeSlot(static_cast<Child*>(c)->slot);
        delete c;
        report(StatusChildReaped, pid);
    }
}

int Nanny::Reap(int block) {
    int options = block ? 0 : WNOHANG;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, options);
        if (pid == 0) return 0;
        if (pid > 0) {
            options = WNOHANG;
            forget(pid, status);
            continue;
        }
        int e = errno;
        if (e == ECHILD) return 0;
        if (e == EINTR) return -EINTR;
        logReport({log_, ml_}, 400, msg::supervisor::WaitFailed, "wait: {}", "{}", strerror(e));
        return -e;
    }
}

int Nanny::SendSignal(int signal, int delay) {
    const bool paced = delay > 0;
    int sent = 0;
    for (RWCollectable* c : *this) {
        auto* child = static_cast<Child*>(c);
        if (paced) {
            if (serversig::SignalSince(&signalsAtFork_)) return -EINTR;
            // A child that has ended needs no turn and no pause.
            if (signalExactly(*child, 0, isChild_) != 0 && errno == ESRCH) continue;
            if (sent > 0 && serversig::Sleep(delay, serversig::SignalSince, &signalsAtFork_) != 0)
                return -EINTR;
        }
        if (signalExactly(*child, signal, isChild_) != 0) {
            int e = errno;
            if (e == ESRCH) continue;  // ended meanwhile: no longer ours to signal
            logReport({log_, ml_}, 400, msg::supervisor::KillFailed, "kill: {}", "{}", strerror(e));
        }
        ++sent;
    }
    return 0;
}

void Nanny::signalRefresh(int sig) {
    if (refresh_) signalExactly(*refresh_, sig, false);
}

// ---------------------------------------------------------------------------------------------
// The supervisor's states

int Nanny::HandleSignal(int signal) {
    switch (signal) {
    case SIGTERM:
        if (log_) log_->level(250) << "Nanny got SIGTERM.  Shutting down gracefully." << std::endl;
        if (IsStopping()) return 0;
        state_ = State::Stopping;
        childrenWanted_ = 0;
        report(StatusNoChildrenWanted, 0);
        SendSignal(SIGTERM, 0);
        signalRefresh(SIGTERM);
        stopDeadline_ = nowMs() + static_cast<int64_t>(stopGrace_) * 1000;
        return 0;
    case SIGHUP:
        if (log_) log_->level(250) << "Nanny got SIGHUP.  Respawning children." << std::endl;
        if (IsStopping()) return 0;
        // Every child is replaced anyway; a refresh under way would only add pauses.
        signalRefresh(SIGTERM);
        ++generation_;
        SendSignal(SIGTERM, 0);
        state_ = State::Reloading;
        return 0;
    case SIGINT:
        if (log_) log_->level(250) << "Nanny got SIGINT.  Shutting down NOW!" << std::endl;
        state_ = State::Killing;
        childrenWanted_ = 0;
        report(StatusNoChildrenWanted, 0);
        SendSignal(SIGKILL, 0);
        signalRefresh(SIGKILL);
        return 1;
    default: return 0;
    }
}

int Nanny::act(int signal) {
    if (IsStopping() && signal != SIGINT) return 0;
    if (signalCallback_) {
        if (int c = signalCallback_(signal)) return c;
    }
    if (signal == SIGHUP && keepChildren_) {
        keepChildren_ = false;
        return 0;
    }
    return HandleSignal(signal);
}

void Nanny::settle() {
    if (state_ == State::Refreshing && !refresh_) state_ = State::Running;
    if (state_ == State::Reloading && !refresh_) {
        for (RWCollectable* c : *this)
            if (static_cast<Child*>(c)->generation < generation_) return;
        state_ = State::Running;
    }
}

void Nanny::escalate() {
    const int left = processesLeft();
    if (log_)
        log_->level(400) << left << (left == 1 ? " process" : " processes") << " still running "
                         << stopGrace_ << " seconds after SIGTERM; sending SIGKILL." << std::endl;
    SendSignal(SIGKILL, 0);
    signalRefresh(SIGKILL);
    state_ = State::Killing;
    killDeadline_ = nowMs() + static_cast<int64_t>(KILL_WAIT) * 1000;
}

void Nanny::spawnMissing() {
    if (IsStopping()) return;
    for (int missing = childrenWanted_ - Children(); missing > 0; --missing) {
        if (nowMs() < nextSpawn_ || PendingSignal()) return;
        int pid = startChild();
        if (pid < 0) {
            logReport({log_, ml_}, 400, msg::supervisor::CannotSpawn,
                      "Can't spawn requested number of children!", "");
            // The shortage is temporary more often than not: try again after a pause instead
            // of giving the children up for good.
            nextSpawn_ = nowMs() + static_cast<int64_t>(spawnDelay_ > 1 ? spawnDelay_ : 1) * 1000;
            return;
        }
        if (spawnDelay_ > 0) nextSpawn_ = nowMs() + static_cast<int64_t>(spawnDelay_) * 1000;
    }
}

int64_t Nanny::nextDeadline() const {
    switch (state_) {
    case State::Stopping: return stopDeadline_;
    case State::Killing: return killDeadline_;
    default: return childrenWanted_ > Children() ? nextSpawn_ : -1;
    }
}

void Nanny::logEnd() {
    logReport({log_, ml_}, 250, msg::supervisor::NothingToRun,
              "Have no child processes and don't want any.  Exiting.", "");
}

int Nanny::Run() {
    reportChildSignal(log_, serversig::CatchChildSignal(), "SIGCHLD handler not installed");
    // Signals reach this process only inside the wait at the end of each turn.
    serversig::Blocker blocked;
    waitMask_ = *blocked.old();
    for (int s : {SIGHUP, SIGTERM, SIGINT, SIGALRM, SIGCHLD}) sigdelset(&waitMask_, s);
    if (!IsStopping()) state_ = State::Running;

    for (;;) {
        // 1. reap
        Reap(0);

        // 2. stop
        if (takeFlag(pendingInt_)) {
            if (int r = act(SIGINT)) return r;
        }
        if (takeFlag(pendingTerm_)) {
            if (int r = act(SIGTERM)) return r;
        }
        if (IsStopping()) {
            if (processesLeft() == 0) {
                logEnd();
                return 0;
            }
            if (state_ == State::Stopping && nowMs() >= stopDeadline_) escalate();
            if (state_ == State::Killing && nowMs() >= killDeadline_) {
                const int left = processesLeft();
                if (log_)
                    log_->level(400)
                        << left << (left == 1 ? " process" : " processes")
                        << " did not end after SIGKILL; exiting without them." << std::endl;
                return 0;
            }
        }

        // 3. reload, 4. refresh, and any other signal the owner wants to see
        if (takeFlag(pendingHup_)) {
            if (int r = act(SIGHUP)) return r;
        }
        if (takeFlag(pendingAlrm_)) {
            if (int r = act(SIGALRM)) return r;
        }
        if (int other = pendingOther_) {
            pendingOther_ = 0;
            if (int r = act(other)) return r;
        }
        settle();

        // 5. spawn
        spawnMissing();
        report(StatusChildrenRunning, Children());

        // 6. wait: for a signal (a child's end included) or the next timer
        if (PendingSignal()) continue;
        const int64_t due = nextDeadline();
        timespec left{};
        if (due >= 0) {
            int64_t ms = due - nowMs();
            if (ms < 0) ms = 0;
            left.tv_sec = static_cast<time_t>(ms / 1000);
            left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        }
        ppoll(nullptr, 0, due >= 0 ? &left : nullptr, &waitMask_);
    }
}
