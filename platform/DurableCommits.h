// Commits made durable by one sync shared among the serving processes. SQLite in write-ahead-log
// mode with synchronous=NORMAL commits into the log file without waiting for the disk (so its
// write lock is held for no sync); an answer that promises such a commit is sent only once a
// sync of the log that started after the commit has ended. The processes count their commits in
// the shared area (SharedState.h): each takes a ticket after its commits, and one of them (the
// leader, holding a robust SharedMutex) syncs the log for every ticket handed out before it
// started, while the others wait for it or lead the next sync. A leader that dies mid-sync
// leaves the lock to the next taker, who syncs again; a waiter that gets the lock and finds its
// ticket covered leaves without a sync. A leader that stalls (stopped, in a debugger, its disk
// hung) is waited for 2 s once, not by every sync: the first waiter to give up on it marks that
// lead stalled and says so, and from then on, until the lock changes hands, each process syncs
// the log itself without waiting, for what was handed out before its own sync started.
//
// The sync is fdatasync of the -wal file (any descriptor of it will do), and of the directory
// once per new log file, since SQLite in this mode syncs neither before its first checkpoint.
// Without a -wal file the database file is synced instead: a log is removed only after its
// commits were checkpointed into the database.
#ifndef PLATFORM_DURABLE_COMMITS_H
#define PLATFORM_DURABLE_COMMITS_H

#include <cstdint>
#include <string>

namespace durablecommits {

// Puts the counters into the shared area; called before the serving processes are forked.
// Without it each process syncs for itself.
void share();

// This process's store commits without a sync: databasePath's log is synced before answers.
void use(const std::string& databasePath);
// The store syncs its own commits (or promises nothing): no ticket is needed.
void drop();
bool inUse();

// A commit (or a write committed by itself) of this process.
void noteCommit();
// A new request: what was committed before it is no part of its answer's promise.
void forgetCommits();
// A ticket covering what this process committed so far, to be synced before the answer that
// promises it: 0 when nothing needs a sync (not in use, or no commit since the last ticket
// unless always). A process that read a commit another one made (a request recorded already)
// asks with always: the sync then starts after its read.
uint64_t ticket(bool always);
// Whether a sync covering ticket has ended.
bool synced(uint64_t ticket);
// Leads or waits for a sync covering ticket; false when the sync failed (said in the log
// through the reporter set below), so that what it covers is not known to be on the disk.
bool sync(uint64_t ticket);

// Where a failed sync is said (the daemon's log); null: nowhere.
extern void (*reportFailure)(const char* what, int error);
// Where a leader given up on is said, once per stalled lead (no lock held); null: nowhere.
extern void (*reportStall)(long pid, int waitedMs);
// Called by the leader just before it syncs (tests only; null in the daemon).
extern void (*testHook)();

}  // namespace durablecommits

#endif
