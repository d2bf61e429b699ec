// The per-process gateway to the subscriber store. "database" chooses the back end:
//   "sqv"         the SQL database through ODBC (SQLConnect with "db-service", "db-username",
//                 "db-password"); subscribers, value-added-service orders, active sessions,
//                 usage rows, concurrent-session counts;
//   "BerkeleyDB"  the read-only users file "users-db-file"; ordinary logins only;
//   anything else no store: Initialize succeeds and every lookup fails.
// A lost connection is noticed by the failing call, which fails; the next operation reconnects.
// Any other error leaves the connection alone. A lookup value the database cannot hold (a
// name that is not valid UTF-8 where the database is UTF-8) finds nobody; texts written into
// rows are made valid first (StoredText.h).
#ifndef SUBSCRIBER_RADIUSSTORAGE_H
#define SUBSCRIBER_RADIUSSTORAGE_H

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "OdbcHandle.h"
#include "RWCString.h"

class ApplicationResource;
class logstream;
// Berkeley DB's handle type (DB in <db.h>), named here so that this header needs no <db.h>.
struct __db;  // NOLINT(bugprone-reserved-identifier): the library's own name
namespace storagesql {
struct Param;
struct Column;
}  // namespace storagesql

// The addresses of a user's active sessions.
using RWCStringRWGOrderedVector = std::vector<RWCString>;
// An accounting counter: absent (stored as NULL) or its value.
using AcctCounter = std::optional<uint64_t>;

// One parsed users-file record. A field missing from the record leaves its member unset.
struct UsersFileRecord {
    std::optional<RWCString> password;
    std::optional<int> actStatus;
    std::optional<RWCString> authAttrId;
    std::optional<int> numConcurrentSessions;
};
// Splits a users-file value: password, status, attribute-set id, then the first number of the
// rest as the session limit. Only the first 1023 bytes count; the text ends at a NUL byte.
UsersFileRecord parseUsersFileValue(std::string_view value);

// The DES key of a stored password, derived from the subscriber's user id (decimal digits).
unsigned char* digits2key(unsigned char* key, const char* digits);
// Four key bytes from the low 28 bits of value, seven bits each, odd parity in bit 0.
unsigned char* int2key(unsigned char* out, int value);

class RadiusStorage {
public:
    RadiusStorage();
    ~RadiusStorage();
    RadiusStorage(const RadiusStorage&) = delete;
    RadiusStorage& operator=(const RadiusStorage&) = delete;

    // 1 ready (also when no store is configured), 0 failure.
    int Initialize(ApplicationResource& resources, logstream& log);
    // Whether the subscriber table can be read (a query that reads no row): a data source
    // that names no subscriber database (SQLite makes an empty one for a path that is not
    // there) cannot answer any login. True without an SQL store.
    bool SubscriberTableReadable();
    // Drops the connection and its statements; the next operation reconnects.
    void FreeHandles();

    // 1 answered (found, or not usable: username and password emptied), 0 the store failed.
    int LookupUser(RWCString& username, const RWCString& realm, RWCString& password, int& actStatus,
                   RWCString& authAttrId, int& numConcurrentSessions, RWCString& userId,
                   RWCString& realmId, RWCString& dealAuthAttrId, char& useAuthAttr);
    int LookupVasUser(const RWCString& orderId, RWCString& username, RWCString& password,
                      RWCString& userId, RWCString& dealAuthAttrId, char& useAuthAttr,
                      RWCString& hurlRadius);

    // The writes of one request as one transaction: after HoldWrites, the session and usage
    // writes below join one transaction (opened by the first of them, autocommit off) that
    // EndWrites commits or rolls back. Without HoldWrites each write is a transaction of its
    // own. Every transaction starts with a write that locks the subscriber's row (on SQLite the
    // whole database), so that what is read inside it stays true until the commit; a lock wait
    // that ends in a timeout fails the write. A connection dropped while the transaction is
    // open fails every later write of it and EndWrites.
    void HoldWrites();
    // True when committed (or nothing was written); false when rolled back or failed.
    bool EndWrites(bool commit);
    // Locks the subscriber userId for the open unit (opening it); true when locked.
    bool LockSubscriber(const RWCString& userId);
    // A line the open unit writes outside the database that must go with its commit (its
    // accounting line). The lines of a transaction (with a batch, of all its units) are handed
    // to write together, once, just before it commits (or at EndWrites when nothing was
    // written), so that they are written all or none. When write fails the transaction rolls
    // back and each line's unwritten is called. Dropped with the unit's rollback, never
    // written twice.
    using LineWriter = bool (*)(const std::string& lines);
    void AtCommit(std::string line, LineWriter write, std::function<void()> unwritten);

    // Batches: one commit for the units of several requests. While joining is allowed (a
    // serving process that finds more datagrams queued), a unit that holds is not committed:
    // its writes stay in the open transaction and the next unit joins it behind a savepoint,
    // to which it is rolled back should it fail (the others stay). EndBatch commits them all.
    // Under light load a batch is one unit. A lone write outside a unit, or a request that may
    // wait long (JoinBatches(false)), ends the open batch first, so the write lock is never
    // held through a user exit or an allocation.
    static constexpr int MAX_BATCH_UNITS = 32;
    static constexpr int MAX_BATCH_MS = 10;
    // Whether the next units may join a batch (on SQLite only); false ends the open one.
    void JoinBatches(bool may);
    // Some unit's writes wait for EndBatch.
    bool BatchOpen() const { return batchOpen; }
    // The open batch may take another unit (within both bounds); true when none is open.
    bool BatchMayGrow() const;
    // Commits the open batch; false when it failed (rolled back: nothing of it is recorded).
    // Either way onBatchEnd is told. True when none is open.
    bool EndBatch();
    // Told how each batch ended (committed or not), also when it ends by a lost connection.
    static void (*onBatchEnd)(bool committed);

    // PostgreSQL with synchronous commits: the connection commits without waiting for the
    // disk (no lock is held through the wait), and an answer waits instead for one flush at
    // the operator's level that covers its commit, run once for all the answers the serving
    // process holds. SharesFlushes: so set up. FlushTicket: what the next answer waits for
    // (0: nothing; always: also without a commit of this process since the last ticket, for
    // an answer read from another's commit). FlushTo: flushes unless done; false when the
    // flush failed or the connection that committed was lost (then the commits may be lost).
    bool SharesFlushes() const { return !flushLevel.empty(); }
    uint64_t FlushTicket(bool always);
    bool FlushTo(uint64_t ticket);
    // What an answer's ticket waits for: the flush when this process handed out flush tickets
    // (also once its connection is lost: those tickets are not the SQLite log's), else the
    // shared sync of the SQLite log.
    bool MakeDurable(uint64_t ticket);
    // Under light load the connection commits at the operator's level instead: each commit
    // waits for the disk itself, and its answer for nothing more. NoteLoad, before each
    // datagram: OFF_AFTER in a row taken without a wait (queued) make the commits skip the
    // wait from then on (one queued alone is often the next request of a NAS that was answered
    // a moment ago, taken before the process woken for it); SYNC_AFTER in a row taken after a
    // wait make them wait again (one SET at each change). A connection starts with commits that
    // wait. A SET that fails lets the connection go (its mode is not known) and the process
    // changes it no more.
    static constexpr int OFF_AFTER = 2;
    static constexpr int SYNC_AFTER = 16;
    void NoteLoad(bool queued);
    bool CommitsWait() const { return commitsWait; }

    // The session writes give true when the store holds what was asked (also when there is no
    // SQL store to keep sessions in), false when the store failed. A row of an Accounting-Start
    // (accountingStart) is not added when a row of the same session (NAS address, session id)
    // is there already, or when the session's usage row shows its Stop was recorded already.
    bool InsertActiveSession(const RWCString& userId, const RWCString& sessionId,
                             const RWCString& nasIp, int nasPort, const RWCString& userIp,
                             const RWCString& username, const RWCString& realm,
                             bool accountingStart = false);
    bool DeleteActiveSession(const RWCString& sessionId, const RWCString& nasIp);
    bool DeleteActiveSession(const RWCString& nasIp, int nasPort);
    // The row of the NAS port that belongs to sessionId, or that was made at access without a
    // session id ("unknown").
    bool DeleteActiveSession(const RWCString& nasIp, int nasPort, const RWCString& sessionId);
    bool DeleteAllNasSessions(const RWCString& nasIp);
    // 1 counted (count and userIps filled, possibly 0 sessions), 0 failure.
    int FindConcurrentSessions(const RWCString& userId, int& count,
                               RWCStringRWGOrderedVector& userIps);
    // The outcome of a usage row: written, nothing it could be written under (no such
    // subscriber, values the database cannot hold), or the store failed. Every Stop writes its
    // own row: a copy of one is known by its request key (ClaimRequest), not by its content.
    enum class UsageWrite { Written, NotRecordable, Failed };
    UsageWrite RecordUsage(const RWCString& username, const RWCString& realm, int isVas,
                           const RWCString& orderId, time_t& startTime, int sessionLength,
                           const RWCString& userIp, const RWCString& nasIp,
                           const RWCString& dialInPhone, const RWCString& callingStationId,
                           const RWCString& sessionId, AcctCounter inputBytes,
                           AcctCounter inputPkts, AcctCounter outputBytes, AcctCounter outputPkts);
    // The same in two steps: the subscriber the row goes under, looked up before the request's
    // unit (a read that needs no lock; found: Written when there is one), then the row, written
    // in the unit.
    struct UsageOwner {
        UsageWrite found = UsageWrite::Failed;
        RWCString username, realm, subscriberId, parentId;
    };
    UsageOwner FindUsageOwner(const RWCString& username, const RWCString& realm, int isVas,
                              const RWCString& orderId);
    UsageWrite RecordUsage(const UsageOwner& owner, time_t& startTime, int sessionLength,
                           const RWCString& userIp, const RWCString& nasIp,
                           const RWCString& dialInPhone, const RWCString& callingStationId,
                           const RWCString& sessionId, AcctCounter inputBytes,
                           AcctCounter inputPkts, AcctCounter outputBytes, AcctCounter outputPkts);
    // RecordUsage as 1 (written) or 0. startTime is seconds since the epoch.
    int RecordAccountingSQV(const RWCString& username, const RWCString& realm, int isVas,
                            const RWCString& orderId, time_t& startTime, int sessionLength,
                            const RWCString& userIp, const RWCString& nasIp,
                            const RWCString& dialInPhone, const RWCString& callingStationId,
                            const RWCString& sessionId, AcctCounter inputBytes,
                            AcctCounter inputPkts, AcctCounter outputBytes,
                            AcctCounter outputPkts) {
        return RecordUsage(username, realm, isVas, orderId, startTime, sessionLength, userIp, nasIp,
                           dialInPhone, callingStationId, sessionId, inputBytes, inputPkts,
                           outputBytes, outputPkts) == UsageWrite::Written
                   ? 1
                   : 0;
    }

    // Requests that wrote to the store, kept by their key (hex text, see RecordedRequest.h)
    // with the answer they got (hex text) for REQUEST_KEY_KEPT_SECONDS, so that a copy
    // reaching any daemon of the database, also after a restart, changes nothing and gets that
    // answer. NotKept: there is nowhere to keep them (no SQL store, or a database without the
    // table RECORDED_REQUEST, said once at 300 and looked at again every
    // REQUEST_TABLE_PROBE_SECONDS); the request is processed as it is. A key older than the
    // window is not found.
    enum class Recorded { Absent, Found, Failed, NotKept };
    Recorded FindRecordedRequest(const RWCString& key, RWCString& answer);
    // Claims the key as the first write of the open unit (HoldWrites): a copy that another
    // process is working on waits here for that one's commit, before it writes anything.
    // Absent: claimed. Found: the other process recorded it; the unit has failed, is to be
    // rolled back, and the copy answered with FindRecordedRequest's answer.
    Recorded ClaimRequest(const RWCString& key);
    // After a claim that found its key, outside a unit: drops the key when it is older than the
    // window (not yet pruned: no copy's), and gives whether it did, so the claim is made again.
    bool DropStaleRequest(const RWCString& key);
    // Puts the answer to the claimed key in the open unit, before its commit; true when held
    // (also when nothing was claimed).
    bool KeepAnswer(const RWCString& key, const RWCString& answer);
    static constexpr long REQUEST_KEY_KEPT_SECONDS = 1800;
    static constexpr long REQUEST_TABLE_PROBE_SECONDS = 60;

    // The connection handle's address, for user exits: it always shows the current connection
    // (SQL_NULL_HDBC while there is none).
    SQLHDBC* connectionHandle() { return reinterpret_cast<SQLHDBC*>(dbc.address()); }
    int isConnected() const { return connected; }
    bool usersFileOpen() const { return usersDb != nullptr; }

    // Stored passwords under "encrypt: yes": DES over the text zero-padded to whole blocks,
    // keyed by the digits of the subscriber's user id.
    static constexpr size_t MAX_STORED_PASSWORD = 128;  // the stored bytes that are read
    static constexpr size_t MAX_USER_ID = 18;           // the id characters the key is made of
    // The stored form of clear (at most MAX_STORED_PASSWORD bytes) for userId; 1, or 0 when the
    // cipher failed.
    static int EncryptPassword(const RWCString& userId, std::string_view clear,
                               std::string& stored);

private:
    friend class RadiusStorageTestAccess;

    // Ensures a connection before an operation: re-initialises when not connected.
    void ensureConnected();
    bool haveStore() const { return resources != nullptr && log != nullptr; }

    int InitializeSQV();
    int LookupUserSQV(RWCString& username, const RWCString& realm, RWCString& password,
                      int& actStatus, RWCString& authAttrId, int& numConcurrentSessions,
                      RWCString& userId, RWCString& realmId, RWCString& dealAuthAttrId,
                      char& useAuthAttr);
    int LookupVasUserSQV(const RWCString& orderId, RWCString& username, RWCString& password,
                         RWCString& userId, RWCString& dealAuthAttrId, char& useAuthAttr,
                         RWCString& hurlRadius);
    // The order's row into columns->order: Row, None (no such order, said) or Failed.
    enum class OrderFetch { Row, None, Failed };
    OrderFetch fetchOrder(const RWCString& order, const RWCString& shownOrder,
                          const RWCString& shownUser);
    // Whether the fetched order lets its subscriber log in (said when not).
    bool orderAdmits(const RWCString& shownOrder, const RWCString& shownUser);
    bool InsertActiveSessionSQV(const RWCString& userId, const RWCString& sessionId,
                                const RWCString& nasIp, int nasPort, const RWCString& userIp,
                                const RWCString& username, const RWCString& realm,
                                bool accountingStart);
    bool DeleteActiveSessionSQV(const RWCString& sessionId, const RWCString& nasIp);
    bool DeleteActiveSessionSQV(const RWCString& nasIp, int nasPort);
    bool DeleteAllNasSessionsSQV(const RWCString& nasIp);
    // Whether the SQL store is configured ("database: sqv"); without it there are no session
    // rows to keep.
    bool sqlStore() const;
    // The transaction of a write: opens it (autocommit off) unless open, and locks userId
    // unless empty or locked already. False when either failed.
    bool beginWrite(const RWCString& userId);
    // Ends a write: outside HoldWrites its transaction is committed when ok, else rolled back;
    // inside, a failure marks the unit failed. Gives whether the write (and its commit) held.
    bool endWrite(bool ok);
    // Commits or rolls back the open transaction and turns autocommit back on.
    bool finishTransaction(bool commit);
    // An Accounting-Start's session: how many active-session rows and usage rows it has (the
    // latter: its Stop is recorded). False when the store failed.
    bool countStarted(const RWCString& nasIp, const RWCString& sessionId, const RWCString& userId,
                      long& sessions, long& stopped);
    int FindConcurrentSQV(const RWCString& userId, int& count, RWCStringRWGOrderedVector& userIps);
    // Whether this connection's database has the table of recorded requests: looked at once
    // per connection.
    bool requestTableThere();
    // Whether the connection's role may update the answers of RECORDED_REQUEST (PostgreSQL).
    bool mayUpdateAnswers();
    // Drops the keys older than REQUEST_KEY_KEPT_SECONDS, at most once a minute per process.
    void pruneRecordedRequests();
    // Drops the row of key when it was recorded before before (dropped: how many rows went);
    // false when the store failed.
    bool dropRequestKey(const RWCString& key, SQLBIGINT before, SQLLEN* dropped = nullptr);
    // Inserts key with answer: Absent (inserted), Found (the key is there) or Failed.
    Recorded insertRequestKey(const RWCString& key, const RWCString& answer);

    // Ends a call of a per-call statement. kept: the statement stays prepared for the next call
    // (cursor closed, parameters unbound); otherwise it is freed and prepared again next time.
    // A failure is reported; gives the first failing result or SQL_SUCCESS.
    SQLRETURN endCall(int line, OdbcHandle& statement, bool kept);

    // Reports a call's result (nothing for success and no data); a lost connection is dropped
    // so that the next operation reconnects. Gives rc.
    int SQVCheckErr(int line, SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc);
    int SQVCheckErr(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc);
    // The same, for a handle that may have been dropped by the check itself.
    int check(int line, OdbcHandle& handle, SQLRETURN rc) {
        return SQVCheckErr(line, handle.type(), handle.get(), rc);
    }

    // Runs a write statement: prepared on its first use on the connection and kept, its
    // parameters bound, executed, its cursor closed and parameters unbound. A call that fails
    // is reported and the statement freed, to be prepared again by the next call. Gives the
    // result (SQL_SUCCESS or SQL_NO_DATA when it held).
    SQLRETURN runWrite(int line, OdbcHandle& statement, const char* sql,
                       std::initializer_list<storagesql::Param> params);

    // Bind a table of parameters or of result columns in order, stopping at the first failure,
    // which is checked as above with its row's line. Give 0, or the failing call's result.
    int bindParams(OdbcHandle& statement, std::initializer_list<storagesql::Param> table);
    int bindColumns(OdbcHandle& statement, std::initializer_list<storagesql::Column> table);

    // A per-call statement is allocated on the connection, prepared and its result columns
    // bound on first use, and kept until the connection is dropped. Failures are checked with
    // line (the caller's); gives the step that failed. A write (kept) is prepared on SQLite so
    // that the driver keeps it compiled (StorageSql.h, keptOnSqlite).
    enum class Prepared { Ready, NotAllocated, NotPrepared, NotBound };
    Prepared prepareOnce(int line, OdbcHandle& statement, const char* sql,
                         std::initializer_list<storagesql::Column> columns, bool write = false);
    // On SQLite, the serving processes' write units take turns (StoreWriteQueue.h) before any
    // of them asks for the database's write lock. False (said) when the turn did not come
    // within the lock wait.
    bool takeWriteTurn();
    void endWriteTurn();

    // A lookup whose values the database cannot hold at all (a data exception, such as a name
    // not valid in its encoding) finds nobody: reported as a warning, true. False for any
    // other result, which the caller checks as usual.
    bool notInDatabase(OdbcHandle& statement, SQLRETURN rc, const RWCString& shown);

    int LookupUserBerkDB(RWCString& username, const RWCString& realm, RWCString& password,
                         int& actStatus, RWCString& authAttrId, int& numConcurrentSessions);
    void closeUsersFile();
    int DecryptPassword(const RWCString& userId, RWCString& password);
    // The decryption failure messages, shared by both lookups.
    int decryptOrReport(const RWCString& userId, const RWCString& username, RWCString& password);

    void logLine(unsigned level, std::string_view text);

    OdbcHandle env{SQL_HANDLE_ENV};
    OdbcHandle dbc{SQL_HANDLE_DBC};
    OdbcHandle finduserhp{SQL_HANDLE_STMT};
    OdbcHandle findvasuserhp{SQL_HANDLE_STMT};
    OdbcHandle insertactivesessionhp{SQL_HANDLE_STMT};
    OdbcHandle deleteactivesessionhp{SQL_HANDLE_STMT};
    OdbcHandle deleteactivesession2hp{SQL_HANDLE_STMT};
    OdbcHandle deleteactivesession3hp{SQL_HANDLE_STMT};
    OdbcHandle deleteactivesession4hp{SQL_HANDLE_STMT};
    OdbcHandle findsubscriberhp{SQL_HANDLE_STMT};
    OdbcHandle findvassubscriberhp{SQL_HANDLE_STMT};
    OdbcHandle insertdcsesshp{SQL_HANDLE_STMT};
    OdbcHandle findconcurrentsessionshp{SQL_HANDLE_STMT};
    OdbcHandle locksubscriberhp{SQL_HANDLE_STMT};
    OdbcHandle findstartedhp{SQL_HANDLE_STMT};
    OdbcHandle deleteportsessionhp{SQL_HANDLE_STMT};
    OdbcHandle findrequesthp{SQL_HANDLE_STMT};
    OdbcHandle insertrequesthp{SQL_HANDLE_STMT};
    OdbcHandle prunerequestshp{SQL_HANDLE_STMT};
    OdbcHandle droprequesthp{SQL_HANDLE_STMT};
    OdbcHandle updaterequesthp{SQL_HANDLE_STMT};
    OdbcHandle dropstalehp{SQL_HANDLE_STMT};
    // A batch's unit savepoint: set, released, rolled back to.
    OdbcHandle savepointhp{SQL_HANDLE_STMT};
    OdbcHandle releasesavepointhp{SQL_HANDLE_STMT};
    OdbcHandle rollbacksavepointhp{SQL_HANDLE_STMT};
    // The result columns of the per-call statements, bound once when each is prepared; they
    // outlive every statement bound to them.
    struct ResultColumns;
    std::unique_ptr<ResultColumns> columns;
    __db* usersDb = nullptr;  // NOLINT(bugprone-reserved-identifier): see above
    logstream* log = nullptr;
    ApplicationResource* resources = nullptr;
    int connected = 0;
    // The write unit: held by the caller, transaction open, the subscribers locked in it, and
    // whether it failed (a write failed or the connection was dropped while it was open).
    bool writesHeld = false;
    bool inTransaction = false;
    bool unitFailed = false;
    // The open transaction has written: on SQLite it holds the database's write lock, which
    // covers every subscriber. Whether this process has the write turn.
    bool unitWrote = false;
    bool haveWriteTurn = false;
    // The batch: joining allowed, units waiting for its commit (how many, since when), the
    // open unit set a savepoint, and a statement outside a unit failed inside it (PostgreSQL
    // then rolls the whole transaction back at its commit: it is not taken for committed).
    bool joinBatches = false;
    bool batchOpen = false;
    int batchUnits = 0;
    int64_t batchSinceMs = 0;
    bool unitSavepoint = false;
    bool batchFailed = false;
    // How many subscribers were locked before the open unit (its rollback frees the others).
    size_t unitLocksFrom = 0;
    // The shared flush: synchronous_commit as the operator set it (empty: not in use), a
    // write since the last ticket, tickets handed out and flushed, and whether a connection
    // was lost with tickets not flushed.
    std::string flushLevel;
    bool flushDue = false;
    uint64_t flushHanded = 0;
    uint64_t flushDone = 0;
    bool flushLost = false;
    OdbcHandle flushhp{SQL_HANDLE_STMT};
    // The connection's commits wait for the disk (synchronous_commit at the operator's level);
    // datagrams in a row taken after a wait, and without one; this datagram's commit waited (its
    // answer needs no flush: a commit that changed no row would not have); a SET of the mode failed
    // in this process.
    bool commitsWait = true;
    int waitedInRow = 0;
    int queuedInRow = 0;
    bool durableCommit = false;
    bool switchRefused = false;
    // The open transaction inserted a row (its commit waits for the disk when commits wait).
    bool rowInserted = false;
    // Sets the connection's commits to wait for the disk or not; false when that failed.
    bool setCommitsWait(bool wait);
    // Sets the shared flush up on a new connection to PostgreSQL, trying it once.
    void shareFlushes();
    // Commits a transaction that waits for the disk at the operator's level; false when it
    // failed (a lost connection is let go).
    bool flushOnce();
    // Runs sql (no result wanted) on st, allocating it on the connection when it has none;
    // false (said) when it failed.
    bool runText(OdbcHandle& st, const std::string& sql);
    // The same for a text without parameters run again and again: prepared once on st.
    bool runKept(int line, OdbcHandle& st, const char* sql);
    // What both end with: rc said when it failed, else the statement closed for its next run.
    bool ranWithoutResult(int line, OdbcHandle& st, SQLRETURN rc);
    // Ends the open batch, told as failed, after a rollback of the connection's transaction.
    void abandonBatch();
    // The connection is to SQLite; how long a write waits for its turn (the lock wait).
    bool sqlite = false;
    int writeWaitMs = 0;
    std::vector<RWCString> lockedIds;
    // AtCommit's lines waiting for the transaction's commit; where the open unit's begin.
    struct CommitLine {
        std::string text;
        std::function<void()> unwritten;
    };
    std::vector<CommitLine> commitLines;
    LineWriter commitWriter = nullptr;
    size_t unitLinesFrom = 0;
    // Writes them; false when that failed (each told).
    bool writeCommitLines();
    // The table of recorded requests on this connection: -1 not looked at yet, 0 absent,
    // 1 there; when it was looked at. When the keys were pruned last; whether the missing table
    // was said.
    int requestTable = -1;
    // A claimed key's answer is put in with an update rather than a delete and an insert.
    bool answerInPlace = false;
    time_t requestTableProbed = 0;
    time_t lastPrune = 0;
    bool saidNoRequestTable = false;
    // The last connect was refused by the database (SQLSTATE class 08); the first refusal of an
    // outage was said, later ones are not until a connect succeeds.
    bool refused = false;
    bool saidRefused = false;

    static void* context;  // the cipher library's default context, made once per process
    static const RWCString knownSQVConnectionErrors[4];
};

#endif
