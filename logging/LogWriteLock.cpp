#include "LogWriteLock.h"

#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

namespace {

// One mutex per slot; a file's slot is chosen by its device and inode. Two files that meet in
// a slot only take turns, which costs little: a line's write is short.
constexpr unsigned SLOTS = 16;

struct alignas(64) Slot {
    pthread_mutex_t mutex;
};

Slot* slots = nullptr;

unsigned slotOf(const struct stat& st) {
    uint64_t h = (uint64_t(st.st_dev) * 0x9e3779b97f4a7c15ULL) ^ uint64_t(st.st_ino);
    h *= 0xff51afd7ed558ccdULL;
    return unsigned(h >> 32) % SLOTS;
}

}  // namespace

void shareLogWriteLock() {
    if (slots) return;
    void* memory = mmap(nullptr, sizeof(Slot) * SLOTS, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;  // the flock then, as without a daemon
    Slot* table = static_cast<Slot*>(memory);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0;
    for (unsigned i = 0; ok && i < SLOTS; ++i) ok = pthread_mutex_init(&table[i].mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok) {
        munmap(memory, sizeof(Slot) * SLOTS);
        return;
    }
    slots = table;
}

void unshareLogWriteLock() {
    if (!slots) return;
    munmap(slots, sizeof(Slot) * SLOTS);
    slots = nullptr;
}

bool logWriteLockShared() { return slots != nullptr; }

LogWriteGuard::LogWriteGuard(const int fd, const struct stat& st) : fd_(fd) {
    if (slots) {
        auto* m = &slots[slotOf(st)].mutex;
        int rc = pthread_mutex_lock(m);
        if (rc == EOWNERDEAD) {
            // Its holder died: the mutex is made usable again and the write goes on.
            ownerDied_ = true;
            rc = pthread_mutex_consistent(m) == 0 ? 0 : EOWNERDEAD;
            if (rc != 0) pthread_mutex_unlock(m);
        }
        if (rc == 0) {
            mutex_ = m;
            shared_ = true;
            return;
        }
        // Unusable (not recoverable): the flock below.
    }
    // A few tries without sleeping come before the waiting call: the lock is held for one write.
    for (int i = 0; i < 64 && !flocked_; ++i) {
        flocked_ = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!flocked_ && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    if (!flocked_) flocked_ = ::flock(fd, LOCK_EX) == 0;
}

void LogWriteGuard::alsoFlock() {
    if (flocked_) return;
    int rc;
    do rc = ::flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    flocked_ = rc == 0;
}

void LogWriteGuard::release() {
    if (flocked_) ::flock(fd_, LOCK_UN);
    flocked_ = false;
    if (mutex_) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex_));
    mutex_ = nullptr;
    shared_ = false;
}
