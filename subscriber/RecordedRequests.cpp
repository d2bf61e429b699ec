// Requests kept by their key with the answer they got: the store's side of answering a copy
// of a request once, whichever daemon of the database gets it and across restarts.
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "StorageSql.h"
#include "logstream.h"

using namespace storagesql;

bool RadiusStorage::requestTableThere() {
    // A database without the table is looked at again now and then: the statements that add
    // it take effect without a restart.
    if (requestTable == 0 && time(nullptr) - requestTableProbed >= REQUEST_TABLE_PROBE_SECONDS)
        requestTable = -1;
    if (requestTable >= 0) return requestTable == 1;
    // The probe may fail, which would spoil an open batch's transaction.
    EndBatch();
    requestTableProbed = time(nullptr);
    // Run by hand rather than through the checks: a missing table is no error to report.
    OdbcHandle probe(SQL_HANDLE_STMT);
    if (SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), probe.allocate(dbc.get())) != 0)
        return false;
    SQLRETURN rc = SQLExecDirect(probe.get(), sqlText(proberequests), SQL_NTS);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        requestTable = 1;
        probe.release();
        answerInPlace = sqlite || mayUpdateAnswers();
        return true;
    }
    SQLCHAR state[6] = {};
    SQLCHAR message[1025] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_STMT, probe.get(), 1, state, &native, message, sizeof message,
                  &length);
    const std::string st = reinterpret_cast<const char*>(state);
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (st.compare(0, 2, "08") == 0 || st == "57P01" ||
        (SQLGetConnectAttr(dbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr) == SQL_SUCCESS &&
         dead == SQL_CD_TRUE)) {
        probe.release();
        if (log)
            log->level(LEVEL_ERROR)
                << "The database dropped the connection: " << reinterpret_cast<const char*>(message)
                << std::endl;
        FreeHandles();
        return false;
    }
    // Only a table that is not there is the older database; any other failure (a missing
    // GRANT) fails the request, reported as usual.
    const std::string_view text(reinterpret_cast<const char*>(message));
    if (st != "42P01" && text.find("no such table") == std::string_view::npos) {
        if (log)
            log->level(LEVEL_ERROR) << "Error - " << text << "SQLState - " << st
                                    << "Native Error Code - " << native << std::endl;
        return false;
    }
    requestTable = 0;
    if (!saidNoRequestTable && log) {
        saidNoRequestTable = true;
        log->level(LEVEL_WARNING)
            << "No table RECORDED_REQUEST in the database (" << st << " " << text
            << "): a copy of a request that reaches another daemon, or this one after a "
               "restart, is recorded again; the README gives the statements that add it"
            << std::endl;
    }
    return false;
}

bool RadiusStorage::mayUpdateAnswers() {
    OdbcHandle probe(SQL_HANDLE_STMT);
    if (probe.allocate(dbc.get()) != SQL_SUCCESS) return false;
    // Anything but a plain yes (another database, a function not there) keeps the replacement.
    if (SQLExecDirect(probe.get(), sqlText(updaterightrequests), SQL_NTS) != SQL_SUCCESS ||
        SQLFetch(probe.get()) != SQL_SUCCESS)
        return false;
    char value[8] = {};
    SQLLEN length = 0;
    return SQLGetData(probe.get(), 1, SQL_C_CHAR, value, sizeof value, &length) == SQL_SUCCESS &&
           length != SQL_NULL_DATA && (value[0] == '1' || value[0] == 't');
}

void RadiusStorage::pruneRecordedRequests() {
    const time_t now = time(nullptr);
    // A write of no unit: left for a request outside a batch.
    if (now - lastPrune < 60 || batchOpen) return;
    lastPrune = now;
    SQLBIGINT before = SQLBIGINT(now) - REQUEST_KEY_KEPT_SECONDS;
    SQLLEN ind = 0;
    runWrite(__LINE__, prunerequestshp, prunerequests, {counter(&before, &ind)});
}

RadiusStorage::Recorded RadiusStorage::FindRecordedRequest(const RWCString& key,
                                                           RWCString& answer) {
    if (usersDb || !sqlStore()) return Recorded::NotKept;
    ensureConnected();
    if (!connected) return Recorded::Failed;
    if (!requestTableThere()) return requestTable == 0 ? Recorded::NotKept : Recorded::Failed;
    pruneRecordedRequests();
    if (!connected) return Recorded::Failed;

    CharColumn<8193>& c = columns->answer;
    SQLBIGINT since = SQLBIGINT(time(nullptr)) - REQUEST_KEY_KEPT_SECONDS;
    SQLLEN ind[2] = {};
    StatementScope scope(findrequesthp);
    if (prepareOnce(__LINE__, findrequesthp, findrequest, {column(c)}) != Prepared::Ready)
        return Recorded::Failed;
    c = CharColumn<8193>{};
    if (bindParams(findrequesthp, {text(key, &ind[0]), counter(&since, &ind[1])}) != 0)
        return Recorded::Failed;
    SQLRETURN rc = SQLExecute(findrequesthp.get());
    if (rc == SQL_SUCCESS) rc = SQLFetch(findrequesthp.get());
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {
        check(__LINE__, findrequesthp, rc);
        return Recorded::Failed;
    }
    scope.keep();
    endCall(__LINE__, findrequesthp, true);
    if (rc == SQL_NO_DATA) return Recorded::Absent;
    answer = c.text();
    return Recorded::Found;
}

bool RadiusStorage::dropRequestKey(const RWCString& key, SQLBIGINT before, SQLLEN* dropped) {
    SQLLEN ind[2] = {};
    if (!dropped) {
        const SQLRETURN rc = runWrite(__LINE__, droprequesthp, droprequest,
                                      {text(key, &ind[0]), counter(&before, &ind[1])});
        return rc == SQL_SUCCESS || rc == SQL_NO_DATA;
    }
    // How many rows went is asked of the driver: prepared as written (rarely run: a key found
    // past the window).
    StatementScope scope(dropstalehp);
    if (prepareOnce(__LINE__, dropstalehp, droprequest, {}) != Prepared::Ready) return false;
    if (bindParams(dropstalehp, {text(key, &ind[0]), counter(&before, &ind[1])}) != 0) return false;
    SQLHSTMT st = dropstalehp.get();
    const SQLRETURN rc = SQLExecute(st);
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {
        check(__LINE__, dropstalehp, rc);
        return false;
    }
    if (rc == SQL_NO_DATA || SQLRowCount(st, dropped) != SQL_SUCCESS) *dropped = 0;
    flushDue = true;
    scope.keep();
    return endCall(__LINE__, dropstalehp, true) == SQL_SUCCESS;
}

RadiusStorage::Recorded RadiusStorage::insertRequestKey(const RWCString& key,
                                                        const RWCString& answer) {
    SQLBIGINT now = SQLBIGINT(time(nullptr));
    SQLLEN ind[3] = {};
    StatementScope scope(insertrequesthp);
    if (prepareOnce(__LINE__, insertrequesthp, insertrequest, {}, true) != Prepared::Ready)
        return Recorded::Failed;
    if (bindParams(insertrequesthp,
                   {text(key, &ind[0]), counter(&now, &ind[1]), text(answer, &ind[2])}) != 0)
        return Recorded::Failed;
    SQLHSTMT st = insertrequesthp.get();
    const SQLRETURN rc = SQLExecute(st);
    if (rc == SQL_SUCCESS) {
        if (inTransaction) unitWrote = true;
        flushDue = true;
        // A row inserted: the commit that follows is one PostgreSQL makes wait for the disk.
        rowInserted = true;
        if (!inTransaction) durableCommit = commitsWait;
        scope.keep();
        return endCall(__LINE__, insertrequesthp, true) == SQL_SUCCESS ? Recorded::Absent
                                                                       : Recorded::Failed;
    }
    // A key there already: the same request was recorded by another process, which this one
    // waited for. Nothing else is wrong. An integrity constraint is SQLSTATE class 23; the
    // SQLite driver says HY000 and names the constraint.
    SQLCHAR state[6] = {};
    SQLCHAR message[1025] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (rc == SQL_ERROR && SQLGetDiagRec(SQL_HANDLE_STMT, st, 1, state, &native, message,
                                         sizeof message, &length) == SQL_SUCCESS) {
        const std::string_view s(reinterpret_cast<const char*>(state));
        const std::string_view m(reinterpret_cast<const char*>(message));
        if (s.substr(0, 2) == "23" ||
            m.find("UNIQUE constraint failed") != std::string_view::npos) {
            // The statement itself is sound: kept.
            scope.keep();
            endCall(__LINE__, insertrequesthp, true);
            return Recorded::Found;
        }
    }
    check(__LINE__, insertrequesthp, rc);
    return Recorded::Failed;  // the scope frees the statement
}

RadiusStorage::Recorded RadiusStorage::ClaimRequest(const RWCString& key) {
    if (usersDb || !sqlStore()) return Recorded::NotKept;
    if (requestTable == 0) return Recorded::NotKept;
    // Not looked at on this connection: the connection changed since the request was looked
    // up, and the unit has failed with it.
    if (requestTable < 0 || !beginWrite("")) return endWrite(false), Recorded::Failed;
    // Not an answer yet: the unit fills it in before its commit, and nobody sees it before.
    switch (insertRequestKey(key, "00")) {
    case Recorded::Absent: return endWrite(true) ? Recorded::Absent : Recorded::Failed;
    case Recorded::Found: endWrite(false); return Recorded::Found;
    default: return endWrite(false), Recorded::Failed;
    }
}

bool RadiusStorage::DropStaleRequest(const RWCString& key) {
    if (usersDb || !sqlStore() || requestTable != 1 || writesHeld) return false;
    // A write of no unit: the batch is committed before it.
    if (!EndBatch()) return false;
    SQLLEN dropped = 0;
    return dropRequestKey(key, SQLBIGINT(time(nullptr)) - REQUEST_KEY_KEPT_SECONDS, &dropped) &&
           dropped > 0;
}

bool RadiusStorage::KeepAnswer(const RWCString& key, const RWCString& answer) {
    if (usersDb || !sqlStore() || requestTable != 1) return true;
    if (!beginWrite("")) return endWrite(false);
    if (answerInPlace) {
        // The claimed row gets its answer in place (SQLite has no rights; elsewhere the role
        // was granted the update).
        SQLBIGINT now = SQLBIGINT(time(nullptr));
        SQLLEN ind[3] = {};
        const SQLRETURN rc =
            runWrite(__LINE__, updaterequesthp, updaterequest,
                     {text(answer, &ind[0]), counter(&now, &ind[1]), text(key, &ind[2])});
        return endWrite(rc == SQL_SUCCESS || rc == SQL_NO_DATA);
    }
    // The row claimed is replaced: a changed row needs no right beyond those the table has.
    return endWrite(dropRequestKey(key, std::numeric_limits<SQLBIGINT>::max()) &&
                    insertRequestKey(key, answer) == Recorded::Absent);
}
