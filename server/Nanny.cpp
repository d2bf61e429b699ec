#include "Nanny.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "MessageLogger.h"
#include "SignalWait.h"
#include "logstream.h"

bool Child::isEqual(const RWCollectable* other) const {
    auto* c = dynamic_cast<const Child*>(other);
    return c && c->pid == pid;
}

namespace {
bool signalPending(const void* nanny) {
    return static_cast<const Nanny*>(nanny)->PendingSignal() != 0;
}
}  // namespace

Nanny::Nanny() = default;

Nanny::Nanny(logstream* log) : log_(log) {}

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

void Nanny::flushStreams() {
    // Buffered text would otherwise be written once by each process.
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    fflush(nullptr);
    if (log_) log_->flush();
    if (ml_) ml_->flush();
}

int Nanny::Fork() {
    flushStreams();
    serversig::CatchChildSignal();
    pid_t pid = fork();
    if (pid < 0) return -errno;
    if (pid == 0) {
        isChild_ = 1;
        ClearPendingSignals();
        serversig::DefaultChildSignal();
        return 0;
    }
    insert(new Child(pid));
    report(StatusChildForked, pid);
    return pid;
}

int Nanny::Spawn(int n) {
    for (int i = 0; i < n; ++i) {
        int pid = Fork();
        if (pid == 0) {
            int r = childFunction_ ? childFunction_() : 0;
            if (r != 0) {
                // A signal cuts the pause short, as it would interrupt sleep().
                unsigned long seen = serversig::SignalCount();
                serversig::Sleep(errorDelay_, serversig::SignalSince, &seen);
            }
            flushStreams();
            _exit(r & 0xff);
        }
        if (pid < 0) return pid;
        if (spawnDelay_ > 0 && serversig::Sleep(spawnDelay_, signalPending, this) != 0)
            return -EINTR;
        if (PendingSignal()) return -EINTR;
    }
    return 0;
}

int Nanny::Watch() {
    for (;;) {
        int missing = childrenWanted_ - Children();
        if (missing > 0) {
            int r = Spawn(missing);
            if (r == -EINTR) return -EINTR;
            if (r != 0) {
                if (log_) log_->level(400) << "Can't spawn requested number of children!" << std::endl;
                if (ml_)
                    *ml_ << ml_->getLogMessage(6, 1, "Can't spawn requested number of children!")
                         << std::endl;
                // The shortage is temporary more often than not: try again after a pause
                // instead of giving the children up for good.
                int pause = spawnDelay_ > 1 ? spawnDelay_ : 1;
                if (serversig::Sleep(pause, signalPending, this) != 0) return -EINTR;
                Reap(0);
                continue;
            }
        }
        report(StatusChildrenRunning, Children());
        Reap(1);
        if (PendingSignal()) return -EINTR;
        if (childrenWanted_ > 0) continue;
        if (Children() < 1) {
            if (log_)
                log_->level(250) << "Have no child processes and don't want any.  Exiting."
                                 << std::endl;
            if (ml_)
                *ml_ << ml_->getLogMessage(6, 2, "Have no processes and don't want any.  Exiting.")
                     << std::endl;
            return 0;
        }
    }
}

int Nanny::Reap(int block) {
    if (block) serversig::CatchChildSignal();
    serversig::Blocker blocked;
    bool reaped = false;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            reaped = true;
            if (WIFEXITED(status)) {
                if (log_)
                    log_->level(100) << "pid " << pid << " exited with status "
                                     << WEXITSTATUS(status) << "." << std::endl;
                if (ml_)
                    *ml_ << ml_->getLogMessage(6, 4, "Process exited.(pid/status):") << pid << "/"
                         << WEXITSTATUS(status) << std::endl;
            } else if (WIFSIGNALED(status)) {
                if (log_)
                    log_->level(100) << "pid " << pid << " exited because of signal "
                                     << WTERMSIG(status) << "." << std::endl;
                if (ml_)
                    *ml_ << ml_->getLogMessage(6, 5,
                                               "Process exited because of signal.(pid/status):")
                         << pid << "/" << WTERMSIG(status) << std::endl;
            }
            Child probe(pid);
            if (RWCollectable* c = remove(&probe)) {
                delete c;
                report(StatusChildReaped, pid);
            }
            continue;
        }
        if (pid == 0) {
            if (!block || reaped) return 0;
            if (PendingSignal()) return -EINTR;
            sigsuspend(blocked.old());   // a child's end or a signal wakes it
            continue;
        }
        int e = errno;
        if (e == ECHILD) return 0;
        if (e == EINTR) return -EINTR;
        if (log_) log_->level(400) << "wait: " << strerror(e) << std::endl;
        if (ml_) *ml_ << ml_->getLogMessage(6, 3, "wait: ") << strerror(e) << std::endl;
        return -e;
    }
}

int Nanny::SendSignal(int signal, int delay) {
    for (RWCollectable* c : *this) {
        auto* child = static_cast<Child*>(c);
        if (kill(static_cast<pid_t>(child->pid), signal) != 0) {
            int e = errno;
            if (log_) log_->level(400) << "kill: " << strerror(e) << std::endl;
            if (ml_) *ml_ << ml_->getLogMessage(6, 6, "killed:") << strerror(e) << std::endl;
        }
        if (delay != 0) serversig::Sleep(delay, nullptr, nullptr);
    }
    return 0;
}

int Nanny::HandleSignal(int signal) {
    switch (signal) {
    case SIGTERM:
        if (log_)
            log_->level(250) << "Nanny got SIGTERM.  Shutting down gracefully." << std::endl;
        stopping_ = 1;
        childrenWanted_ = 0;
        report(StatusNoChildrenWanted, 0);
        SendSignal(SIGTERM, 0);
        return 0;
    case SIGHUP:
        if (log_) log_->level(250) << "Nanny got SIGHUP.  Respawning children." << std::endl;
        SendSignal(SIGTERM, 0);
        return 0;
    case SIGINT:
        if (log_) log_->level(250) << "Nanny got SIGINT.  Shutting down NOW!" << std::endl;
        stopping_ = 1;
        childrenWanted_ = 0;
        report(StatusNoChildrenWanted, 0);
        SendSignal(SIGKILL, 0);
        return 1;
    default:
        return 0;
    }
}

int Nanny::Run() {
    for (;;) {
        int r = Watch();
        if (r != -EINTR) return r;
        while (int signal = TakePendingSignal()) {
            if (stopping_ && (signal == SIGHUP || signal == SIGALRM)) continue;
            if (signalCallback_) {
                int c = signalCallback_(signal);
                if (c != 0) return c;
            }
            r = HandleSignal(signal);
            if (r != 0) return r;
        }
    }
}
