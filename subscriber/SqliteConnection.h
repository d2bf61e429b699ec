// What the daemon sets on a connection to an SQLite database: the write-ahead log, commits
// that reach the disk before they return, and a bounded wait for another process's lock.
#ifndef SUBSCRIBER_SQLITECONNECTION_H
#define SUBSCRIBER_SQLITECONNECTION_H

#include <sql.h>

#include <string>

class logstream;

namespace sqliteconnection {

// How long a statement waits for a lock another connection holds before it fails with
// "database is locked" (the driver's own default is 100 s). Below the usual NAS retransmission
// interval (3 s and more), so a serving process stuck behind a lock is free again before the NAS
// sends the request anew.
constexpr int BUSY_TIMEOUT_MS = 2000;

// The driver's own data-source options, which the daemon leaves in force when they are set.
inline constexpr const char* OPTION_TIMEOUT = "Timeout";
inline constexpr const char* OPTION_JOURNAL = "JournalMode";
inline constexpr const char* OPTION_SYNC = "SyncPragma";

// The connected database is SQLite (by the DBMS name its driver reports).
bool isSqlite(SQLHDBC dbc);

// Puts the database in write-ahead-log mode (kept in the file, so a database made by an older
// set-up switches on its first connection), sets synchronous FULL and bounds the wait for a
// lock at BUSY_TIMEOUT_MS, each unless the data source `service` sets the driver's option for
// it, and logs what is in force. A setting that cannot be made is logged as a warning; false
// only when the connection, made again to bound the lock wait, could not be made at all.
bool configure(SQLHDBC dbc, const char* service, const char* user, const char* password,
               logstream& log);

// The value of a data source's option from odbc.ini, empty when it is not set.
std::string dataSourceOption(const char* service, const char* key);

}  // namespace sqliteconnection

#endif
