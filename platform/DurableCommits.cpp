#include "DurableCommits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "SharedState.h"

namespace durablecommits {

void (*reportFailure)(const char*, int) = nullptr;
void (*reportStall)(long, int) = nullptr;
void (*testHook)() = nullptr;

namespace {

// How long a waiter waits for the process holding the syncing lock before it takes that process
// for stalled. An fdatasync queues behind what the disk has to do already and, on a journalling
// file system, waits for the journal commit that carries it, which writes out the data dirtied
// before it: milliseconds on an idle disk, but hundreds on a busy rotating disk and beyond a
// second in the worst cases (a burst of writes by another program, a throttled volume). The
// wait starts anew whenever the lock changes hands (a new leader covers the waiter), so only
// one sync has to fit in it; and giving up on a live leader costs no promise, only syncs of
// their own. It is the lock wait the store allows a writer, so no request waits longer here
// than it may wait for SQLite's write lock.
constexpr int LEADER_WAIT_MS = 2000;
// How often a waiter looks whether another process gave up on the leader meanwhile, or covered
// its ticket: the leader's unlock wakes it at once.
constexpr int LOOK_MS = 20;

struct Region {
    std::atomic<uint64_t> handedOut;  // the last ticket taken
    std::atomic<uint64_t> synced;     // every ticket up to this one is on the disk
    // The log file whose directory entry is known synced.
    std::atomic<uint64_t> logDevice;
    std::atomic<uint64_t> logInode;
    // How often the lock was taken (a lead), who holds it, and that count + 1 once a waiter
    // gave up on the lead: from then on no one waits for it until the lock changes hands.
    std::atomic<uint64_t> leads;
    std::atomic<int64_t> leaderPid;
    std::atomic<uint64_t> stalled;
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
    // A new lead covers every ticket handed out before it: one sync of a leader is waited for.
    uint64_t lead = r.leads.load(std::memory_order_acquire);
    int64_t since = sharedstate::nowMs();
    Got got = Got::TimedOut;
    for (;;) {
        const bool stalled = r.stalled.load(std::memory_order_acquire) == lead + 1;
        const int64_t left = LEADER_WAIT_MS - (sharedstate::nowMs() - since);
        got = r.leader.lock(stalled ? 0 : int(std::clamp<int64_t>(left, 0, LOOK_MS)));
        if (got != Got::TimedOut || stalled) break;
        if (synced(ticket)) return true;  // by one that syncs alone
        const uint64_t now = r.leads.load(std::memory_order_acquire);
        if (now != lead) {
            lead = now;
            since = sharedstate::nowMs();
            continue;
        }
        if (left > LOOK_MS) continue;
        // The same lead all along: the first to give up on it says so, once.
        uint64_t seen = r.stalled.load(std::memory_order_acquire);
        bool first = false;
        while (
            seen < lead + 1 &&
            !(first = r.stalled.compare_exchange_weak(seen, lead + 1, std::memory_order_acq_rel))) {
        }
        if (first && reportStall)
            reportStall(long(r.leaderPid.load(std::memory_order_relaxed)), LEADER_WAIT_MS);
        break;
    }
    if (got == Got::Failed || got == Got::TimedOut) {
        // A leader stalled (stopped, its disk hung) or no lock to share: this process syncs
        // alone, for what was handed out before its sync started, while others may too.
        const uint64_t target = r.handedOut.load(std::memory_order_acquire);
        if (testHook) testHook();
        const bool ok = syncLog(r);
        if (ok) raiseSynced(r, target);
        sayFailure();
        return ok;
    }
    r.leads.fetch_add(1, std::memory_order_acq_rel);
    r.leaderPid.store(int64_t(getpid()), std::memory_order_relaxed);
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
