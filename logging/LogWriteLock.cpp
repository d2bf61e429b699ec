#include "LogWriteLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "SharedState.h"
#include "log_util.h"

namespace {

using sharedstate::SharedMutex;

constexpr unsigned FILES = 64;
// How long a writer waits for a file's lock (or flock) held by another process: a stalled
// holder (stopped, preempted, in a debugger) never stops the others' service. Past it the line
// is written unheld, as one O_APPEND write: whole beside every other line, though a fragment
// the holder may leave is then not taken back before it.
constexpr int LOCK_WAIT_MS = 100;
// The octets of a line in flight kept to tell its fragment from another writer's octets.
constexpr size_t KEPT = 4096;

// One file's lock and the record of the write in flight. The file's device and inode change
// only under the lock (a free slot taken, or one with nothing pending given to another file).
struct alignas(64) FileLock {
    SharedMutex lock;
    std::atomic<uint64_t> device;
    std::atomic<uint64_t> inode;
    // Writes made past the wait, unheld: counted up before and after each (odd while one is
    // in flight). Where one landed is not known, so a record made before it is not trusted.
    std::atomic<uint64_t> bypassed;
    // How often the lock was taken, and that count + 1 once a writer waited out its holder.
    std::atomic<uint64_t> taken;
    std::atomic<uint64_t> stalled;
    uint64_t seen;     // bypassed when the write in flight was recorded
    uint64_t endSeen;  // bypassed when end was known
    int64_t start;     // where the file ended before the write in flight; -1: none
    int64_t end;       // where the file ended after the last write under the lock; -1: unknown
    uint64_t length;
    uint64_t kept;
    char head[KEPT];
};

FileLock* files = nullptr;

unsigned firstSlot(uint64_t device, uint64_t inode) {
    uint64_t h = (device * 0x9e3779b97f4a7c15ULL) ^ inode;
    h *= 0xff51afd7ed558ccdULL;
    return unsigned(h >> 32) % FILES;
}

bool isFile(const FileLock& f, uint64_t device, uint64_t inode) {
    return f.device.load(std::memory_order_relaxed) == device &&
           f.inode.load(std::memory_order_relaxed) == inode;
}

// The file's lock, held; null when none can be had (then the flock).
// timedOut: the file's lock (the returned one) was held past the wait; it is not held.
FileLock* lockFile(const struct stat& st, bool& ownerDied, bool& timedOut) {
    const auto device = uint64_t(st.st_dev), inode = uint64_t(st.st_ino);
    const unsigned first = firstSlot(device, inode);
    const int64_t until = sharedstate::nowMs() + LOCK_WAIT_MS;
    auto take = [&ownerDied, &timedOut, until](FileLock& f) {
        // A holder someone already waited out is not waited for again while it holds on.
        const uint64_t taken = f.taken.load(std::memory_order_acquire);
        const bool stalled = f.stalled.load(std::memory_order_acquire) == taken + 1;
        const SharedMutex::Got got =
            f.lock.lock(stalled ? 0 : int(std::max<int64_t>(0, until - sharedstate::nowMs())));
        if (got == SharedMutex::Got::TimedOut) {
            timedOut = true;
            f.stalled.store(taken + 1, std::memory_order_release);
        }
        if (got == SharedMutex::Got::TimedOut || got == SharedMutex::Got::Failed) return false;
        f.taken.fetch_add(1, std::memory_order_acq_rel);
        ownerDied = got == SharedMutex::Got::Recovered;
        return true;
    };
    // Slots are never emptied: a file's slot lies before the first free one.
    for (unsigned i = 0; i < FILES; ++i) {
        FileLock& f = files[(first + i) % FILES];
        const bool mine = isFile(f, device, inode);
        const bool free = isFile(f, 0, 0);
        if (!mine && !free) continue;
        if (!take(f)) return timedOut && mine ? &f : nullptr;
        if (isFile(f, 0, 0)) {
            f.start = -1;
            f.end = -1;
            f.device.store(device, std::memory_order_relaxed);
            f.inode.store(inode, std::memory_order_relaxed);
        }
        if (isFile(f, device, inode)) return &f;
        f.lock.unlock();  // taken by another file meanwhile
    }
    // Every slot has a file: one with nothing pending is given to this one.
    for (unsigned i = 0; i < FILES; ++i) {
        FileLock& f = files[(first + i) % FILES];
        if (!take(f)) {
            timedOut = false;  // another file's lock: this one may take the flock
            continue;
        }
        if (isFile(f, device, inode)) return &f;
        if (f.start < 0 && !ownerDied) {
            f.end = -1;
            f.device.store(device, std::memory_order_relaxed);
            f.inode.store(inode, std::memory_order_relaxed);
            return &f;
        }
        f.lock.unlock();
    }
    return nullptr;
}

}  // namespace

void shareLogWriteLock() {
    if (files) return;
    sharedstate::share();
    if (!sharedstate::shared()) return;  // the flock then, as without a daemon
    auto* table = static_cast<FileLock*>(sharedstate::part(sizeof(FileLock) * FILES));
    if (!table) return;
    for (unsigned i = 0; i < FILES; ++i) {
        if (!table[i].lock.init()) return;
        table[i].start = -1;
        table[i].end = -1;
    }
    files = table;
}

void unshareLogWriteLock() { files = nullptr; }

bool logWriteLockShared() { return files != nullptr; }

LogWriteGuard::LogWriteGuard(const int fd, const struct stat& st, const char* path)
    : fd_(fd), path_(path) {
    if (files) {
        bool died = false, timedOut = false;
        FileLock* f = lockFile(st, died, timedOut);
        if (f && timedOut) {
            bypassed_ = f;  // held by a stalled process: written unheld
            return;
        }
        if (f) {
            slot_ = f;
            if (f->start >= 0)
                recover();
            else
                ownerDied_ = died;  // died holding it outside a write: ended, not cut
            return;
        }
        // Unusable: the flock below.
    }
    alsoFlock();
}

// Whether the file ends at end with the octets of the recorded line from start on (as far as
// they were kept).
bool LogWriteGuard::endsWith(long long start, long long end, const char* head, size_t kept) const {
    const size_t span = std::min(size_t(end - start), kept);
    char text[KEPT];
    int in = fd_;
    bool opened = false;
    ssize_t n = ::pread(in, text, span, start);
    if (n < 0 && path_) {
        // A write-only descriptor: through the name, if that is still the same file.
        in = ::open(path_, O_RDONLY | O_CLOEXEC);
        struct stat mine {
        }, named{};
        if (in >= 0) {
            opened = true;
            if (::fstat(fd_, &mine) == 0 && ::fstat(in, &named) == 0 &&
                mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
                n = ::pread(in, text, span, start);
        }
    }
    if (opened) ::close(in);
    return n == ssize_t(span) && std::memcmp(text, head, span) == 0;
}

// The last holder of this file's lock died mid-write: its fragment is taken back while the
// file still ends with it.
void LogWriteGuard::recover() {
    auto* f = static_cast<FileLock*>(slot_);
    alsoFlock();
    struct stat now {};
    const long long start = f->start, end = start + (long long)f->length;
    bool cut = false;
    // Only while no write past the wait can have landed since the record, and writers outside
    // the daemon are kept out.
    const uint64_t bypassed = f->bypassed.load(std::memory_order_acquire);
    if (::fstat(fd_, &now) == 0 && now.st_size > start && now.st_size < end) {
        cut = flocked_ && bypassed == f->seen && (bypassed & 1) == 0 &&
              endsWith(start, now.st_size, f->head, size_t(f->kept)) &&
              ::ftruncate(fd_, off_t(start)) == 0;
        ownerDied_ = !cut;
    }
    f->start = -1;
    f->end = -1;
}

LogWriteGuard::Result LogWriteGuard::write(const char* data, const size_t size) {
    Result r;
    auto* f = static_cast<FileLock*>(slot_);
    if (f) {
        // Where the file ends: known from the last write under the lock (a writer outside it
        // may have appended since; the octets are compared before anything is cut).
        struct stat st {};
        f->seen = f->bypassed.load(std::memory_order_acquire);
        if ((f->seen & 1) || f->seen != f->endSeen) f->end = -1;
        if (f->end < 0) f->end = ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
        f->endSeen = f->seen;
        f->start = f->end;
        f->length = size;
        f->kept = std::min(size, KEPT);
        std::memcpy(f->head, data, size_t(f->kept));
        sharedstate::step(sharedstate::Step::LineStarted);
    }
    auto* past = static_cast<FileLock*>(bypassed_);
    if (past) past->bypassed.fetch_add(1, std::memory_order_acq_rel);
    if (held()) {
        r.whole = writeAll(fd_, data, size, r.done);
        if (!r.whole) r.error = errno;
    } else {
        ssize_t n;
        do n = ::write(fd_, data, size);
        while (n < 0 && errno == EINTR);
        if (n < 0) r.error = errno;
        r.done = n > 0 ? size_t(n) : 0;
        r.whole = r.done == size;
    }
    if (past) past->bypassed.fetch_add(1, std::memory_order_acq_rel);
    if (f) sharedstate::step(sharedstate::Step::LineWritten);
    if (!r.whole && r.done > 0) {
        r.takenBack = false;
        if (held()) {
            // Writers outside the daemon take the flock, not the shared lock: it is taken too
            // while the file is looked at and cut (a rare path).
            alsoFlock();
            // With O_APPEND the descriptor's offset is where this write ended.
            const off_t end = ::lseek(fd_, 0, SEEK_CUR);
            struct stat after {};
            r.takenBack = flocked_ && end >= off_t(r.done) && ::fstat(fd_, &after) == 0 &&
                          after.st_size == end && ::ftruncate(fd_, end - off_t(r.done)) == 0;
        }
    }
    if (f) {
        // A write past the wait meanwhile moved the end by an unknown length.
        const bool alone = f->bypassed.load(std::memory_order_acquire) == f->seen &&
                           (f->seen & 1) == 0;
        f->end = r.whole && alone && f->start >= 0 ? f->start + int64_t(r.done) : -1;
        f->start = -1;
    }
    return r;
}

// Waited for as long as the shared lock: flock has no timeout, so it is tried again every
// millisecond after a few tries without sleeping (the lock is held for one write).
void LogWriteGuard::alsoFlock() {
    if (flocked_) return;
    const int64_t until = sharedstate::nowMs() + LOCK_WAIT_MS;
    for (int i = 0;; ++i) {
        flocked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
        if (flocked_ || (errno != EWOULDBLOCK && errno != EINTR)) return;
        if (i >= 64) {
            if (sharedstate::nowMs() >= until) return;
            const timespec pause{0, 1000000L};
            ::nanosleep(&pause, nullptr);
        }
    }
}

void LogWriteGuard::release() {
    if (flocked_) ::flock(fd_, LOCK_UN);
    flocked_ = false;
    if (slot_) static_cast<FileLock*>(slot_)->lock.unlock();
    slot_ = nullptr;
}
