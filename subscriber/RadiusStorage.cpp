// The SQL back end of the subscriber store, and the storage's life cycle.
#include "RadiusStorage.h"

#include <arpa/inet.h>
#include <db.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ApplicationResource.h"
#include "MessageLogger.h"
#include "StorageMessages.h"
#include "StorageSettings.h"
#include "StoredText.h"
#include "logstream.h"
#include "ospa.h"

namespace {

// Levels of the storage's lines on the server log.
constexpr unsigned LEVEL_INFO = 200;
constexpr unsigned LEVEL_WARNING = 300;
constexpr unsigned LEVEL_ERROR = 400;

const char* const insertactivesession =
    "INSERT INTO ACTIVE_SESSION(USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, USERNAME, "
    "REALM_NAME, START_TIME, SPEED) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, 0)";
const char* const deleteactivesession =
    "DELETE FROM ACTIVE_SESSION where (NAS_IP = ? AND NAS_PORT = ? AND NOT SESSION_ID = ?) OR "
    "(USER_IP = ? AND NOT (NAS_IP = ? AND SESSION_ID = ?))";
const char* const deleteactivesession2 = "DELETE FROM ACTIVE_SESSION where SESSION_ID = ? AND NAS_IP = ?";
const char* const deleteactivesession3 = "DELETE FROM ACTIVE_SESSION where NAS_IP = ?";
const char* const deleteactivesession4 = "DELETE FROM ACTIVE_SESSION where NAS_IP = ? AND NAS_PORT = ?";
const char* const insertdcsess =
    "INSERT INTO DCUSERSESSIONLOG (USER_ID, PARENT_ID, LOGON_TIME, SESSION_LENGTH, USER_IP, "
    "NAS_IP, DIAL_IN_PHONE, CALLING_STATION_ID, SESSION_ID, LOGON_DATE, USERNAME, REALM_NAME, "
    "NUM_INPUT_BYTES, NUM_INPUT_PKTS, NUM_OUTPUT_BYTES, NUM_OUTPUT_PKTS, ENTRY_DATE) VALUES (?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";
const char* const finduser =
    "select U.PASSWORD, U.ACT_STATUS, U.AUTH_ATTR_ID, U.NUM_CONCURRENT_SESSIONS, U.USER_ID, "
    "R.REALM_ID, U.DEAL_AUTH_ATTR_ID, U.USE_AUTH_ATTR from QXAUTHUSER U, QXREALM R where "
    "U.USERNAME = ?  and R.REALM_NAME = ? and U.REALM_ID = R.REALM_ID";
const char* const findorder =
    "select O.USER_ID, O.ORDER_STATE, O.AUTH_STATUS, O.HURL_RADIUS, D.DEAL_AUTH_ATTR_ID, "
    "D.USE_AUTH_ATTR, U.PASSWORD from CUST_ORDER O, QXDEALS D, QXAUTHUSER U where "
    "O.CUST_ORDER_ID = ? and D.DEAL_ID = O.DEAL_ID and U.USER_ID = O.USER_ID";
const char* const findsubscriber =
    "SELECT A.USER_ID, S.PARENT_ID FROM QXAUTHUSER A, QXSUBSCRIBER S, QXREALM R where "
    "A.USERNAME = ? AND A.USER_ID = S.USER_ID AND R.REALM_NAME = ? AND A.REALM_ID = R.REALM_ID";
const char* const findvassubscriber =
    "SELECT O.USER_ID, S.PARENT_ID FROM CUST_ORDER O, QXSUBSCRIBER S where O.CUST_ORDER_ID = ? "
    "AND O.USER_ID = S.USER_ID ";
const char* const findconcurrentsessions = "SELECT USER_IP FROM ACTIVE_SESSION where USER_ID = ?";

SQLCHAR* sqlText(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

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

// A dotted IPv4 address other than 0.0.0.0; placeholders such as "unknown" are not.
bool isRealAddress(const RWCString& text) {
    in_addr a{};
    return text.find('\0') == RWCString::npos && inet_pton(AF_INET, text.c_str(), &a) == 1 &&
           a.s_addr != 0;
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

template <class... Details>
void catalogue(const CatalogueMessage& message, const Details&... details) {
    ml << ml.getLogMessage(message);
    ((ml << details), ...);
    ml << std::endl;
}

}  // namespace

struct RadiusStorage::ResultColumns {
    struct User {
        BinaryColumn<128> password;
        IntColumn actStatus, sessions;
        CharColumn<19> authAttr, userId, realmId, dealAttr;
        CharColumn<2> useAttr;
    } user;
    struct Order {
        CharColumn<19> userId, dealAttr;
        IntColumn orderState;
        CharColumn<2> authStatus, useAttr;
        // VARCHAR(252) counts characters where the database is UTF-8: up to four octets each.
        CharColumn<252 * 4 + 1> hurl;
        BinaryColumn<128> password;
    } order;
    // Shared by the subscriber and the value-added-service subscriber statements.
    struct Subscriber {
        CharColumn<19> userId, parentId;
    } subscriber;
    CharColumn<16> sessionIp;
};

void* RadiusStorage::context = nullptr;
const RWCString RadiusStorage::knownSQVConnectionErrors[4] = {"CLI0106E", "CLI0107E", "CLI0108E", ""};

RadiusStorage::RadiusStorage() : columns(std::make_unique<ResultColumns>()) {}

RadiusStorage::~RadiusStorage() {
    closeUsersFile();
    FreeHandles();
    env.release();
}

void RadiusStorage::logLine(unsigned level, std::string_view text) {
    if (log) log->level(level) << text << std::endl;
}

// ---- life cycle ----

int RadiusStorage::Initialize(ApplicationResource& resources_, logstream& log_) {
    resources = &resources_;
    log = &log_;
    logLine(LEVEL_INFO, "In RadiusStorage::Initialize");
    // A connection still open (a caller that did not free it first) is dropped, not leaked.
    FreeHandles();
    closeUsersFile();
    connected = 0;

    RWCString database = settingText(*resources, subscriber_keys::DATABASE);
    if (database.equals("BerkeleyDB", RWCString::ignoreCase)) {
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
            rc = file.empty() ? ENOENT
                              : db->open(db, nullptr, file.c_str(), nullptr, DB_UNKNOWN, DB_RDONLY, 0);
            if (rc != 0) db->close(db, 0);
        }
        if (rc != 0) {
            log->level(LEVEL_ERROR) << "Failed to open DB file: " << file << " " << db_strerror(rc)
                                  << std::endl;
            catalogue(msg::storage::UsersFileNotOpened);
            return 0;
        }
        usersDb = db;
    } else if (database.equals("oracle", RWCString::ignoreCase)) {
        logLine(LEVEL_ERROR, "Program not compiled with Oracle Support");
        catalogue(msg::storage::NoOracle);
        return 0;
    } else if (database.equals("sqv", RWCString::ignoreCase)) {
        if (InitializeSQV() == 0) {
            logLine(LEVEL_ERROR, "Failed to Initialize SQV");
            catalogue(msg::storage::SqvNotInitialized);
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
            logLine(LEVEL_ERROR, "Failed to allocate env handle ");
            catalogue(msg::storage::EnvNotAllocated);
            return 0;
        }
    }
    if (dbc.allocate(env.get()) != SQL_SUCCESS) {
        logLine(LEVEL_ERROR, "Failed to allocate dbc handle ");
        catalogue(msg::storage::DbcNotAllocated);
        return 0;
    }
    SQLRETURN rc = SQLConnect(dbc.get(), sqlText(service.c_str()), SQL_NTS, sqlText(user.c_str()),
                              SQL_NTS, sqlText(password.c_str()), SQL_NTS);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) dbc.setConnected(true);
    if (rc != SQL_SUCCESS) {
        SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), rc);
        logLine(LEVEL_ERROR, "Failed to allocate SQL Connect handle ");
        catalogue(msg::storage::NotConnected);
        FreeHandles();
        return 0;
    }
    log->level(LEVEL_INFO) << "Connected to " << service << std::endl;
    catalogue(msg::storage::Connected, service);

    struct Prepared {
        OdbcHandle* handle;
        const char* text;
    };
    const Prepared prepared[] = {{&insertactivesessionhp, insertactivesession},
                                 {&deleteactivesessionhp, deleteactivesession},
                                 {&deleteactivesession2hp, deleteactivesession2},
                                 {&deleteactivesession3hp, deleteactivesession3},
                                 {&deleteactivesession4hp, deleteactivesession4},
                                 {&insertdcsesshp, insertdcsess}};
    for (const Prepared& p : prepared) {
        if (SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), p.handle->allocate(dbc.get())) != 0)
            return 0;
        if (check(__LINE__, *p.handle, SQLPrepare(p.handle->get(), sqlText(p.text), SQL_NTS)) != 0)
            return 0;
    }
    return 1;
}

void RadiusStorage::FreeHandles() {
    connected = 0;
    // Statements first (the per-call ones too, should a check drop the connection while one
    // is open), then the connection.
    for (OdbcHandle* st : {&finduserhp, &findvasuserhp, &insertactivesessionhp, &deleteactivesessionhp,
                           &deleteactivesession2hp, &deleteactivesession3hp, &deleteactivesession4hp,
                           &findsubscriberhp, &findvassubscriberhp, &insertdcsesshp,
                           &findconcurrentsessionshp})
        st->release();
    dbc.release();
}

void RadiusStorage::ensureConnected() {
    if (connected || !haveStore()) return;
    FreeHandles();
    Initialize(*resources, *log);
}

// ---- checking calls ----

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
    switch (rc) {
    case SQL_SUCCESS:
    case SQL_NO_DATA:
        return rc;
    case SQL_SUCCESS_WITH_INFO:
        if (log)
            log->level(LEVEL_ERROR) << "Error - SQL_SUCCESS_WITH_INFO" << " Line Number " << line
                                  << std::endl;
        ml << ml.getLogMessage(msg::storage::SuccessWithInfo);
        catalogue(msg::storage::LineNumber, line);
        break;
    case SQL_INVALID_HANDLE:
        if (log)
            log->level(LEVEL_ERROR) << "Error - SQL_INVALID_HANDLE" << " Line Number " << line
                                  << std::endl;
        ml << ml.getLogMessage(msg::storage::InvalidHandle);
        catalogue(msg::storage::LineNumber, line);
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
            if (SQLGetConnectAttr(dbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr) == SQL_SUCCESS &&
                dead == SQL_CD_TRUE)
                lost = true;
        }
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
    if (lost) FreeHandles();
    return rc;
}

// ---- lookups ----

bool RadiusStorage::notInDatabase(OdbcHandle& statement, SQLRETURN rc, const RWCString& shown) {
    if (rc != SQL_ERROR || !statement) return false;
    std::string state, message;
    if (!isDataException(statement.get(), state, message)) return false;
    if (log)
        log->level(LEVEL_WARNING) << "Not a value the database can hold, no such subscriber: " << shown
                                << " (" << state << " " << storedtext::forLog(message) << ")" << std::endl;
    return true;
}

int RadiusStorage::LookupUser(RWCString& username, const RWCString& realm, RWCString& password,
                              int& actStatus, RWCString& authAttrId, int& numConcurrentSessions,
                              RWCString& userId, RWCString& realmId, RWCString& dealAuthAttrId,
                              char& useAuthAttr) {
    if (usersDb)
        return LookupUserBerkDB(username, realm, password, actStatus, authAttrId, numConcurrentSessions);
    ensureConnected();
    if (!connected) {
        logLine(LEVEL_ERROR, "No database available, incorrect configuration");
        catalogue(msg::storage::NoDatabase);
        return 0;
    }
    return LookupUserSQV(username, realm, password, actStatus, authAttrId, numConcurrentSessions,
                         userId, realmId, dealAuthAttrId, useAuthAttr);
}

int RadiusStorage::LookupVasUser(const RWCString& orderId, RWCString& username, RWCString& password,
                                 RWCString& userId, RWCString& dealAuthAttrId, char& useAuthAttr,
                                 RWCString& hurlRadius) {
    if (!usersDb) ensureConnected();
    // The users file has no orders: no SQL store to ask.
    if (!connected || usersDb) {
        logLine(LEVEL_ERROR, "No database available, incorrect configuration");
        catalogue(msg::storage::NoDatabase);
        return 0;
    }
    return LookupVasUserSQV(orderId, username, password, userId, dealAuthAttrId, useAuthAttr,
                            hurlRadius);
}

int RadiusStorage::decryptOrReport(const RWCString& userId, const RWCString& username,
                                   RWCString& password) {
    if (DecryptPassword(userId, password) == 1) return 1;
    if (log)
        log->level(LEVEL_ERROR) << "Error while decrypting password for the following user_id and username: "
                              << userId << "/" << storedtext::forLog(username) << std::endl;
    catalogue(msg::storage::NotDecrypted, userId,
              "/", storedtext::forLog(username));
    return 0;
}

int RadiusStorage::LookupUserSQV(RWCString& username, const RWCString& realm, RWCString& password,
                                 int& actStatus, RWCString& authAttrId, int& numConcurrentSessions,
                                 RWCString& userId, RWCString& realmId, RWCString& dealAuthAttrId,
                                 char& useAuthAttr) {
    ResultColumns::User& c = columns->user;
    SQLLEN userInd = 0, realmInd = 0;
    // Copies: the bound buffers must not change while the statement runs.
    const RWCString user = username, realmText = realm;
    const RWCString shown = storedtext::forLog(user) + "/" + storedtext::forLog(realmText);

    StatementScope scope(finduserhp);
    if (!finduserhp) {
        // Prepared on first use on this connection, kept until the connection is dropped.
        if (SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), finduserhp.allocate(dbc.get())) != 0)
            return 0;
        // The statement text holds no escapes, so a driver that refuses this loses nothing.
        SQLSetStmtAttr(finduserhp.get(), SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0);
        SQLHSTMT st = finduserhp.get();
        if (check(__LINE__, finduserhp, SQLPrepare(st, sqlText(finduser), SQL_NTS)) != 0) return 0;
        if (check(__LINE__, finduserhp, c.password.bind(st, 1)) != 0 ||
            check(__LINE__, finduserhp, c.actStatus.bind(st, 2)) != 0 ||
            check(__LINE__, finduserhp, c.authAttr.bind(st, 3)) != 0 ||
            check(__LINE__, finduserhp, c.sessions.bind(st, 4)) != 0 ||
            check(__LINE__, finduserhp, c.userId.bind(st, 5)) != 0 ||
            check(__LINE__, finduserhp, c.realmId.bind(st, 6)) != 0 ||
            check(__LINE__, finduserhp, c.dealAttr.bind(st, 7)) != 0 ||
            check(__LINE__, finduserhp, c.useAttr.bind(st, 8)) != 0)
            return 0;
    }
    c = ResultColumns::User{};
    SQLHSTMT st = finduserhp.get();
    if (check(__LINE__, finduserhp, bindText(st, 1, user, &userInd)) != 0) return 0;
    if (check(__LINE__, finduserhp, bindText(st, 2, realmText, &realmInd)) != 0) return 0;

    SQLRETURN rc = SQLExecute(st);
    if (rc == SQL_NO_DATA) {
        if (log) log->level(LEVEL_WARNING) << "Failure  Finding user! " << shown << std::endl;
        scope.keep();
        endCall(__LINE__, finduserhp, true);
        username = "";
        password = "";
        return 1;
    }
    bool fetchFailed = false, unknown = false;
    if (rc != SQL_SUCCESS) {
        // A failed execution is reported with its own diagnostics (a lost connection shows
        // here, not in the fetch that would follow).
        if (!(unknown = notInDatabase(finduserhp, rc, shown))) check(__LINE__, finduserhp, rc);
        fetchFailed = !unknown;
    } else {
        rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) {
            if (log) log->level(LEVEL_WARNING) << "Failure  Finding Fetch Data: " << shown << std::endl;
            username = "";
            password = "";
        } else if (rc != SQL_SUCCESS) {
            if (!(unknown = notInDatabase(finduserhp, rc, shown))) check(__LINE__, finduserhp, rc);
            fetchFailed = !unknown;
        }
    }
    if (fetchFailed) {
        if (log) log->level(LEVEL_ERROR) << "Failure  Fetching user! " << shown << std::endl;
        catalogue(msg::storage::UserNotFetched, shown);
    }
    // A statement that failed is freed and prepared again by the next call.
    scope.keep();
    endCall(__LINE__, finduserhp, !fetchFailed && !unknown);

    if (fetchFailed) return 0;
    if (unknown) username = "";
    if (username.empty()) {
        password = "";
        return 1;
    }
    // An inactive account looks like an unknown one; so does one whose status or password
    // was never filled in, which must not let anybody in.
    if (c.actStatus.isNull() || c.actStatus.get() != 0) {
        username = "";
        password = "";
        return 1;
    }
    if (c.password.isNull()) {
        if (log) log->level(LEVEL_WARNING) << "Subscriber has no stored password: " << shown << std::endl;
        username = "";
        password = "";
        return 1;
    }
    password = c.password.bytes();
    authAttrId = c.authAttr.text();
    userId = c.userId.text();
    realmId = c.realmId.text();
    dealAuthAttrId = c.dealAttr.text();
    numConcurrentSessions = c.sessions.get();
    actStatus = c.actStatus.get();
    useAuthAttr = c.useAttr.first();

    if (!settingOn(*resources, subscriber_keys::ENCRYPT)) return 1;
    return decryptOrReport(userId, user, password);
}

int RadiusStorage::LookupVasUserSQV(const RWCString& orderId, RWCString& username,
                                    RWCString& password, RWCString& userId,
                                    RWCString& dealAuthAttrId, char& useAuthAttr,
                                    RWCString& hurlRadius) {
    ResultColumns::Order& c = columns->order;
    SQLLEN orderInd = 0;
    const RWCString order = orderId, user = username;
    const RWCString shownOrder = storedtext::forLog(order), shownUser = storedtext::forLog(user);

    StatementScope scope(findvasuserhp);
    if (!findvasuserhp) {
        // Prepared on first use on this connection, kept until the connection is dropped.
        if (SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), findvasuserhp.allocate(dbc.get())) != 0) {
            logLine(LEVEL_ERROR, "Failure on SQL Alloc handle for findvasuserhp");
            return 0;
        }
        SQLHSTMT st = findvasuserhp.get();
        SQLSetStmtAttr(st, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0);
        if (check(__LINE__, findvasuserhp, SQLPrepare(st, sqlText(findorder), SQL_NTS)) != 0) {
            logLine(LEVEL_ERROR, "Failure on SQL Prepare for findvasuserhp");
            return 0;
        }
        if (check(__LINE__, findvasuserhp, c.userId.bind(st, 1)) != 0 ||
            check(__LINE__, findvasuserhp, c.orderState.bind(st, 2)) != 0 ||
            check(__LINE__, findvasuserhp, c.authStatus.bind(st, 3)) != 0 ||
            check(__LINE__, findvasuserhp, c.hurl.bind(st, 4)) != 0 ||
            check(__LINE__, findvasuserhp, c.dealAttr.bind(st, 5)) != 0 ||
            check(__LINE__, findvasuserhp, c.useAttr.bind(st, 6)) != 0 ||
            check(__LINE__, findvasuserhp, c.password.bind(st, 7)) != 0)
            return 0;
    }
    c = ResultColumns::Order{};
    SQLHSTMT st = findvasuserhp.get();
    if (check(__LINE__, findvasuserhp, bindText(st, 1, order, &orderInd)) != 0) {
        logLine(LEVEL_ERROR, "Failure on SQL Bind Parameter for findvasuserhp");
        return 0;
    }

    SQLRETURN rc = SQLExecute(st);
    if (rc == SQL_NO_DATA) {
        if (log)
            log->level(LEVEL_WARNING) << "Failure: Order not found for VAS username " << shownUser << std::endl;
        catalogue(msg::storage::OrderNotFound, shownUser);
        scope.keep();
        endCall(__LINE__, findvasuserhp, true);
        username = "";
        password = "";
        return 1;
    }
    bool fetchFailed = false, unknown = false;
    if (rc != SQL_SUCCESS) {
        if (!(unknown = notInDatabase(findvasuserhp, rc, shownUser))) check(__LINE__, findvasuserhp, rc);
        fetchFailed = !unknown;
    } else {
        rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) {
            if (log)
                log->level(LEVEL_WARNING)
                    << "Failure: Order data not found for VAS user associated with order id "
                    << shownOrder << std::endl;
            catalogue(msg::storage::OrderDataNotFound,
                      shownUser);
            username = "";
            password = "";
        } else if (rc != SQL_SUCCESS) {
            if (!(unknown = notInDatabase(findvasuserhp, rc, shownUser))) check(__LINE__, findvasuserhp, rc);
            fetchFailed = !unknown;
        }
    }
    if (fetchFailed) {
        if (log) log->level(LEVEL_ERROR) << "Failure fetching VAS user order " << shownOrder << std::endl;
        catalogue(msg::storage::OrderNotFetched, shownOrder);
    }
    // A statement that failed is freed and prepared again by the next call.
    scope.keep();
    if (endCall(__LINE__, findvasuserhp, !fetchFailed && !unknown) != SQL_SUCCESS && log)
        log->level(LEVEL_ERROR) << "Failure  Unable to free DB handle when fetching customer order "
                              << shownOrder << std::endl;

    if (fetchFailed) return 0;
    if (unknown) username = "";
    if (username.empty()) {
        password = "";
        return 1;
    }

    userId = c.userId.text();
    hurlRadius = c.hurl.text();
    dealAuthAttrId = c.dealAttr.text();
    useAuthAttr = c.useAttr.first();
    password = c.password.bytes();

    int orderState = c.orderState.get();
    char authStatus = c.authStatus.first();
    if (authStatus == 'C' && orderState != 4 && orderState != 5) {
        if (c.password.isNull()) {
            // The order's subscriber has no password yet: it matches nothing.
            if (log)
                log->level(LEVEL_WARNING) << "Subscriber of order " << shownOrder
                                        << " has no stored password: " << shownUser << std::endl;
            username = "";
            password = "";
            return 1;
        }
        if (!settingOn(*resources, subscriber_keys::ENCRYPT)) return 1;
        return decryptOrReport(userId, user, password);
    }
    if (log)
        log->level(LEVEL_WARNING)
            << "Authentication failed for a session associated with a value-added service order. "
            << "Either the order's authorization status is not in the complete state or the order "
               "failed or was cancelled. "
            << "The order number is " << shownOrder
            << " and the order state and authorization status are " << orderState << "/"
            << (authStatus ? std::string(1, authStatus) : std::string()) << std::endl;
    catalogue(msg::storage::OrderNotComplete,
              shownOrder);
    username = "";
    password = "";
    return 1;
}

// ---- active sessions ----

void RadiusStorage::InsertActiveSession(const RWCString& userId, const RWCString& sessionId,
                                        const RWCString& nasIp, int nasPort, const RWCString& userIp,
                                        const RWCString& username, const RWCString& realm) {
    if (usersDb) return;
    ensureConnected();
    // Rows hold texts from the wire made valid for the database (see StoredText.h); the
    // deletes below match them in the same form.
    using storedtext::storable;
    if (connected)
        InsertActiveSessionSQV(storable(userId), storable(sessionId), storable(nasIp), nasPort,
                               storable(userIp), storable(username), storable(realm));
}

void RadiusStorage::DeleteActiveSession(const RWCString& sessionId, const RWCString& nasIp) {
    if (usersDb) return;
    ensureConnected();
    if (connected) DeleteActiveSessionSQV(storedtext::storable(sessionId), storedtext::storable(nasIp));
}

void RadiusStorage::DeleteActiveSession(const RWCString& nasIp, int nasPort) {
    if (usersDb) return;
    ensureConnected();
    if (connected) DeleteActiveSessionSQV(storedtext::storable(nasIp), nasPort);
}

void RadiusStorage::DeleteAllNasSessions(const RWCString& nasIp) {
    if (usersDb) return;
    ensureConnected();
    if (connected) DeleteAllNasSessionsSQV(storedtext::storable(nasIp));
}

void RadiusStorage::InsertActiveSessionSQV(const RWCString& userId, const RWCString& sessionId,
                                           const RWCString& nasIp, int nasPort,
                                           const RWCString& userIp, const RWCString& username,
                                           const RWCString& realm) {
    SQLINTEGER port = nasPort;
    SQLLEN ind[7] = {};
    if (!settingOn(*resources, subscriber_keys::ALLOW_ISDN_DUAL_SESSION)) {
        SQLHSTMT st = deleteactivesessionhp.get();
        // A placeholder such as "unknown" binds as NULL, which matches no row.
        if (check(__LINE__, deleteactivesessionhp, bindText(st, 1, nasIp, &ind[0])) != 0 ||
            check(__LINE__, deleteactivesessionhp, bindInt(st, 2, &port, &ind[1])) != 0 ||
            check(__LINE__, deleteactivesessionhp, bindText(st, 3, sessionId, &ind[2])) != 0 ||
            check(__LINE__, deleteactivesessionhp, bindText(st, 4, userIp, &ind[3])) != 0 ||
            check(__LINE__, deleteactivesessionhp, bindText(st, 5, nasIp, &ind[4])) != 0 ||
            check(__LINE__, deleteactivesessionhp, bindText(st, 6, sessionId, &ind[5])) != 0)
            return;
        if (!isRealAddress(userIp)) ind[3] = SQL_NULL_DATA;
        check(__LINE__, deleteactivesessionhp, SQLExecute(st));
        if (!connected) return;
        SQLFreeStmt(st, SQL_RESET_PARAMS);
    }
    SQLHSTMT st = insertactivesessionhp.get();
    if (check(__LINE__, insertactivesessionhp, bindText(st, 1, userId, &ind[0])) != 0 ||
        check(__LINE__, insertactivesessionhp, bindText(st, 2, nasIp, &ind[1])) != 0 ||
        check(__LINE__, insertactivesessionhp, bindInt(st, 3, &port, &ind[2])) != 0 ||
        check(__LINE__, insertactivesessionhp, bindText(st, 4, sessionId, &ind[3])) != 0 ||
        check(__LINE__, insertactivesessionhp, bindText(st, 5, userIp, &ind[4])) != 0 ||
        check(__LINE__, insertactivesessionhp, bindText(st, 6, username, &ind[5])) != 0 ||
        check(__LINE__, insertactivesessionhp, bindText(st, 7, realm, &ind[6])) != 0)
        return;
    check(__LINE__, insertactivesessionhp, SQLExecute(st));
    if (!connected) return;
    SQLFreeStmt(st, SQL_RESET_PARAMS);
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc.get(), SQL_COMMIT);
    if (rc != SQL_SUCCESS) {
        SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), rc);
        logLine(LEVEL_ERROR, "Failure to Close insertactivesession transaction");
    }
}

void RadiusStorage::DeleteActiveSessionSQV(const RWCString& sessionId, const RWCString& nasIp) {
    SQLLEN ind[2] = {};
    SQLHSTMT st = deleteactivesession2hp.get();
    if (check(__LINE__, deleteactivesession2hp, bindText(st, 1, sessionId, &ind[0])) != 0 ||
        check(__LINE__, deleteactivesession2hp, bindText(st, 2, nasIp, &ind[1])) != 0)
        return;
    check(__LINE__, deleteactivesession2hp, SQLExecute(st));
    if (connected) SQLFreeStmt(st, SQL_RESET_PARAMS);
}

void RadiusStorage::DeleteActiveSessionSQV(const RWCString& nasIp, int nasPort) {
    SQLINTEGER port = nasPort;
    SQLLEN ind[2] = {};
    SQLHSTMT st = deleteactivesession4hp.get();
    if (check(__LINE__, deleteactivesession4hp, bindText(st, 1, nasIp, &ind[0])) != 0 ||
        check(__LINE__, deleteactivesession4hp, bindInt(st, 2, &port, &ind[1])) != 0)
        return;
    check(__LINE__, deleteactivesession4hp, SQLExecute(st));
    if (connected) SQLFreeStmt(st, SQL_RESET_PARAMS);
}

void RadiusStorage::DeleteAllNasSessionsSQV(const RWCString& nasIp) {
    SQLLEN ind = 0;
    SQLHSTMT st = deleteactivesession3hp.get();
    if (check(__LINE__, deleteactivesession3hp, bindText(st, 1, nasIp, &ind)) != 0) return;
    check(__LINE__, deleteactivesession3hp, SQLExecute(st));
    if (connected) SQLFreeStmt(st, SQL_RESET_PARAMS);
}

int RadiusStorage::FindConcurrentSessions(const RWCString& userId, int& count,
                                          RWCStringRWGOrderedVector& userIps) {
    if (!usersDb) ensureConnected();
    RWCString database = haveStore() ? settingText(*resources, subscriber_keys::DATABASE) : RWCString();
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
    const RWCString id = userId;
    SQLLEN idInd = 0;
    CharColumn<16>& ipCol = columns->sessionIp;

    StatementScope scope(findconcurrentsessionshp);
    if (!findconcurrentsessionshp) {
        // Prepared on first use on this connection, kept until the connection is dropped.
        if (SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), findconcurrentsessionshp.allocate(dbc.get())) != 0)
            return 0;
        SQLHSTMT st = findconcurrentsessionshp.get();
        if (check(__LINE__, findconcurrentsessionshp, SQLPrepare(st, sqlText(findconcurrentsessions), SQL_NTS)) != 0 ||
            check(__LINE__, findconcurrentsessionshp, ipCol.bind(st, 1)) != 0)
            return 0;
    }
    SQLHSTMT st = findconcurrentsessionshp.get();
    if (check(__LINE__, findconcurrentsessionshp, bindText(st, 1, id, &idInd)) != 0) return 0;
    userIps.clear();
    count = 0;
    SQLRETURN rc = SQLExecute(st);
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {
        check(__LINE__, findconcurrentsessionshp, rc);
        return 0;
    }
    while (rc == SQL_SUCCESS) {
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
    scope.keep();
    endCall(__LINE__, findconcurrentsessionshp, true);
    return 1;
}

// ---- usage rows ----

int RadiusStorage::RecordAccountingSQV(const RWCString& username, const RWCString& realm, int isVas,
                                       const RWCString& orderId, time_t& startTime, int sessionLength,
                                       const RWCString& userIp, const RWCString& nasIp,
                                       const RWCString& dialInPhone,
                                       const RWCString& callingStationId, const RWCString& sessionId,
                                       AcctCounter inputBytes, AcctCounter inputPkts,
                                       AcctCounter outputBytes, AcctCounter outputPkts) {
    if (usersDb) return 0;
    ensureConnected();
    if (!connected) {
        logLine(LEVEL_ERROR, "No database available, incorrect configuration");
        return 0;
    }
    const RWCString user = username, realmText = realm, order = orderId;
    const RWCString shown = isVas ? storedtext::forLog(order)
                                  : storedtext::forLog(user) + "@" + storedtext::forLog(realmText);
    OdbcHandle& find = isVas ? findvassubscriberhp : findsubscriberhp;
    ResultColumns::Subscriber& c = columns->subscriber;
    SQLLEN pind[2] = {};
    {
        StatementScope scope(find);
        if (!find) {
            // Prepared on first use on this connection, kept until the connection is dropped.
            if (SQVCheckErr(__LINE__, SQL_HANDLE_DBC, dbc.get(), find.allocate(dbc.get())) != 0) return 0;
            SQLHSTMT st = find.get();
            if (check(__LINE__, find, SQLPrepare(st, sqlText(isVas ? findvassubscriber : findsubscriber), SQL_NTS)) != 0 ||
                check(__LINE__, find, c.userId.bind(st, 1)) != 0 ||
                check(__LINE__, find, c.parentId.bind(st, 2)) != 0)
                return 0;
        }
        c = ResultColumns::Subscriber{};
        SQLHSTMT st = find.get();
        if (isVas) {
            if (check(__LINE__, find, bindText(st, 1, order, &pind[0])) != 0) return 0;
        } else if (check(__LINE__, find, bindText(st, 1, user, &pind[0])) != 0 ||
                   check(__LINE__, find, bindText(st, 2, realmText, &pind[1])) != 0) {
            return 0;
        }
        SQLRETURN rc = SQLExecute(st);
        if (rc == SQL_NO_DATA) return 0;
        if (rc != SQL_SUCCESS) {
            if (!notInDatabase(find, rc, shown)) check(__LINE__, find, rc);
            return 0;
        }
        rc = SQLFetch(st);
        if (rc != SQL_SUCCESS) {
            if (!notInDatabase(find, rc, shown)) check(__LINE__, find, rc);
            if (log) {
                if (isVas)
                    log->level(LEVEL_ERROR) << "Failure fetching subscriber record for VAS user with order ID: "
                                          << shown << std::endl;
                else
                    log->level(LEVEL_ERROR) << "Failure  Fetching subscriber for " << shown << std::endl;
            }
            catalogue(msg::storage::SubscriberNotFetched);
            return 0;
        }
        scope.keep();
        if (endCall(__LINE__, find, true) != SQL_SUCCESS)
            logLine(LEVEL_ERROR, isVas ? "Failure  Unable to free DB handle when fetching VAS user  "
                                     : "Failure  Unable to free DB handle when fetching subscriber ");
    }

    RWCString subscriberId = c.userId.text();
    RWCString parentId = c.parentId.isNull() ? subscriberId : c.parentId.text();

    char logonTime[28] = {}, logonDate[28] = {};
    tm local{};
    time_t start = startTime;
    if (!localtime_r(&start, &local)) {
        logLine(LEVEL_ERROR, "Failure  start time out of range for dcusersessionlog");
        return 0;
    }
    strftime(logonTime, sizeof logonTime, "%H%M%S", &local);
    // The form both databases read as the same timestamp.
    strftime(logonDate, sizeof logonDate, "%Y-%m-%d %H:%M:%S", &local);
    const RWCString logonTimeText(logonTime), logonDateText(logonDate);
    // Texts from the wire go into the row made valid for the database (see StoredText.h).
    const RWCString rowUserIp = storedtext::storable(userIp), rowNasIp = storedtext::storable(nasIp),
                    rowPhone = storedtext::storable(dialInPhone),
                    rowCalling = storedtext::storable(callingStationId),
                    rowSession = storedtext::storable(sessionId), rowUser = storedtext::storable(user),
                    rowRealm = storedtext::storable(realmText);

    SQLINTEGER length = sessionLength;
    SQLBIGINT counters[4] = {};
    SQLLEN ind[16] = {};
    const AcctCounter* given[4] = {&inputBytes, &inputPkts, &outputBytes, &outputPkts};
    for (int i = 0; i < 4; ++i) {
        if (!given[i]->has_value()) {
            ind[12 + i] = SQL_NULL_DATA;
        } else if (**given[i] > uint64_t(INT64_MAX)) {
            logLine(LEVEL_ERROR, "Failure  counter out of range for dcusersessionlog");
            return 0;
        } else {
            counters[i] = SQLBIGINT(**given[i]);
        }
    }
    SQLHSTMT st = insertdcsesshp.get();
    OdbcHandle& h = insertdcsesshp;
    if (check(__LINE__, h, bindText(st, 1, subscriberId, &ind[0])) != 0 ||
        check(__LINE__, h, bindText(st, 2, parentId, &ind[1])) != 0 ||
        check(__LINE__, h, bindText(st, 3, logonTimeText, &ind[2])) != 0 ||
        check(__LINE__, h, bindInt(st, 4, &length, &ind[3])) != 0 ||
        check(__LINE__, h, bindTextOrNull(st, 5, rowUserIp, &ind[4])) != 0 ||
        check(__LINE__, h, bindTextOrNull(st, 6, rowNasIp, &ind[5])) != 0 ||
        check(__LINE__, h, bindTextOrNull(st, 7, rowPhone, &ind[6])) != 0 ||
        check(__LINE__, h, bindTextOrNull(st, 8, rowCalling, &ind[7])) != 0 ||
        check(__LINE__, h, bindTextOrNull(st, 9, rowSession, &ind[8])) != 0 ||
        check(__LINE__, h,
              SQLBindParameter(st, 10, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_TIMESTAMP, 19, 0,
                               const_cast<char*>(logonDateText.c_str()),
                               SQLLEN(logonDateText.size() + 1), &(ind[9] = SQL_NTS))) != 0 ||
        check(__LINE__, h, bindTextOrNull(st, 11, rowUser, &ind[10])) != 0 ||
        check(__LINE__, h, bindTextOrNull(st, 12, rowRealm, &ind[11])) != 0)
        return 0;
    for (int i = 0; i < 4; ++i)
        if (check(__LINE__, h, bindCounter(st, SQLUSMALLINT(13 + i), &counters[i], &ind[12 + i])) != 0)
            return 0;
    SQLRETURN rc = SQLExecute(st);
    check(__LINE__, h, rc);
    if (connected) SQLFreeStmt(st, SQL_RESET_PARAMS);
    return rc == SQL_SUCCESS ? 1 : 0;
}
