// The lock that keeps one log line's write, and the taking back of a cut one, apart from every
// other process's. Processes forked from one that called shareLogWriteLock() take a lock of
// their file's own in the shared state (SharedState.h: robust, no system call unless another
// holds it); any other process (a tool, a test that builds its sinks directly, a second daemon
// writing the same file) takes an exclusive flock on the file instead.
//
// Under the shared lock each write is recorded first (where the file ended, the line's length
// and its first octets). A writer that dies or is killed mid-write leaves that record behind,
// and whichever process writes the same file next takes the fragment back before its own line:
// only while the file still ends with it (its size short of the whole line, and the octets
// from the recorded start those of the line), so another writer's octets after it are kept. A
// write that falls short (a full medium, the file-size limit) is taken back by its writer at
// once, under the flock as well, on the same condition. Each file has a lock of its own (up to
// 64 files; more take turns over the locks with no fragment pending), so a death is repaired
// by a writer of that very file.
//
// A holder that stalls (stopped, in a debugger, preempted for long) is waited for 0.1 s once,
// and not again by any writer while it holds on (a flock held by a writer outside the daemon,
// 0.1 s each time); past that the line is written unheld, as one O_APPEND write, so service
// never stops behind a stalled writer and no line is lost: lines stay whole beside each other,
// but a fragment the stalled holder may leave (should it die mid-write) is not taken back
// while such writes may have landed after it.
//
// Between the two kinds of writer lines never interleave (each is one O_APPEND write), and a
// cut write is taken back under the flock too, so a flock-taking writer's line is never cut.
// Against a writer that holds neither (a second daemon on the same file) a fragment followed
// by its line is kept: each daemon needs a log file of its own.
#ifndef LOGGING_LOGWRITELOCK_H
#define LOGGING_LOGWRITELOCK_H

#include <sys/stat.h>

#include <cstddef>

// Maps the shared locks; called once before the serving processes are forked.
void shareLogWriteLock();
// Drops them (tests); processes forked later take the flock again.
void unshareLogWriteLock();
bool logWriteLockShared();

// Held for one write to the regular file fd (st: its fstat; path: its name, to read back what
// a write left when the descriptor cannot be read, or null).
class LogWriteGuard {
public:
    LogWriteGuard(int fd, const struct stat& st, const char* path = nullptr);
    ~LogWriteGuard() { release(); }
    LogWriteGuard(const LogWriteGuard&) = delete;
    LogWriteGuard& operator=(const LogWriteGuard&) = delete;

    // Whether writes of others are kept out (the shared lock or the flock is held); not after
    // the wait for a stalled holder ran out.
    bool held() const { return slot_ != nullptr || flocked_; }
    bool shared() const { return slot_ != nullptr; }
    // The previous holder died holding the lock and what it left could not be taken back: the
    // file may end inside its line.
    bool ownerDied() const { return ownerDied_; }

    struct Result {
        bool whole = false;     // every octet written
        size_t done = 0;        // octets written
        int error = 0;          // errno of the failing write
        bool takenBack = true;  // nothing of a short write stayed in the file
    };
    // One write of the whole text; a write that falls short is taken back. Unheld (the flock
    // could not be had), one write(2) and no taking back.
    Result write(const char* data, size_t size);
    void release();

private:
    void alsoFlock();
    void recover();
    bool endsWith(long long start, long long end, const char* head, size_t kept) const;

    int fd_;
    const char* path_;
    void* slot_ = nullptr;
    void* bypassed_ = nullptr;  // the file's lock, held by another past the wait
    bool flocked_ = false;
    bool ownerDied_ = false;
};

#endif
