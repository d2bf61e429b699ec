// The active sessions: one row a session, written at its start, removed at its end (or when
// its port or address is taken by a new one), counted for the concurrent-session limit.
#include "InetText.h"
#include "StorageSettings.h"
#include "StorageSql.h"
#include "StoredText.h"
#include "logstream.h"

using namespace storagesql;

namespace {

// A dotted IPv4 address other than 0.0.0.0; placeholders such as "unknown" are not.
bool isRealAddress(const RWCString& text) {
    uint32_t a = 0;
    return inet::ipv4FromText(text, a) && a != 0;
}

}  // namespace

// With the users file or no SQL store, there are no session rows, so each public call here reports
// success without doing anything. Otherwise the connection is made first, and a failed connection
// returns false.
bool RadiusStorage::InsertActiveSession(const RWCString& userId, const RWCString& sessionId,
                                        const RWCString& nasIp, int nasPort,
                                        const RWCString& userIp, const RWCString& username,
                                        const RWCString& realm, bool accountingStart) {
    if (usersDb || !sqlStore()) return true;
    ensureConnected();
    if (!connected) return false;
    // Rows hold texts from the wire made valid for the database (see StoredText.h); the
    // deletes below match them in the same form.
    using storedtext::storable;
    return InsertActiveSessionSQV(storable(userId), storable(sessionId), storable(nasIp), nasPort,
                                  storable(userIp), storable(username), storable(realm),
                                  accountingStart);
}

// Removes the session that has this id on this NAS.
bool RadiusStorage::DeleteActiveSession(const RWCString& sessionId, const RWCString& nasIp) {
    if (usersDb || !sqlStore()) return true;
    ensureConnected();
    return connected &&
           DeleteActiveSessionSQV(storedtext::storable(sessionId), storedtext::storable(nasIp));
}

// Removes whatever session holds this NAS port.
bool RadiusStorage::DeleteActiveSession(const RWCString& nasIp, int nasPort) {
    if (usersDb || !sqlStore()) return true;
    ensureConnected();
    return connected && DeleteActiveSessionSQV(storedtext::storable(nasIp), nasPort);
}

// Removes only the row that matches NAS, port and session id together. It runs as its own write
// unit with no subscriber lock.
bool RadiusStorage::DeleteActiveSession(const RWCString& nasIp, int nasPort,
                                        const RWCString& sessionId) {
    if (usersDb || !sqlStore()) return true;
    ensureConnected();
    if (!connected) return false;
    // Converted the same way as at insert, so the bound values equal the stored ones.
    const RWCString nas = storedtext::storable(nasIp), session = storedtext::storable(sessionId);
    SQLINTEGER port = nasPort;
    SQLLEN ind[3] = {};
    if (!beginWrite("")) return endWrite(false);
    const SQLRETURN rc =
        runWrite(__LINE__, deleteportsessionhp, deleteportsession,
                 {text(nas, &ind[0]), integer(&port, &ind[1]), text(session, &ind[2])});
    // A delete that matched no row (SQL_NO_DATA) still counts as done.
    return endWrite(rc == SQL_SUCCESS || rc == SQL_NO_DATA);
}

bool RadiusStorage::DeleteAllNasSessions(const RWCString& nasIp) {
    if (usersDb || !sqlStore()) return true;
    ensureConnected();
    return connected && DeleteAllNasSessionsSQV(storedtext::storable(nasIp));
}

// Under the subscriber's lock, it optionally checks for a duplicate or late Start, then clears
// rows that clash, then inserts. Any failed step ends the unit with false.
bool RadiusStorage::InsertActiveSessionSQV(const RWCString& userId, const RWCString& sessionId,
                                           const RWCString& nasIp, int nasPort,
                                           const RWCString& userIp, const RWCString& username,
                                           const RWCString& realm, bool accountingStart) {
    // Check, delete and insert under the subscriber's lock: no other process counts or
    // writes its sessions in between.
    if (!beginWrite(userId)) return endWrite(false);
    SQLINTEGER port = nasPort;
    SQLLEN ind[7] = {};
    // For an Accounting-Start, rows counts the active rows already there for this session. stopped
    // counts the Stops already seen for it.
    if (accountingStart) {
        const RWCString shown =
            storedtext::forLog(sessionId) + " on NAS " + storedtext::forLog(nasIp);
        long rows = 0, stopped = 0;
        if (!countStarted(nasIp, sessionId, userId, rows, stopped)) return endWrite(false);
        // A repeated Start adds nothing but is still a success, so the unit ends with true.
        if (rows > 0) {
            if (log)
                log->level(LEVEL_INFO)
                    << "Accounting-Start for session " << shown
                    << ": its active session is recorded already, none added" << std::endl;
            return endWrite(true);
        }
        // A Start that arrives after its Stop would leave a session that nothing ends.
        if (stopped > 0) {
            if (log)
                log->level(LEVEL_WARNING)
                    << "Accounting-Start for session " << shown
                    << " after its Stop: no active session added" << std::endl;
            return endWrite(true);
        }
    }
    // Unless dual sessions are allowed, rows that clash with the new one are deleted first. The
    // six values bound are the NAS and port, the session id, the user address (or NULL), then the
    // NAS and session id again.
    if (!settingOn(*resources, subscriber_keys::ALLOW_ISDN_DUAL_SESSION)) {
        // A placeholder such as "unknown" binds as NULL, which matches no row.
        const RWCString noAddress;
        const SQLRETURN rc =
            runWrite(__LINE__, deleteactivesessionhp, deleteactivesession,
                     {text(nasIp, &ind[0]), integer(&port, &ind[1]), text(sessionId, &ind[2]),
                      isRealAddress(userIp) ? text(userIp, &ind[3])
                                            : textOrNull(noAddress, &ind[3]),
                      text(nasIp, &ind[4]), text(sessionId, &ind[5])});
        // Finding nothing to delete is fine; only a real error stops the insert.
        if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) return endWrite(false);
    }
    const bool inserted =
        runWrite(__LINE__, insertactivesessionhp, insertactivesession,
                 {text(userId, &ind[0]), text(nasIp, &ind[1]), integer(&port, &ind[2]),
                  text(sessionId, &ind[3]), text(userIp, &ind[4]), text(username, &ind[5]),
                  text(realm, &ind[6])}) == SQL_SUCCESS;
    // When writes are not held for a batch, a successful insert is committed here, and a failed
    // commit is logged. In every other case endWrite ends the unit.
    if (!writesHeld && inserted) {
        const bool committed = finishTransaction(true);
        if (!committed) logLine(LEVEL_ERROR, "Failure to Close insertactivesession transaction");
        return committed;
    }
    return endWrite(inserted);
}

// A delete that removes nothing has done what was asked.
bool RadiusStorage::DeleteActiveSessionSQV(const RWCString& sessionId, const RWCString& nasIp) {
    SQLLEN ind[2] = {};
    if (!beginWrite("")) return endWrite(false);
    const SQLRETURN rc = runWrite(__LINE__, deleteactivesession2hp, deleteactivesession2,
                                  {text(sessionId, &ind[0]), text(nasIp, &ind[1])});
    return endWrite(rc == SQL_SUCCESS || rc == SQL_NO_DATA);
}

// Removes the sessions on this NAS port, as its own write unit.
bool RadiusStorage::DeleteActiveSessionSQV(const RWCString& nasIp, int nasPort) {
    SQLINTEGER port = nasPort;
    SQLLEN ind[2] = {};
    if (!beginWrite("")) return endWrite(false);
    const SQLRETURN rc = runWrite(__LINE__, deleteactivesession4hp, deleteactivesession4,
                                  {text(nasIp, &ind[0]), integer(&port, &ind[1])});
    return endWrite(rc == SQL_SUCCESS || rc == SQL_NO_DATA);
}

// Removes every session recorded for this NAS, for example when the NAS reports a restart.
bool RadiusStorage::DeleteAllNasSessionsSQV(const RWCString& nasIp) {
    SQLLEN ind = 0;
    if (!beginWrite("")) return endWrite(false);
    const SQLRETURN rc =
        runWrite(__LINE__, deleteactivesession3hp, deleteactivesession3, {text(nasIp, &ind)});
    return endWrite(rc == SQL_SUCCESS || rc == SQL_NO_DATA);
}

// Returns 1 only when the configured database is "sqv" and a connection is up; any other value, or
// no store, returns 0. "oracle" is also logged as an error. With the users file, no connection is
// attempted, so connected decides.
int RadiusStorage::FindConcurrentSessions(const RWCString& userId, int& count,
                                          RWCStringRWGOrderedVector& userIps) {
    if (!usersDb) ensureConnected();
    RWCString database = haveStore() ? settingText(*resources, subscriber_keys::DATABASE)
                                     : RWCString();
    if (database.equals("oracle", RWCString::ignoreCase)) {
        logLine(LEVEL_ERROR, "Oracle not available, incorrect configuration");
        return 0;
    }
    if (database.equals("sqv", RWCString::ignoreCase) && connected)
        return FindConcurrentSQV(userId, count, userIps);
    return 0;
}

int RadiusStorage::FindConcurrentSQV(const RWCString& userId, int& count,
                                     RWCStringRWGOrderedVector& userIps) {
    // The id is copied to a local and bound from there.
    const RWCString id = userId;
    SQLLEN idInd = 0;
    CharColumn<16>& ipCol = columns->sessionIp;

    StatementScope scope(findconcurrentsessionshp);
    if (prepareOnce(__LINE__, findconcurrentsessionshp, findconcurrentsessions, {column(ipCol)}) !=
        Prepared::Ready)
        return 0;
    SQLHSTMT st = findconcurrentsessionshp.get();
    if (bindParams(findconcurrentsessionshp, {text(id, &idInd)}) != 0) return 0;
    // The outputs are cleared before the query runs. If a fetch fails partway, 0 is returned but
    // the rows fetched so far stay in userIps and count.
    userIps.clear();
    count = 0;
    SQLRETURN rc = SQLExecute(st);
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {
        check(__LINE__, findconcurrentsessionshp, rc);
        return 0;
    }
    while (rc == SQL_SUCCESS) {
        // The column is cleared before each fetch, so a short address does not keep bytes from the
        // row before it.
        ipCol = CharColumn<16>{};
        rc = SQLFetch(st);
        if (rc == SQL_SUCCESS) {
            userIps.push_back(ipCol.text());
            ++count;
        } else if (rc != SQL_NO_DATA) {
            check(__LINE__, findconcurrentsessionshp, rc);
            return 0;
        }
    }
    // On success the prepared statement is kept for the next call; on the earlier returns the
    // scope frees it.
    scope.keep();
    endCall(__LINE__, findconcurrentsessionshp, true);
    return 1;
}
