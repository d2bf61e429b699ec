#include "SqliteConnection.h"

#include <dlfcn.h>
#include <sqlext.h>
#include <strings.h>

#include <optional>

#include "DurableCommits.h"
#include "StorageSql.h"
#include "logstream.h"

namespace sqliteconnection {
namespace {

using storagesql::LEVEL_INFO;
using storagesql::LEVEL_WARNING;

using GetProfileString = int (*)(const char*, const char*, const char*, char*, int, const char*);

// The installer library reads odbc.ini the way the driver does (the user's file, then the
// system's); the driver manager does not export it, so it is looked up at run time.
GetProfileString profileReader() {
    static const GetProfileString reader = [] {
        void* lib = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
        return lib ? reinterpret_cast<GetProfileString>(dlsym(lib, "SQLGetPrivateProfileString"))
                   : nullptr;
    }();
    return reader;
}

SQLCHAR* sql(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

// Runs one statement; gives the first column of its first row as text ("" when it returns
// no row), or nothing when it failed, with the driver's message in `error`.
std::optional<std::string> run(SQLHDBC dbc, const char* text, std::string& error) {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st) != SQL_SUCCESS) {
        error = "no statement handle";
        return std::nullopt;
    }
    std::optional<std::string> result;
    SQLRETURN rc = SQLExecDirect(st, sql(text), SQL_NTS);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) {
        result.emplace();
        SQLSMALLINT columns = 0;
        if (rc != SQL_NO_DATA && SQLNumResultCols(st, &columns) == SQL_SUCCESS && columns > 0 &&
            SQLFetch(st) == SQL_SUCCESS) {
            char value[4096] = {};
            SQLLEN length = 0;
            if (SQLGetData(st, 1, SQL_C_CHAR, value, sizeof value, &length) == SQL_SUCCESS &&
                length != SQL_NULL_DATA)
                result = value;
        }
    } else {
        SQLCHAR state[6] = {}, message[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (SQLGetDiagRec(SQL_HANDLE_STMT, st, 1, state, &native, message, sizeof message,
                          &length) == SQL_SUCCESS)
            error = reinterpret_cast<char*>(message);
        else
            error = "no diagnostic";
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return result;
}

std::string synchronousName(const std::string& level) {
    static const char* const names[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
    if (level.size() == 1 && level[0] >= '0' && level[0] <= '3') return names[level[0] - '0'];
    return level;
}

}  // namespace

bool isSqlite(SQLHDBC dbc) {
    char name[64] = {};
    SQLSMALLINT length = 0;
    if (SQLGetInfo(dbc, SQL_DBMS_NAME, name, sizeof name, &length) != SQL_SUCCESS) return false;
    return strncasecmp(name, "SQLite", 6) == 0;
}

std::string dataSourceOption(const char* service, const char* key) {
    GetProfileString reader = profileReader();
    if (!reader || !service || !*service) return {};
    char value[256] = {};
    if (reader(service, key, "", value, sizeof value, "odbc.ini") <= 0) return {};
    std::string text = value;
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

bool configure(SQLHDBC dbc, const char* service, const char* user, const char* password,
               logstream& log) {
    std::string error;

    // The driver waits for a lock in a loop of its own, as long as the data source's Timeout
    // says, 100 s when it says nothing; SQLite's busy timeout does not shorten that loop. The
    // driver takes the value only when connecting, so a data source without one is connected
    // again with it.
    std::string timeout = dataSourceOption(service, OPTION_TIMEOUT);
    if (timeout.empty()) {
        const std::string name = service;
        const std::string wanted = std::to_string(BUSY_TIMEOUT_MS);
        bool reconnected = false;
        if (name.find_first_of(";{}=") == std::string::npos) {
            SQLDisconnect(dbc);
            const std::string in = "DSN=" + name + ";" + OPTION_TIMEOUT + "=" + wanted;
            SQLCHAR out[1024];
            SQLSMALLINT outLength = 0;
            const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, sql(in.c_str()), SQL_NTS, out,
                                                  sizeof out, &outLength, SQL_DRIVER_NOPROMPT);
            reconnected = rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
            if (!reconnected) {
                log.level(LEVEL_WARNING)
                    << "SQLite lock wait not set, the driver's default stays" << std::endl;
                const SQLRETURN again = SQLConnect(dbc, sql(service), SQL_NTS, sql(user), SQL_NTS,
                                                   sql(password), SQL_NTS);
                if (again != SQL_SUCCESS && again != SQL_SUCCESS_WITH_INFO) return false;
            }
        }
        if (reconnected) timeout = wanted;
    }
    // SQLite's own wait would come on top of the driver's loop; without it the loop alone
    // decides, retrying every 10 ms.
    if (!run(dbc, "PRAGMA busy_timeout = 0", error))
        log.level(LEVEL_WARNING) << "SQLite busy timeout not cleared: " << error << std::endl;

    // The mode is kept in the database file: the first connection switches a file made in
    // the default rollback-journal mode, the later ones find it switched.
    if (dataSourceOption(service, OPTION_JOURNAL).empty()) {
        const auto mode = run(dbc, "PRAGMA journal_mode = WAL", error);
        if (!mode)
            log.level(LEVEL_WARNING)
                << "SQLite write-ahead log not switched on: " << error << std::endl;
        else if (strcasecmp(mode->c_str(), "wal") != 0)
            log.level(LEVEL_WARNING) << "SQLite write-ahead log not switched on: the database "
                                     << "stays in journal mode " << *mode << std::endl;
    }

    // An answer promises that its rows are on the disk. In the write-ahead log a commit need
    // not wait for the disk while it holds the write lock (synchronous NORMAL): the log is
    // synced after it, outside the lock, once for all the commits of all serving processes
    // made before that sync, and the answer waits for it (DurableCommits.h). Any other journal
    // waits at each commit (FULL). A data source's own SyncPragma is what it says.
    const std::string mode = run(dbc, "PRAGMA journal_mode", error).value_or("unknown");
    std::string sharedSyncOf;
    if (dataSourceOption(service, OPTION_SYNC).empty()) {
        if (strcasecmp(mode.c_str(), "wal") == 0)
            sharedSyncOf =
                run(dbc, "SELECT file FROM pragma_database_list WHERE name = 'main'", error)
                    .value_or("");
        const char* level = sharedSyncOf.empty() ? "PRAGMA synchronous = FULL"
                                                 : "PRAGMA synchronous = NORMAL";
        if (!run(dbc, level, error)) {
            log.level(LEVEL_WARNING)
                << "SQLite synchronous " << (sharedSyncOf.empty() ? "FULL" : "NORMAL")
                << " not set: " << error << std::endl;
            sharedSyncOf.clear();
        }
    }
    const std::string sync =
        synchronousName(run(dbc, "PRAGMA synchronous", error).value_or("unknown"));
    if (!sharedSyncOf.empty() && sync == "NORMAL")
        durablecommits::use(sharedSyncOf);
    else
        durablecommits::drop();
    log.level(LEVEL_INFO) << "SQLite database: journal mode " << mode << ", synchronous " << sync
                          << (durablecommits::inUse() ? " with the log synced before each answer"
                                                      : "")
                          << ", lock wait at most "
                          << (timeout.empty() ? std::string("the driver's default")
                                              : timeout + " ms")
                          << std::endl;
    return true;
}

}  // namespace sqliteconnection
