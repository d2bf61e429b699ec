// The lock that keeps one log line's write, and the undoing of a short one, apart from every
// other process's. Processes forked from one that called shareLogWriteLock() take a
// process-shared robust mutex in memory they all share (no system call unless another holds
// it); any other process (a tool, a test that builds its sinks directly, a second daemon
// writing the same file) takes an exclusive flock on the file instead.
//
// What holds in each case: among the processes of one daemon the mutex alone makes every line
// whole or absent, whatever they write meanwhile; among processes that take the flock the flock
// does. Between the two kinds lines never interleave (each is one O_APPEND write), and a short
// write is taken back under the flock as well, only while the file still ends with it, so a
// flock-taking writer's line is never cut. Against a writer that holds neither (a second daemon
// on the same file, whose processes share a mutex of their own) a line that lands between a
// short write and its undoing may stay behind the fragment or, in the instant between the look
// at the file's end and the cut, be cut with it: each daemon needs a log file of its own.
#ifndef LOGGING_LOGWRITELOCK_H
#define LOGGING_LOGWRITELOCK_H

#include <sys/stat.h>

// Maps the shared locks; called once before the serving processes are forked.
void shareLogWriteLock();
// Drops the mapping (tests); processes forked later take the flock again.
void unshareLogWriteLock();
bool logWriteLockShared();

// Held for one write to the regular file fd (st: its fstat).
class LogWriteGuard {
public:
    LogWriteGuard(int fd, const struct stat& st);
    ~LogWriteGuard() { release(); }
    LogWriteGuard(const LogWriteGuard&) = delete;
    LogWriteGuard& operator=(const LogWriteGuard&) = delete;

    // Whether writes of others are kept out (the mutex or the flock is held).
    bool held() const { return shared_ || flocked_; }
    bool shared() const { return shared_; }
    // The previous holder died holding the lock: the file may end inside its line.
    bool ownerDied() const { return ownerDied_; }
    // Also takes the flock (when only the mutex is held): for undoing a short write, so that
    // writers outside the daemon do not append between the look at the file's end and the cut.
    void alsoFlock();
    void release();

private:
    int fd_;
    void* mutex_ = nullptr;
    bool shared_ = false;
    bool flocked_ = false;
    bool ownerDied_ = false;
};

#endif
