// The storage's life cycle: choosing the back end, connecting and preparing the statements
// kept for the connection's life, dropping the connection.
#include "RadiusStorage.h"

#include <db.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ApplicationResource.h"
#include "DurableCommits.h"
#include "SharedState.h"
#include "SqliteConnection.h"
#include "StorageMessages.h"
#include "StorageSettings.h"
#include "StorageSql.h"
#include "StoreWriteQueue.h"
#include "StoredText.h"
#include "logstream.h"
#include "ospa.h"

using namespace storagesql;

void* RadiusStorage::context = nullptr;
void (*RadiusStorage::onBatchEnd)(bool) = nullptr;

RadiusStorage::RadiusStorage() : columns(std::make_unique<ResultColumns>()) {}

RadiusStorage::~RadiusStorage() {
    closeUsersFile();
    FreeHandles();
    env.release();
}

void RadiusStorage::logLine(unsigned level, std::string_view text) {
    if (log) log->level(level) << text << std::endl;
}

int RadiusStorage::Initialize(ApplicationResource& resources_, logstream& log_) {
    resources = &resources_;
    log = &log_;
    logLine(LEVEL_INFO, "In RadiusStorage::Initialize");
    // A connection still open (a caller that did not free it first) is dropped, not leaked.
    FreeHandles();
    closeUsersFile();
    connected = 0;

    const RWCString database = settingText(*resources, subscriber_keys::DATABASE);
    if (usesUsersFile(*resources)) {
        RWCString file = settingText(*resources, subscriber_keys::USERS_DB_FILE);
        DB* db = nullptr;
        int rc = db_create(&db, nullptr, 0);
        if (rc == 0) {
            // Without an environment the library's cache is 256 KB, and every lookup beyond it
            // reads its pages from the file again. The file is only read, so a cache that
            // holds all of it costs at most the file's size (it fills as pages are read).
            struct stat st {};
            if (!file.empty() && stat(file.c_str(), &st) == 0 && st.st_size > 0) {
                constexpr off_t MAX_CACHE = off_t(256) << 20;
                off_t bytes = std::min(st.st_size + st.st_size / 4, MAX_CACHE);
                if (bytes > off_t(256) << 10) db->set_cachesize(db, 0, u_int32_t(bytes), 1);
            }
            rc = file.empty()
                     ? ENOENT
                     : db->open(db, nullptr, file.c_str(), nullptr, DB_UNKNOWN, DB_RDONLY, 0);
            if (rc != 0) db->close(db, 0);
        }
        if (rc != 0) {
            logReport(log, LEVEL_ERROR, msg::storage::UsersFileNotOpened,
                      "Failed to open DB file: {} {}", "", file, db_strerror(rc));
            return 0;
        }
        usersDb = db;
    } else if (database.equals("oracle", RWCString::ignoreCase)) {
        logReport(log, LEVEL_ERROR, msg::storage::NoOracle,
                  "Program not compiled with Oracle Support", "");
        return 0;
    } else if (database.equals("sqv", RWCString::ignoreCase)) {
        if (InitializeSQV() == 0) {
            // A refused connection was said in its own words.
            if (refused) return 0;
            logReport(log, LEVEL_ERROR, msg::storage::SqvNotInitialized, "Failed to Initialize SQV",
                      "");
            return 0;
        }
    } else {
        // No store: made once per process, kept for the process's life.
        if (context == nullptr) Ospa_getDefaultContext(&context);
        return 1;
    }
    connected = 1;
    return 1;
}

namespace {
// Drivers link the ODBC installer library and the driver manager does not, so a disconnect
// that unloads the driver unloads the installer too, losing the settings it cached for the
// connection (about 2 KB a reconnect) and reading odbc.ini again on the next connect. Keeping
// it loaded for the process's life avoids both.
void keepOdbcInstallerLoaded() {
    static const bool once = [] {
        dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
        return true;
    }();
    (void)once;
}
}  // namespace

int RadiusStorage::InitializeSQV() {
    RWCString user = settingText(*resources, subscriber_keys::DB_USERNAME);
    RWCString password = settingText(*resources, subscriber_keys::DB_PASSWORD);
    RWCString service = settingText(*resources, subscriber_keys::DB_SERVICE);

    if (!env) {
        keepOdbcInstallerLoaded();
        SQLRETURN rc = env.allocate(SQL_NULL_HANDLE);
        // The ODBC version must be known before a connection handle is allocated.
        if (rc == SQL_SUCCESS)
            rc = SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION,
                               reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        if (rc != SQL_SUCCESS) {
            env.release();
            logReport(log, LEVEL_ERROR, msg::storage::EnvNotAllocated,
                      "Failed to allocate env handle ", "");
            return 0;
        }
    }
    if (dbc.allocate(env.get()) != SQL_SUCCESS) {
        logReport(log, LEVEL_ERROR, msg::storage::DbcNotAllocated, "Failed to allocate dbc handle ",
                  "");
        return 0;
    }
    SQLRETURN rc = SQLConnect(dbc.get(), sqlText(service.c_str()), SQL_NTS, sqlText(user.c_str()),
                              SQL_NTS, sqlText(password.c_str()), SQL_NTS);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) dbc.setConnected(true);
    refused = false;
    if (rc == SQL_ERROR) {
        // A database that is down or refuses logins (SQLSTATE class 08) is said once, with the
        // driver's text, until it is back: every request of an outage tries to connect.
        SQLCHAR state[6] = {};
        SQLCHAR message[1025] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (SQLGetDiagRec(SQL_HANDLE_DBC, dbc.get(), 1, state, &native, message, sizeof message,
                          &length) == SQL_SUCCESS &&
            std::strncmp(reinterpret_cast<const char*>(state), "08", 2) == 0) {
            refused = true;
            if (!saidRefused) {
                saidRefused = true;
                logReport(log, LEVEL_ERROR, msg::storage::NotConnected,
                          "The database {} refused the connection ({}): {}", "", service,
                          reinterpret_cast<const char*>(state),
                          reinterpret_cast<const char*>(message));
            }
            FreeHandles();
            return 0;
        }
    }
    if (rc != SQL_SUCCESS) {
        SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), rc);
        logReport(log, LEVEL_ERROR, msg::storage::NotConnected,
                  "Failed to allocate SQL Connect handle ", "");
        FreeHandles();
        return 0;
    }
    saidRefused = false;
    logReport(log, LEVEL_INFO, msg::storage::Connected, "Connected to {}", "{}", service);
    sqlite = sqliteconnection::isSqlite(dbc.get());
    // No log of an earlier SQLite connection is synced for another store's commits; on
    // PostgreSQL their wait for the disk is shared by a flush of its own.
    if (!sqlite) {
        durablecommits::drop();
        shareFlushes();
        if (!dbc) return 0;
    }
    if (sqlite && !sqliteconnection::configure(dbc.get(), service.c_str(), user.c_str(),
                                               password.c_str(), *log)) {
        dbc.setConnected(false);
        logReport(log, LEVEL_ERROR, msg::storage::NotConnected,
                  "Failed to allocate SQL Connect handle ", "");
        FreeHandles();
        return 0;
    }
    if (sqlite) {
        // A write waits for its turn as long as for the database's lock.
        const std::string timeout =
            sqliteconnection::dataSourceOption(service.c_str(), sqliteconnection::OPTION_TIMEOUT);
        char* end = nullptr;
        const long ms = std::strtol(timeout.c_str(), &end, 10);
        writeWaitMs = timeout.empty() || *end != '\0' ? sqliteconnection::BUSY_TIMEOUT_MS
                                                      : int(std::clamp(ms, 0L, 3600000L));
    }
    // Every statement is prepared on its first use and kept for the connection's life.
    return 1;
}

bool RadiusStorage::SubscriberTableReadable() {
    if (!sqlStore()) return true;  // the users file was opened, or there is no store
    if (!connected || !dbc) return false;
    OdbcHandle probe(SQL_HANDLE_STMT);
    if (SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), probe.allocate(dbc.get())) != 0)
        return false;
    const bool read =
        check(__LINE__, probe,
              SQLExecDirect(probe.get(), sqlText("SELECT USER_ID FROM QXAUTHUSER WHERE 1 = 0"),
                            SQL_NTS)) == 0;
    // A failure the check took for a lost connection freed the statement with it.
    if (!dbc) probe.abandon();
    return read;
}

void RadiusStorage::FreeHandles() {
    connected = 0;
    // The batch goes with the transaction.
    const bool batchLost = batchOpen;
    batchOpen = false;
    batchUnits = 0;
    batchFailed = false;
    unitSavepoint = false;
    // Nothing of what waited for the lost transaction's commit is done.
    commitLines.clear();
    unitLinesFrom = 0;
    if (inTransaction) {
        // A connection is only let go with its transaction ended: what the unit wrote is
        // rolled back, and the unit has failed.
        if (dbc) {
            SQLEndTran(SQL_HANDLE_DBC, dbc.get(), SQL_ROLLBACK);
            SQLSetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT,
                              reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
        }
        inTransaction = false;
        lockedIds.clear();
        if (writesHeld) unitFailed = true;
    }
    // Statements first (the per-call ones too, should a check drop the connection while one
    // is open), then the connection.
    OdbcHandle* const statements[] = {&finduserhp,
                                      &findvasuserhp,
                                      &insertactivesessionhp,
                                      &deleteactivesessionhp,
                                      &deleteactivesession2hp,
                                      &deleteactivesession3hp,
                                      &deleteactivesession4hp,
                                      &findsubscriberhp,
                                      &findvassubscriberhp,
                                      &insertdcsesshp,
                                      &findconcurrentsessionshp,
                                      &locksubscriberhp,
                                      &findstartedhp,
                                      &deleteportsessionhp,
                                      &findrequesthp,
                                      &insertrequesthp,
                                      &prunerequestshp,
                                      &droprequesthp,
                                      &updaterequesthp,
                                      &dropstalehp,
                                      &savepointhp,
                                      &releasesavepointhp,
                                      &rollbacksavepointhp};
    for (OdbcHandle* st : statements) st->release();
    flushhp.release();
    dbc.release();
    // Commits not yet flushed may be lost with the server: the answers held for them are not
    // sent.
    flushLost = flushLost || flushHanded > flushDone;
    flushLevel.clear();
    // A new connection commits as its setup says.
    commitsWait = true;
    waitedInRow = 0;
    queuedInRow = 0;
    durableCommit = false;
    rowInserted = false;
    requestTable = -1;
    unitWrote = false;
    endWriteTurn();
    if (batchLost && onBatchEnd) onBatchEnd(false);
}

bool RadiusStorage::takeWriteTurn() {
    if (!sqlite || haveWriteTurn) return true;
    switch (storewritequeue::take(writeWaitMs)) {
    case storewritequeue::Turn::Taken: haveWriteTurn = true; return true;
    case storewritequeue::Turn::NotQueued: return true;
    case storewritequeue::Turn::TimedOut: break;
    }
    if (log)
        log->level(LEVEL_ERROR) << "No turn to write to the SQLite database within " << writeWaitMs
                                << " ms: another serving process holds it" << std::endl;
    return false;
}

void RadiusStorage::endWriteTurn() {
    if (!haveWriteTurn) return;
    haveWriteTurn = false;
    storewritequeue::end();
}

void RadiusStorage::ensureConnected() {
    if (connected || !haveStore()) return;
    FreeHandles();
    Initialize(*resources, *log);
}

bool RadiusStorage::sqlStore() const {
    return haveStore() &&
           settingText(*resources, subscriber_keys::DATABASE).equals("sqv", RWCString::ignoreCase);
}

void RadiusStorage::HoldWrites() {
    // A unit left open by a caller is not joined by the next one.
    if (writesHeld) EndWrites(false);
    writesHeld = true;
    unitFailed = false;
    unitSavepoint = false;
    unitLinesFrom = commitLines.size();
    if (!batchOpen) return;
    // Joining a batch: the unit can be undone alone. A batch that cannot take it is ended
    // first (rolled back: its transaction is in doubt).
    if (inTransaction && !batchFailed && runKept(__LINE__, savepointhp, "SAVEPOINT RADIUS_UNIT")) {
        unitSavepoint = true;
        unitLocksFrom = lockedIds.size();
        return;
    }
    abandonBatch();
    unitFailed = !connected;
}

bool RadiusStorage::EndWrites(bool commit) {
    const bool failed = unitFailed;
    writesHeld = false;
    unitFailed = false;
    const bool held = commit && !failed;
    const bool joined = unitSavepoint;
    unitSavepoint = false;
    if (held && joinBatches && inTransaction && !batchFailed) {
        // Committed with the batch: the transaction, its locks and the write turn stay. Its
        // savepoint goes: SQLite copies every page a unit changes into the savepoint's journal,
        // which with the savepoints left open grows with the batch and spills to a temporary
        // file. A savepoint that is not released only stays nested; the unit holds either way.
        if (joined) runKept(__LINE__, releasesavepointhp, "RELEASE SAVEPOINT RADIUS_UNIT");
        if (!batchOpen) {
            batchOpen = true;
            batchUnits = 0;
            batchSinceMs = sharedstate::nowMs();
        }
        ++batchUnits;
        return true;
    }
    // A unit that joined a batch and failed is undone alone; the batch before it stays.
    if (joined && !held && inTransaction &&
        runKept(__LINE__, rollbacksavepointhp, "ROLLBACK TO SAVEPOINT RADIUS_UNIT")) {
        runKept(__LINE__, releasesavepointhp, "RELEASE SAVEPOINT RADIUS_UNIT");
        commitLines.resize(std::min(commitLines.size(), unitLinesFrom));
        // The rows it locked are free again.
        lockedIds.resize(std::min(lockedIds.size(), unitLocksFrom));
        return false;
    }
    if (batchOpen) {
        // The transaction holds the batch's writes too: committed with them, or (the unit's
        // savepoint missing or not rolled back to, the transaction in doubt) all undone.
        if (held) return EndBatch();
        abandonBatch();
        return false;
    }
    return finishTransaction(held) && held;
}

void RadiusStorage::JoinBatches(bool may) {
    // On SQLite a batch holds the one write lock, which every other writer waits for without
    // holding anything. On PostgreSQL it would hold the row locks of its units until its
    // commit, and other processes' units queue behind them (or deadlock with it): there the
    // commits share their wait for the disk instead (SharesFlushes).
    joinBatches = may && sqlite;
    if (!may) EndBatch();
}

bool RadiusStorage::BatchMayGrow() const {
    return !batchOpen || (batchUnits < MAX_BATCH_UNITS &&
                          sharedstate::nowMs() - batchSinceMs < MAX_BATCH_MS && !batchFailed);
}

bool RadiusStorage::EndBatch() {
    if (!batchOpen) return true;
    batchOpen = false;
    batchUnits = 0;
    const bool failed = batchFailed;
    batchFailed = false;
    const bool committed = finishTransaction(!failed) && !failed;
    if (failed) logLine(LEVEL_ERROR, "A batch of requests was rolled back: none is answered");
    if (onBatchEnd) onBatchEnd(committed);
    return committed;
}

void RadiusStorage::abandonBatch() {
    const bool was = batchOpen;
    batchOpen = false;
    batchUnits = 0;
    batchFailed = false;
    if (inTransaction) finishTransaction(false);
    if (was && onBatchEnd) onBatchEnd(false);
}

bool RadiusStorage::runText(OdbcHandle& st, const std::string& sql) {
    if (!st && check(__LINE__, st, st.allocate(dbc.get())) != 0) return false;
    return ranWithoutResult(__LINE__, st, SQLExecDirect(st.get(), sqlText(sql.c_str()), SQL_NTS));
}

bool RadiusStorage::runKept(int line, OdbcHandle& st, const char* sql) {
    if (prepareOnce(line, st, sql, {}) != Prepared::Ready) return false;
    return ranWithoutResult(line, st, SQLExecute(st.get()));
}

bool RadiusStorage::ranWithoutResult(int line, OdbcHandle& st, SQLRETURN rc) {
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA) {
        check(line, st, rc);
        return false;
    }
    if (st) SQLFreeStmt(st.get(), SQL_CLOSE);
    return true;
}

void RadiusStorage::AtCommit(std::string line, LineWriter write, std::function<void()> unwritten) {
    commitWriter = write;
    commitLines.push_back({std::move(line), std::move(unwritten)});
}

bool RadiusStorage::writeCommitLines() {
    std::vector<CommitLine> lines;
    lines.swap(commitLines);
    unitLinesFrom = 0;
    if (lines.empty()) return true;
    // One write for all: a batch whose lines cannot all be written leaves none of them.
    std::string text;
    for (const CommitLine& l : lines) {
        if (!text.empty()) text += '\n';
        text += l.text;
    }
    if (commitWriter && commitWriter(text)) return true;
    for (const CommitLine& l : lines)
        if (l.unwritten) l.unwritten();
    return false;
}

bool RadiusStorage::finishTransaction(bool commit) {
    lockedIds.clear();
    // What goes with the commit goes just before it, so that a process that stops before the
    // commit has done none of it; a rollback drops it.
    if (commit) {
        commit = writeCommitLines();
        if (!commit && !inTransaction) {
            unitWrote = false;
            rowInserted = false;
            endWriteTurn();
            return false;
        }
    } else {
        commitLines.clear();
        unitLinesFrom = 0;
    }
    if (commit) {
        flushDue = true;
        // A transaction that changed no row commits without waiting: only one that
        // inserted its request key is known to have waited.
        durableCommit = commitsWait && rowInserted;
    }
    rowInserted = false;
    // Also a lone write, committed by itself: its answer waits for the sync of its commit.
    if (commit) durablecommits::noteCommit();
    unitWrote = false;
    if (!inTransaction) {
        endWriteTurn();
        return true;
    }
    inTransaction = false;
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc.get(), commit ? SQL_COMMIT : SQL_ROLLBACK);
    // The database's write lock went with the transaction: the next process may write.
    endWriteTurn();
    if (rc != SQL_SUCCESS) {
        SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), rc);
        logLine(LEVEL_ERROR, commit ? "Failure to commit the session and usage rows"
                                    : "Failure to roll back the session and usage rows");
        // A transaction whose end is unknown is not left on the connection.
        if (connected) FreeHandles();
        return false;
    }
    rc = SQLSetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT,
                           reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
    if (rc != SQL_SUCCESS) {
        SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), rc);
        if (connected) FreeHandles();
    }
    return commit;
}

void RadiusStorage::shareFlushes() {
    flushLevel.clear();
    OdbcHandle st(SQL_HANDLE_STMT);
    if (st.allocate(dbc.get()) != SQL_SUCCESS) return;
    char level[32] = {};
    SQLLEN ind = 0;
    if (SQLExecDirect(st.get(), sqlText("SHOW synchronous_commit"), SQL_NTS) != SQL_SUCCESS ||
        SQLFetch(st.get()) != SQL_SUCCESS ||
        SQLGetData(st.get(), 1, SQL_C_CHAR, level, sizeof level, &ind) != SQL_SUCCESS)
        return;  // not PostgreSQL, or no such setting: commits stay as they are
    SQLFreeStmt(st.get(), SQL_CLOSE);
    const std::string found(level);
    // Off (the operator's choice) stays off; a level of another name is not taken over.
    if (found == "off" || found.empty() ||
        found.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos)
        return;
    flushLevel = found;
    commitsWait = true;
    // Tried once: a server that refuses it keeps waiting for the disk at each commit.
    if (!flushOnce()) {
        flushLevel.clear();
        logLine(LEVEL_WARNING,
                "PostgreSQL: commits wait for the disk each (the shared flush "
                "failed)");
        return;
    }
    logLine(LEVEL_INFO,
            "PostgreSQL: under load commits made without waiting for the disk, each answer "
            "sent after one flush (synchronous_commit " +
                found + ") that covers its commit");
}

void RadiusStorage::NoteLoad(bool queued) {
    durableCommit = false;
    // After a failed SET the commits keep waiting each.
    if (flushLevel.empty() || !connected || !dbc || inTransaction || switchRefused) return;
    if (queued) {
        waitedInRow = 0;
        if (commitsWait && ++queuedInRow >= OFF_AFTER) setCommitsWait(false);
    } else {
        queuedInRow = 0;
        if (!commitsWait && ++waitedInRow >= SYNC_AFTER) setCommitsWait(true);
    }
}

bool RadiusStorage::setCommitsWait(bool wait) {
    if (!runText(flushhp, "SET synchronous_commit = " + (wait ? flushLevel : std::string("off")))) {
        if (connected) {
            // Whether it was set is not known: the connection goes (the answers it holds with
            // it), and the next one commits as its setup says, each commit waiting.
            switchRefused = true;
            logLine(LEVEL_WARNING,
                    "PostgreSQL: commits wait for the disk each (synchronous_commit could not "
                    "be set)");
            FreeHandles();
        }
        return false;
    }
    commitsWait = wait;
    waitedInRow = 0;
    queuedInRow = 0;
    return true;
}

uint64_t RadiusStorage::FlushTicket(bool always) {
    if (flushLevel.empty()) return 0;
    if (durableCommit) {
        // This datagram's commit waited for the disk: it is there, with all the log before it
        // (the commits of the tickets handed out before, and those of other processes this one
        // read before it: a request's own commit follows its look for a recorded copy).
        flushDue = false;
        durableCommit = false;
        if (!flushLost) flushDone = flushHanded;
        return 0;
    }
    if (!(flushDue || always)) return 0;
    flushDue = false;
    return ++flushHanded;
}

bool RadiusStorage::MakeDurable(uint64_t ticket) {
    return flushHanded > 0 || SharesFlushes() ? FlushTo(ticket) : durablecommits::sync(ticket);
}

bool RadiusStorage::FlushTo(uint64_t ticket) {
    if (ticket <= flushDone) return true;
    if (flushLost) {
        // Some held answer's commit was made on a connection lost since: none is sent (the
        // claims are freed, and the retransmissions answered once recorded and flushed).
        flushLost = false;
        flushDone = flushHanded;
        return false;
    }
    if (!connected || flushLevel.empty() || inTransaction) return false;
    // Every commit this process made (and every one it read) is in the log before the
    // flush's, which covers them all.
    const uint64_t covers = flushHanded;
    if (!flushOnce()) {
        logLine(LEVEL_ERROR, "The flush of the commits to the disk failed");
        // Whether it was flushed is unknown: the commits before it are taken for lost.
        if (connected) FreeHandles();
        return false;
    }
    flushDone = covers;
    return ticket <= flushDone;
}

bool RadiusStorage::flushOnce() {
    // One statement, a transaction by itself, committed at the operator's level (set for that
    // transaction alone). It writes a message of its own into the log: a transaction that
    // wrote nothing would commit without waiting.
    return runText(flushhp, "SELECT set_config('synchronous_commit', '" + flushLevel +
                                "', true), pg_logical_emit_message(true, 'radiusd', 'flush')");
}

bool RadiusStorage::beginWrite(const RWCString& userId) {
    // A write of no unit is a transaction of its own: the batch is committed before it.
    if (!writesHeld && batchOpen) EndBatch();
    if (unitFailed || !connected) return false;
    // A lone statement outside a unit is a transaction by itself.
    if (!writesHeld && userId.empty()) return true;
    if (!inTransaction) {
        if (!takeWriteTurn()) return false;
        SQLRETURN rc = SQLSetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT,
                                         reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                         SQL_IS_UINTEGER);
        if (rc != SQL_SUCCESS) {
            SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), rc);
            endWriteTurn();
            return false;
        }
        inTransaction = true;
    }
    if (userId.empty() || std::find(lockedIds.begin(), lockedIds.end(), userId) != lockedIds.end())
        return true;
    // On SQLite a transaction that wrote holds the write lock of the whole database: every
    // subscriber is locked already.
    if (!(sqlite && unitWrote)) {
        SQLLEN ind = 0;
        const SQLRETURN rc =
            runWrite(__LINE__, locksubscriberhp, locksubscriber, {text(userId, &ind)});
        // No row to lock (an id no subscriber has) is no failure: the write goes on unlocked.
        if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) return false;
    }
    lockedIds.push_back(userId);
    return true;
}

bool RadiusStorage::endWrite(bool ok) {
    if (writesHeld) {
        if (!ok) unitFailed = true;
        return ok;
    }
    return finishTransaction(ok) && ok;
}

bool RadiusStorage::LockSubscriber(const RWCString& userId) {
    if (usersDb || !sqlStore()) return true;
    ensureConnected();
    if (!connected) return false;
    return endWrite(beginWrite(storedtext::storable(userId)));
}

bool RadiusStorage::countStarted(const RWCString& nasIp, const RWCString& sessionId,
                                 const RWCString& userId, long& sessions, long& stopped) {
    IntColumn &a = columns->sessions, &b = columns->stopped;
    StatementScope scope(findstartedhp);
    if (prepareOnce(__LINE__, findstartedhp, findstarted, {column(a), column(b)}) !=
        Prepared::Ready)
        return false;
    a = IntColumn{};
    b = IntColumn{};
    SQLLEN ind[5] = {};
    if (bindParams(findstartedhp,
                   {text(nasIp, &ind[0]), text(sessionId, &ind[1]), text(nasIp, &ind[2]),
                    text(sessionId, &ind[3]), text(userId, &ind[4])}) != 0)
        return false;
    SQLRETURN rc = SQLExecute(findstartedhp.get());
    if (rc == SQL_SUCCESS) rc = SQLFetch(findstartedhp.get());
    if (rc != SQL_SUCCESS) {
        check(__LINE__, findstartedhp, rc);
        return false;
    }
    scope.keep();
    endCall(__LINE__, findstartedhp, true);
    sessions = a.get();
    stopped = b.get();
    return true;
}
