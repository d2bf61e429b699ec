// What the SQL back end's files share: the statement texts, the result columns and the
// tables in which a statement's parameters and columns are bound.
#ifndef SUBSCRIBER_STORAGESQL_H
#define SUBSCRIBER_STORAGESQL_H

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>

#include "MessageLogger.h"
#include "RWCString.h"
#include "RadiusStorage.h"
#include "Report.h"

namespace storagesql {

// Levels of the storage's lines on the server log.
constexpr unsigned LEVEL_INFO = 200;
constexpr unsigned LEVEL_WARNING = 300;
constexpr unsigned LEVEL_ERROR = 400;

inline const char* const insertactivesession =
    "INSERT INTO ACTIVE_SESSION(USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, USERNAME, "
    "REALM_NAME, START_TIME, SPEED) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, 0)";
inline const char* const deleteactivesession =
    "DELETE FROM ACTIVE_SESSION where (NAS_IP = ? AND NAS_PORT = ? AND NOT SESSION_ID = ?) OR "
    "(USER_IP = ? AND NOT (NAS_IP = ? AND SESSION_ID = ?))";
inline const char* const deleteactivesession2 =
    "DELETE FROM ACTIVE_SESSION where SESSION_ID = ? AND NAS_IP = ?";
inline const char* const deleteactivesession3 = "DELETE FROM ACTIVE_SESSION where NAS_IP = ?";
inline const char* const deleteactivesession4 =
    "DELETE FROM ACTIVE_SESSION where NAS_IP = ? AND NAS_PORT = ?";
inline const char* const insertdcsess =
    "INSERT INTO DCUSERSESSIONLOG (USER_ID, PARENT_ID, LOGON_TIME, SESSION_LENGTH, USER_IP, "
    "NAS_IP, DIAL_IN_PHONE, CALLING_STATION_ID, SESSION_ID, LOGON_DATE, USERNAME, REALM_NAME, "
    "NUM_INPUT_BYTES, NUM_INPUT_PKTS, NUM_OUTPUT_BYTES, NUM_OUTPUT_PKTS, ENTRY_DATE) VALUES (?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";
inline const char* const finduser =
    "select U.PASSWORD, U.ACT_STATUS, U.AUTH_ATTR_ID, U.NUM_CONCURRENT_SESSIONS, U.USER_ID, "
    "R.REALM_ID, U.DEAL_AUTH_ATTR_ID, U.USE_AUTH_ATTR from QXAUTHUSER U, QXREALM R where "
    "U.USERNAME = ?  and R.REALM_NAME = ? and U.REALM_ID = R.REALM_ID";
inline const char* const findorder =
    "select O.USER_ID, O.ORDER_STATE, O.AUTH_STATUS, O.HURL_RADIUS, D.DEAL_AUTH_ATTR_ID, "
    "D.USE_AUTH_ATTR, U.PASSWORD from CUST_ORDER O, QXDEALS D, QXAUTHUSER U where "
    "O.CUST_ORDER_ID = ? and D.DEAL_ID = O.DEAL_ID and U.USER_ID = O.USER_ID";
inline const char* const findsubscriber =
    "SELECT A.USER_ID, S.PARENT_ID FROM QXAUTHUSER A, QXSUBSCRIBER S, QXREALM R where "
    "A.USERNAME = ? AND A.USER_ID = S.USER_ID AND R.REALM_NAME = ? AND A.REALM_ID = R.REALM_ID";
inline const char* const findvassubscriber =
    "SELECT O.USER_ID, S.PARENT_ID FROM CUST_ORDER O, QXSUBSCRIBER S where O.CUST_ORDER_ID = ? "
    "AND O.USER_ID = S.USER_ID ";
inline const char* const findconcurrentsessions =
    "SELECT USER_IP FROM ACTIVE_SESSION where USER_ID = ?";
// The first write of a transaction: a row lock on the subscriber on PostgreSQL, the write lock
// of the database on SQLite. The same text runs on both.
inline const char* const locksubscriber =
    "UPDATE QXAUTHUSER SET ACT_STATUS = ACT_STATUS WHERE USER_ID = ?";
// An Accounting-Start's session: its active-session rows and its usage rows (a Stop recorded
// already), in one statement.
inline const char* const findstarted =
    "SELECT (SELECT COUNT(*) FROM ACTIVE_SESSION WHERE NAS_IP = ? AND SESSION_ID = ?), "
    "(SELECT COUNT(*) FROM DCUSERSESSIONLOG WHERE NAS_IP = ? AND SESSION_ID = ? AND USER_ID = ?)";
// A Stop's row on its NAS port: its own session's, or one made at access without a session
// id. A row of a later session on the port (its Access came in first) stays.
inline const char* const deleteportsession =
    "DELETE FROM ACTIVE_SESSION WHERE NAS_IP = ? AND NAS_PORT = ? AND (SESSION_ID = ? OR "
    "SESSION_ID = 'unknown')";
// Requests recorded with their answers (RadiusStorage::FindRecordedRequest).
// A key older than the window is no longer a copy's: the lookup disregards it, and a request
// whose claim finds it drops it and claims the key again.
inline const char* const findrequest =
    "SELECT ANSWER FROM RECORDED_REQUEST WHERE REQUEST_KEY = ? AND RECORDED_AT >= ?";
inline const char* const droprequest =
    "DELETE FROM RECORDED_REQUEST WHERE REQUEST_KEY = ? AND RECORDED_AT < ?";
inline const char* const insertrequest =
    "INSERT INTO RECORDED_REQUEST (REQUEST_KEY, RECORDED_AT, ANSWER) VALUES (?, ?, ?)";
// The answer put in a claimed key's row, where the table may be updated (SQLite has no
// rights; on PostgreSQL the role may have been granted it, asked once per connection);
// elsewhere the row is deleted and inserted again, within the rights the table has.
inline const char* const updaterequest =
    "UPDATE RECORDED_REQUEST SET ANSWER = ?, RECORDED_AT = ? WHERE REQUEST_KEY = ?";
inline const char* const updaterightrequests =
    "SELECT has_column_privilege('recorded_request', 'answer', 'UPDATE') AND "
    "has_column_privilege('recorded_request', 'recorded_at', 'UPDATE')";
inline const char* const prunerequests = "DELETE FROM RECORDED_REQUEST WHERE RECORDED_AT < ?";
inline const char* const proberequests =
    "SELECT COUNT(*) FROM RECORDED_REQUEST WHERE REQUEST_KEY = ''";

// Put before a write statement on SQLite. The SQLite driver compiles a statement it takes for
// a query once, at SQLPrepare, and keeps it; any other statement it compiles again at every
// SQLExecute, which was the largest part of a write. A write that starts with a common table
// expression is taken for a query and kept; for SQLite it is the same statement. The driver
// then reports no row count and no SQL_NO_DATA for it, and its cursor is closed after each call.
inline const char* const keptOnSqlite = "WITH KEPT(N) AS (SELECT 1) ";

inline SQLCHAR* sqlText(const char* text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text));
}

// Result columns, each with its length/null indicator. NULL reads as "" or 0; a length never
// reaches past the buffer.
template <size_t N>
struct CharColumn {
    char data[N] = {};
    SQLLEN ind = SQL_NULL_DATA;
    SQLRETURN bind(SQLHSTMT st, SQLUSMALLINT n) {
        return SQLBindCol(st, n, SQL_C_CHAR, data, SQLLEN(N), &ind);
    }
    bool isNull() const { return ind == SQL_NULL_DATA; }
    RWCString text() const {
        if (ind == SQL_NULL_DATA) return RWCString();
        size_t n = (ind < 0) ? strnlen(data, N - 1) : std::min(size_t(ind), N - 1);
        return RWCString(data, n);
    }
    char first() const { return isNull() || ind == 0 ? '\0' : data[0]; }
};

template <size_t N>
struct BinaryColumn {
    unsigned char data[N] = {};
    SQLLEN ind = SQL_NULL_DATA;
    SQLRETURN bind(SQLHSTMT st, SQLUSMALLINT n) {
        return SQLBindCol(st, n, SQL_C_BINARY, data, SQLLEN(N), &ind);
    }
    bool isNull() const { return ind == SQL_NULL_DATA; }
    RWCString bytes() const {
        if (ind == SQL_NULL_DATA) return RWCString();
        size_t n = (ind < 0) ? N : std::min(size_t(ind), N);
        return RWCString(reinterpret_cast<const char*>(data), n);
    }
};

struct IntColumn {
    SQLINTEGER value = 0;
    SQLLEN ind = SQL_NULL_DATA;
    SQLRETURN bind(SQLHSTMT st, SQLUSMALLINT n) {
        return SQLBindCol(st, n, SQL_C_LONG, &value, sizeof value, &ind);
    }
    bool isNull() const { return ind == SQL_NULL_DATA; }
    int get() const { return ind == SQL_NULL_DATA ? 0 : int(value); }
};

// One parameter of a statement. A table of them is bound in order, parameter 1 first; the
// line where a row is written names it in an error report.
struct Param {
    enum Kind { Text, TextOrNull, Int, Counter, Timestamp };
    Kind kind;
    const void* value;
    SQLLEN* ind;
    int line;
};
// The text's own bytes with its length (binary-safe).
inline Param text(const RWCString& value, SQLLEN* ind, int line = __builtin_LINE()) {
    return {Param::Text, &value, ind, line};
}
// NULL when the text is empty.
inline Param textOrNull(const RWCString& value, SQLLEN* ind, int line = __builtin_LINE()) {
    return {Param::TextOrNull, &value, ind, line};
}
inline Param integer(SQLINTEGER* value, SQLLEN* ind, int line = __builtin_LINE()) {
    return {Param::Int, value, ind, line};
}
// The indicator is the caller's: SQL_NULL_DATA for an absent counter.
inline Param counter(SQLBIGINT* value, SQLLEN* ind, int line = __builtin_LINE()) {
    return {Param::Counter, value, ind, line};
}
// "YYYY-MM-DD HH:MM:SS", as a timestamp.
inline Param timestamp(const RWCString& value, SQLLEN* ind, int line = __builtin_LINE()) {
    return {Param::Timestamp, &value, ind, line};
}

// One result column of a statement, bound in order, column 1 first; named by its line as a
// parameter is.
struct Column {
    SQLRETURN (*bind)(void* column, SQLHSTMT st, SQLUSMALLINT n);
    void* column;
    int line;
};
template <class C>
Column column(C& c, int line = __builtin_LINE()) {
    return {[](void* p, SQLHSTMT st, SQLUSMALLINT n) { return static_cast<C*>(p)->bind(st, n); },
            &c, line};
}

template <class... Details>
void catalogue(const CatalogueMessage& message, const Details&... details) {
    ml << ml.getLogMessage(message);
    ((ml << details), ...);
    ml << std::endl;
}

}  // namespace storagesql

struct RadiusStorage::ResultColumns {
    struct User {
        storagesql::BinaryColumn<128> password;
        storagesql::IntColumn actStatus, sessions;
        storagesql::CharColumn<19> authAttr, userId, realmId, dealAttr;
        storagesql::CharColumn<2> useAttr;
    } user;
    struct Order {
        storagesql::CharColumn<19> userId, dealAttr;
        storagesql::IntColumn orderState;
        storagesql::CharColumn<2> authStatus, useAttr;
        // VARCHAR(252) counts characters where the database is UTF-8: up to four octets each.
        storagesql::CharColumn<252 * 4 + 1> hurl;
        storagesql::BinaryColumn<128> password;
    } order;
    // Shared by the subscriber and the value-added-service subscriber statements.
    struct Subscriber {
        storagesql::CharColumn<19> userId, parentId;
    } subscriber;
    storagesql::CharColumn<16> sessionIp;
    storagesql::IntColumn count;
    // An Accounting-Start's session: active-session rows, usage rows.
    storagesql::IntColumn sessions, stopped;
    // An answer of at most 4096 octets as hex text.
    storagesql::CharColumn<8193> answer;
};

#endif
