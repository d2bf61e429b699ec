// The calls on a statement: binding its parameters and columns from a table, ending a call
// so that the statement stays prepared, and reporting a call's result.
#include <string>

#include "StorageMessages.h"
#include "StorageSql.h"
#include "StoredText.h"
#include "logstream.h"

using namespace storagesql;

namespace {

// A text parameter: the text's own bytes with its length in ind (binary-safe).
SQLRETURN bindText(SQLHSTMT st, SQLUSMALLINT n, const RWCString& text, SQLLEN* ind) {
    *ind = SQLLEN(text.size());
    return SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0,
                            const_cast<char*>(text.c_str()), SQLLEN(text.size() + 1), ind);
}
// A text parameter that is NULL when the text is empty.
SQLRETURN bindTextOrNull(SQLHSTMT st, SQLUSMALLINT n, const RWCString& text, SQLLEN* ind) {
    SQLRETURN rc = bindText(st, n, text, ind);
    if (text.empty()) *ind = SQL_NULL_DATA;
    return rc;
}
SQLRETURN bindInt(SQLHSTMT st, SQLUSMALLINT n, SQLINTEGER* value, SQLLEN* ind) {
    *ind = 0;
    return SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, value,
                            sizeof(SQLINTEGER), ind);
}
SQLRETURN bindCounter(SQLHSTMT st, SQLUSMALLINT n, SQLBIGINT* value, SQLLEN* ind) {
    return SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, value,
                            sizeof(SQLBIGINT), ind);
}

// A data exception (SQLSTATE class 22) on a statement: one of the values bound to it cannot be
// held by the database at all, such as a name that is not valid in its encoding. It says
// nothing about the connection. state gets the SQLSTATE, message the driver's text.
bool isDataException(SQLHSTMT st, std::string& state, std::string& message) {
    SQLCHAR s[6] = {};
    SQLCHAR text[1025] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRec(SQL_HANDLE_STMT, st, 1, s, &native, text, sizeof text, &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return false;
    state = reinterpret_cast<const char*>(s);
    message = reinterpret_cast<const char*>(text);
    return state.size() == 5 && state.compare(0, 2, "22") == 0;
}

bool isLostConnection(const char* sqlState, std::string_view message,
                      const RWCString* knownErrors) {
    if (std::strncmp(sqlState, "08", 2) == 0 || std::strcmp(sqlState, "57P01") == 0) return true;
    for (const RWCString* e = knownErrors; !e->empty(); ++e)
        if (message.find(*e) != std::string_view::npos) return true;
    return false;
}

SQLRETURN bindParam(SQLHSTMT st, SQLUSMALLINT n, const Param& p) {
    switch (p.kind) {
    case Param::Text: return bindText(st, n, *static_cast<const RWCString*>(p.value), p.ind);
    case Param::TextOrNull:
        return bindTextOrNull(st, n, *static_cast<const RWCString*>(p.value), p.ind);
    case Param::Int:
        return bindInt(st, n, static_cast<SQLINTEGER*>(const_cast<void*>(p.value)), p.ind);
    case Param::Counter:
        return bindCounter(st, n, static_cast<SQLBIGINT*>(const_cast<void*>(p.value)), p.ind);
    case Param::Timestamp: {
        const RWCString& text = *static_cast<const RWCString*>(p.value);
        *p.ind = SQL_NTS;
        return SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_TIMESTAMP, 19, 0,
                                const_cast<char*>(text.c_str()), SQLLEN(text.size() + 1), p.ind);
    }
    }
    return SQL_ERROR;
}

}  // namespace

SQLRETURN RadiusStorage::runWrite(int line, OdbcHandle& statement, const char* sql,
                                  std::initializer_list<Param> params) {
    StatementScope scope(statement);
    if (prepareOnce(line, statement, sql, {}, true) != Prepared::Ready) return SQL_ERROR;
    if (bindParams(statement, params) != 0) return SQL_ERROR;
    const SQLRETURN rc = SQLExecute(statement.get());
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {
        check(line, statement, rc);
        return rc;  // the scope frees the statement (the check may have freed it already)
    }
    if (inTransaction) unitWrote = true;
    flushDue = true;
    scope.keep();
    if (endCall(line, statement, true) != SQL_SUCCESS) return SQL_ERROR;
    return rc;
}

int RadiusStorage::bindParams(OdbcHandle& statement, std::initializer_list<Param> table) {
    SQLUSMALLINT n = 0;
    for (const Param& p : table)
        if (int rc = check(p.line, statement, bindParam(statement.get(), ++n, p)); rc != 0)
            return rc;
    return 0;
}

int RadiusStorage::bindColumns(OdbcHandle& statement, std::initializer_list<Column> table) {
    SQLUSMALLINT n = 0;
    for (const Column& c : table)
        if (int rc = check(c.line, statement, c.bind(c.column, statement.get(), ++n)); rc != 0)
            return rc;
    return 0;
}

RadiusStorage::Prepared RadiusStorage::prepareOnce(int line, OdbcHandle& statement, const char* sql,
                                                   std::initializer_list<Column> columns,
                                                   bool write) {
    if (statement) return Prepared::Ready;
    if (SQVCheckErr(line, SQL_HANDLE_DBC, dbc.get(), statement.allocate(dbc.get())) != 0)
        return Prepared::NotAllocated;
    SQLHSTMT st = statement.get();
    // The statement texts hold no escapes, so a driver that refuses this loses nothing.
    SQLSetStmtAttr(st, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0);
    const std::string text = write && sqlite ? std::string(keptOnSqlite) + sql : std::string(sql);
    if (check(line, statement, SQLPrepare(st, sqlText(text.c_str()), SQL_NTS)) != 0)
        return Prepared::NotPrepared;
    if (bindColumns(statement, columns) != 0) return Prepared::NotBound;
    return Prepared::Ready;
}

const RWCString RadiusStorage::knownSQVConnectionErrors[4] = {"CLI0106E", "CLI0107E", "CLI0108E",
                                                              ""};

int RadiusStorage::SQVCheckErr(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc) {
    return SQVCheckErr(0, handleType, handle, rc);
}

SQLRETURN RadiusStorage::endCall(int line, OdbcHandle& statement, bool kept) {
    if (!statement) return SQL_SUCCESS;
    if (!kept) {
        SQLRETURN rc = statement.release();
        SQVCheckErr(line, SQL_HANDLE_STMT, SQL_NULL_HANDLE, rc);
        return rc;
    }
    SQLRETURN rc = SQLFreeStmt(statement.get(), SQL_CLOSE);
    if (rc == SQL_SUCCESS) rc = SQLFreeStmt(statement.get(), SQL_RESET_PARAMS);
    if (rc != SQL_SUCCESS) {
        // Not reusable: reported, then prepared afresh by the next call.
        check(line, statement, rc);
        statement.release();
    }
    return rc;
}

int RadiusStorage::SQVCheckErr(int line, SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc) {
    bool lost = false;
    std::string said;  // the driver's first text
    switch (rc) {
    case SQL_SUCCESS:
    case SQL_NO_DATA: return rc;
    case SQL_SUCCESS_WITH_INFO:
        // The catalogue line holds two stamped messages, the line number's second.
        logReport(log, LEVEL_ERROR, msg::storage::SuccessWithInfo,
                  "Error - SQL_SUCCESS_WITH_INFO Line Number {}", "{1}{0}", line,
                  std::string(ml.getLogMessage(msg::storage::LineNumber)));
        break;
    case SQL_INVALID_HANDLE:
        logReport(log, LEVEL_ERROR, msg::storage::InvalidHandle,
                  "Error - SQL_INVALID_HANDLE Line Number {}", "{1}{0}", line,
                  std::string(ml.getLogMessage(msg::storage::LineNumber)));
        lost = true;
        break;
    case SQL_ERROR: {
        SQLCHAR state[6] = {};
        SQLCHAR message[1025] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        bool any = false;
        // Bounded: a driver never has more than a handful of records for one call.
        for (SQLSMALLINT i = 1; handle != SQL_NULL_HANDLE && i <= 32; ++i) {
            if (SQLGetDiagRec(handleType, handle, i, state, &native, message, sizeof message,
                              &length) != SQL_SUCCESS)
                break;
            any = true;
            const char* text = reinterpret_cast<const char*>(message);
            if (said.empty()) said = text;
            const char* st = reinterpret_cast<const char*>(state);
            if (log) {
                log->level(LEVEL_ERROR) << "Error - " << text << "SQLState - " << st
                                        << "Native Error Code - " << native << std::endl;
                log->level(LEVEL_ERROR) << "Line Number " << line << std::endl;
            }
            catalogue(msg::storage::SqlError, text, " / ", st, " / ", native);
            catalogue(msg::storage::LineNumber, line);
            if (isLostConnection(st, text, knownSQVConnectionErrors)) lost = true;
        }
        // Some drivers report a dropped server connection with a general SQLSTATE; they
        // still know the connection is dead.
        if (!lost && dbc) {
            SQLUINTEGER dead = SQL_CD_FALSE;
            if (SQLGetConnectAttr(dbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr) ==
                    SQL_SUCCESS &&
                dead == SQL_CD_TRUE)
                lost = true;
        }
        // Inside a batch a failed statement may have spoilt the transaction (PostgreSQL
        // aborts it): the unit is undone to its savepoint, and outside a unit the batch is not
        // taken for committed.
        if (batchOpen) (writesHeld ? unitFailed : batchFailed) = true;
        if (!any) {
            if (log) {
                log->level(LEVEL_ERROR) << "Error - " << std::endl;
                log->level(LEVEL_ERROR) << "Line Number " << line << std::endl;
            }
            catalogue(msg::storage::SqlError);
            catalogue(msg::storage::LineNumber, line);
        }
        break;
    }
    default:
        if (log) {
            log->level(LEVEL_ERROR) << "Unknown SQLRC: " << rc << std::endl;
            log->level(LEVEL_ERROR) << "Line Number " << line << std::endl;
        }
        catalogue(msg::storage::UnknownResult, rc);
        catalogue(msg::storage::LineNumber, line);
        break;
    }
    // The connection is dropped here and rebuilt by the next operation's ensure step: no
    // re-initialisation from inside a check, so no recursion and no statement outliving it.
    if (lost) {
        if (log && connected)
            log->level(LEVEL_ERROR)
                << "The database dropped the connection: "
                << (said.empty() ? std::string("(no text)") : said) << std::endl;
        FreeHandles();
    }
    return rc;
}

bool RadiusStorage::notInDatabase(OdbcHandle& statement, SQLRETURN rc, const RWCString& shown) {
    if (rc != SQL_ERROR || !statement) return false;
    std::string state, message;
    if (!isDataException(statement.get(), state, message)) return false;
    if (log)
        log->level(LEVEL_WARNING) << "Not a value the database can hold, no such subscriber: "
                                  << shown << " (" << state << " " << storedtext::forLog(message)
                                  << ")" << std::endl;
    return true;
}
