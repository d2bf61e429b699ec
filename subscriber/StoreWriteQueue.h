// The turns of the serving processes' write units on an SQLite database. SQLite has one write
// lock per database, and a connection that finds it held polls for it (the driver sleeps 10 ms
// between tries), so under load most of a waiting process's time went to sleeps while the lock
// stood free. The processes forked from one that called shareStoreWriteQueue() queue on a
// process-shared robust mutex instead (SharedState.h), and the holder hands over as soon as it
// commits. The database's own lock still decides: the turn only orders the daemon's processes,
// and a process outside the daemon (a tool, another daemon) meets them at SQLite's lock.
//
// A holder that dies leaves the turn to the next (the mutex is robust, and SQLite rolled its
// transaction back with its locks). A holder that stalls (a user exit inside its unit) is
// waited for as long as SQLite's lock would be, after which the waiting write fails as it
// would have at the lock.
#ifndef SUBSCRIBER_STOREWRITEQUEUE_H
#define SUBSCRIBER_STOREWRITEQUEUE_H

namespace storewritequeue {

// Maps the queue; called once before the serving processes are forked. Without it a process
// takes no turn.
void share();

enum class Turn { Taken, TimedOut, NotQueued };
// Waits at most waitMs (< 0: as long as it takes) for the turn.
Turn take(int waitMs);
// Gives the turn to the next; only after take() gave Taken.
void end();

}  // namespace storewritequeue

#endif
