#include "DurableCommits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "SharedState.h"

namespace durablecommits {

void (*reportFailure)(const char*, int) = nullptr;
void (*testHook)() = nullptr;

namespace {

// A sync takes milliseconds; a leader that holds the lock far longer is stalled.
constexpr int LEADER_WAIT_MS = 1000;

struct Region {
    std::atomic<uint64_t> handedOut;  // the last ticket taken
    std::atomic<uint64_t> synced;     // every ticket up to this one is on the disk
    // The log file whose directory entry is known synced.
    std::atomic<uint64_t> logDevice;
    std::atomic<uint64_t> logInode;
    sharedstate::SharedMutex leader;
};

Region ownRegion;  // a process that shares none
Region* region = nullptr;
bool active = false;
bool committed = false;
std::string databaseFile;
std::string logFile;
std::string directory;

Region& counters() {
    if (!region) {
        ownRegion.leader.init();
        region = &ownRegion;
    }
    return *region;
}

// A failure is said once the leader's lock is let go: a log line takes its file's lock, and a
// process holds one shared lock at a time.
std::string failedPath;
int failedError = 0;

void report(const char* what, int error) {
    if (failedPath.empty()) {
        failedPath = what;
        failedError = error;
    }
}

void sayFailure() {
    if (failedPath.empty()) return;
    if (reportFailure) reportFailure(failedPath.c_str(), failedError);
    failedPath.clear();
}

int openForSync(const std::string& path) {
    int fd = -1;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool syncFile(int fd, const std::string& path, bool dataOnly) {
    int r = 0;
    do {
        r = dataOnly ? fdatasync(fd) : fsync(fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0) report(path.c_str(), errno);
    return r == 0;
}

// The log as it is now (so a log made anew since a former sync is the one synced).
bool syncLog(Region& r) {
    int fd = openForSync(logFile);
    if (fd < 0 && errno == ENOENT) {
        // No log: its commits went into the database file, which the checkpoint synced; a
        // sync of the file costs little and leaves no doubt.
        fd = openForSync(databaseFile);
        if (fd < 0) {
            report(databaseFile.c_str(), errno);
            return false;
        }
        const bool ok = syncFile(fd, databaseFile, true);
        close(fd);
        return ok;
    }
    if (fd < 0) {
        report(logFile.c_str(), errno);
        return false;
    }
    bool ok = syncFile(fd, logFile, true);
    struct stat st {};
    if (ok && fstat(fd, &st) == 0 &&
        (r.logDevice.load(std::memory_order_relaxed) != uint64_t(st.st_dev) ||
         r.logInode.load(std::memory_order_relaxed) != uint64_t(st.st_ino))) {
        // A new log: its name must survive a power loss too.
        const int dir = openForSync(directory);
        ok = dir >= 0 && syncFile(dir, directory, false);
        if (dir < 0) report(directory.c_str(), errno);
        if (dir >= 0) close(dir);
        if (ok) {
            r.logDevice.store(uint64_t(st.st_dev), std::memory_order_relaxed);
            r.logInode.store(uint64_t(st.st_ino), std::memory_order_relaxed);
        }
    }
    close(fd);
    return ok;
}

void raiseSynced(Region& r, uint64_t to) {
    uint64_t seen = r.synced.load(std::memory_order_acquire);
    while (seen < to && !r.synced.compare_exchange_weak(seen, to, std::memory_order_acq_rel)) {
    }
}

}  // namespace

void share() {
    sharedstate::share();
    if (region && region != &ownRegion) return;
    if (!sharedstate::shared()) return;
    auto* r = static_cast<Region*>(sharedstate::part(sizeof(Region)));
    if (!r || !r->leader.init()) return;
    region = r;
}

void use(const std::string& databasePath) {
    databaseFile = databasePath;
    logFile = databasePath + "-wal";
    const auto slash = databasePath.rfind('/');
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : databasePath.substr(0, slash);
    counters();
    active = true;
}

void drop() {
    active = false;
    committed = false;
}

bool inUse() { return active; }

void noteCommit() { committed = active; }

void forgetCommits() { committed = false; }

uint64_t ticket(bool always) {
    if (!active || (!committed && !always)) return 0;
    committed = false;
    // Taken after the commit (or read) it covers: a leader that reads the count later
    // started its sync after that commit ended.
    return counters().handedOut.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool synced(uint64_t ticket) {
    return ticket == 0 || counters().synced.load(std::memory_order_acquire) >= ticket;
}

bool sync(uint64_t ticket) {
    if (synced(ticket)) return true;
    Region& r = counters();
    using Got = sharedstate::SharedMutex::Got;
    const Got got = r.leader.lock(LEADER_WAIT_MS);
    if (got == Got::Failed || got == Got::TimedOut) {
        // A leader stalled (stopped, its disk hung) or no lock to share: this process syncs
        // alone.
        const uint64_t target = r.handedOut.load(std::memory_order_acquire);
        if (testHook) testHook();
        const bool ok = syncLog(r);
        if (ok) raiseSynced(r, target);
        sayFailure();
        return ok;
    }
    // A leader that died mid-sync (Recovered) raised nothing: the sync is made again.
    bool ok = true;
    if (!synced(ticket)) {
        const uint64_t target = r.handedOut.load(std::memory_order_acquire);
        if (testHook) testHook();
        ok = syncLog(r);
        if (ok) raiseSynced(r, target);
    }
    r.leader.unlock();
    sayFailure();
    return ok;
}

}  // namespace durablecommits
