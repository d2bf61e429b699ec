// Real databases for tests, reached through unixODBC with the drivers Debian ships.
//
//   radtest::OdbcIni ini;                       // sources in the process's odbc.ini (ODBCINI)
//   radtest::SqliteDatabase db("mytest");       // temp dir, SQLite file with the schema, DSN
//   db.dsn() radtest::PostgresCluster pg("mytest");      // private cluster as the postgres user,
//   loopback port ASSERT_TRUE(pg.start()) << pg.error();      // skip only when postgresExcused()
//   std::string dsn = pg.addDsn(ini);           // a fresh DSN name (names are never reused)
//   radtest::PostgresDatabase pdb("mytest");    // the same with its own DSN: pdb.start(),
//   pdb.dsn() radtest::OdbcSession s(db.dsn());           // plain ODBC connection for fixtures and
//   checks s.exec("INSERT ... VALUES (?, ?)", {radtest::SqlParam::text("x"),
//   radtest::SqlParam::null()}); auto rows = s.query("SELECT ...");          // every column as
//   optional text
//
// Everything is header-only and links only ODBC. Each object cleans up what it made.
#ifndef TESTS_SUPPORT_ODBC_FIXTURE_H
#define TESTS_SUPPORT_ODBC_FIXTURE_H

#include <sql.h>
#include <sqlext.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "free_port.h"
#include "suite_labels.h"
#include "temp_dir.h"

namespace radtest {

inline std::string sourceDir() {
#ifdef RAD_SOURCE_DIR
    return RAD_SOURCE_DIR;
#else
    return ".";
#endif
}

inline std::string schemaFile() { return sourceDir() + "/sql/schema.sql"; }

// A fresh directory, unique per call: under $RAD_TEST_TMP when set (ctest), else under /tmp.
inline std::string makeTempDir(const std::string& tag) {
    const char* base = std::getenv("RAD_TEST_TMP");
    std::string root = (base && *base) ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string pattern = root + "/" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed under " + root);
    return buf.data();
}

using testsupport::readFile;
using testsupport::writeFile;

// Runs argv (no shell) and waits for it; gives the exit status, or -1 when it did not exit.
// Standard output and error go to outputFile when given, else are discarded.
inline int runCommand(const std::vector<std::string>& argv, const std::string& outputFile = "") {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outputFile.empty() ? "/dev/null" : outputFile.c_str(),
                       O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loopback TCP port that was free a moment ago.
inline int freeLoopbackPort() { return testsupport::freePort(SOCK_STREAM); }

// A data-source name not used before in this process. unixODBC keeps what it read of a data
// source for the life of the process, so a name must never be reused for another database.
inline std::string uniqueDsn(const std::string& prefix) {
    static int counter = 0;
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// The driver list, odbcinst.ini, lives in one directory for the whole process: unixODBC reads
// ODBCSYSINI once and keeps the path, so it must stay valid until the process ends.
class OdbcDriverDir {
public:
    static const std::string& path() {
        static OdbcDriverDir instance;
        return instance.dir_;
    }
    ~OdbcDriverDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    OdbcDriverDir() : dir_(makeTempDir("odbcinst")) {
        writeFile(dir_ + "/odbcinst.ini",
                  "[RadTestSQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/"
                  "libsqlite3odbc.so\nDontDLClose=1\n\n"
                  "[RadTestPostgreSQL]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/"
                  "psqlodbcw.so\nDontDLClose=1\n\n");
        writeFile(dir_ + "/odbc.ini", "");
    }
    std::string dir_;
};

// The data sources of one test. Every source of the process lives in the one odbc.ini next to
// the driver list, and ODBCINI never points anywhere else: unixODBC keeps the first odbc.ini it
// read, and daemons forked later inherit ODBCINI, so a file that moved or vanished with an
// earlier test would hide the sources of the next one. The sources are added one by one; every
// change rewrites the file, which unixODBC reads again on each connect.
class OdbcIni {
public:
    OdbcIni() : id_(++nextId()) { write(); }
    ~OdbcIni() {
        sources().erase(id_);
        try {
            write();
        } catch (const std::exception&) {
            // At process exit the directory may be gone already: nothing left to keep in order.
        }
    }
    OdbcIni(const OdbcIni&) = delete;
    OdbcIni& operator=(const OdbcIni&) = delete;

    // extra: more lines of the source ("Option=value\n").
    void addSqlite(const std::string& dsn, const std::string& file, int timeoutMs = 5000,
                   const std::string& extra = "") {
        sources()[id_] += "[" + dsn + "]\nDriver=RadTestSQLite3\nDatabase=" + file +
                          "\nTimeout=" + std::to_string(timeoutMs) + "\n" + extra + "\n";
        write();
    }
    void addPostgres(const std::string& dsn, int port, const std::string& database) {
        sources()[id_] += "[" + dsn + "]\nDriver=RadTestPostgreSQL\nServername=127.0.0.1\nPort=" +
                          std::to_string(port) + "\nDatabase=" + database +
                          "\nSSLmode=disable\nUseServerSidePrepare=1\n\n";
        write();
    }
    static std::string file() { return OdbcDriverDir::path() + "/odbc.ini"; }

private:
    static int& nextId() {
        static int id = 0;
        return id;
    }
    // The sources of every live OdbcIni of the process, by its id (so in order of creation).
    static std::map<int, std::string>& sources() {
        static std::map<int, std::string>* all = new std::map<int, std::string>;
        return *all;
    }
    static void write() {
        std::string text;
        for (const auto& [id, s] : sources()) text += s;
        writeFile(file(), text);
        setenv("ODBCSYSINI", OdbcDriverDir::path().c_str(), 1);
        setenv("ODBCINI", file().c_str(), 1);
    }
    int id_;
};

// A bound parameter of OdbcSession::exec.
struct SqlParam {
    enum Kind { Null, Text, Binary, Int };
    Kind kind = Null;
    std::string bytes;
    SQLBIGINT number = 0;
    static SqlParam null() { return {}; }
    static SqlParam text(std::string s) { return {Text, std::move(s), 0}; }
    static SqlParam binary(std::string s) { return {Binary, std::move(s), 0}; }
    static SqlParam integer(SQLBIGINT n) { return {Int, {}, n}; }
};

using SqlRow = std::vector<std::optional<std::string>>;

// A plain ODBC connection for setting up data and checking results. Throws std::runtime_error
// with the driver's diagnostics on any failure, so a broken fixture never passes silently.
class OdbcSession {
public:
    OdbcSession(const std::string& dsn, const std::string& user = "", const std::string& pw = "") {
        // As the storage does: the installer library stays loaded, so what the leak check
        // sees of it at exit can be told apart by its module name.
        dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
        check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_HANDLE_ENV, env_, "env");
        check(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                            0),
              SQL_HANDLE_ENV, env_, "version");
        check(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_HANDLE_ENV, env_, "dbc");
        auto s = [](const std::string& t) { return (SQLCHAR*)const_cast<char*>(t.c_str()); };
        check(SQLConnect(dbc_, s(dsn), SQL_NTS, s(user), SQL_NTS, s(pw), SQL_NTS), SQL_HANDLE_DBC,
              dbc_, "connect " + dsn);
        connected_ = true;
    }
    ~OdbcSession() {
        if (connected_) SQLDisconnect(dbc_);
        if (dbc_) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    OdbcSession(const OdbcSession&) = delete;
    OdbcSession& operator=(const OdbcSession&) = delete;

    void exec(const std::string& sql, const std::vector<SqlParam>& params = {}) {
        Stmt st(dbc_);
        bind(st.h, params);
        SQLRETURN rc = SQLExecDirect(st.h, (SQLCHAR*)const_cast<char*>(sql.c_str()), SQL_NTS);
        if (rc != SQL_NO_DATA) check(rc, SQL_HANDLE_STMT, st.h, sql);
    }

    // Every row, every column read as text (NULL as nullopt).
    std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlParam>& params = {}) {
        Stmt st(dbc_);
        bind(st.h, params);
        check(SQLExecDirect(st.h, (SQLCHAR*)const_cast<char*>(sql.c_str()), SQL_NTS),
              SQL_HANDLE_STMT, st.h, sql);
        SQLSMALLINT cols = 0;
        check(SQLNumResultCols(st.h, &cols), SQL_HANDLE_STMT, st.h, sql);
        std::vector<SqlRow> rows;
        for (int n = 0; n < 100000; ++n) {
            SQLRETURN rc = SQLFetch(st.h);
            if (rc == SQL_NO_DATA) break;
            check(rc, SQL_HANDLE_STMT, st.h, sql);
            SqlRow row;
            for (SQLSMALLINT c = 1; c <= cols; ++c) {
                std::string value;
                char buf[4096];
                SQLLEN ind = 0;
                bool isNull = false;
                for (;;) {
                    rc = SQLGetData(st.h, c, SQL_C_CHAR, buf, sizeof buf, &ind);
                    if (rc == SQL_NO_DATA) break;
                    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
                        check(rc, SQL_HANDLE_STMT, st.h, sql);
                    if (ind == SQL_NULL_DATA) {
                        isNull = true;
                        break;
                    }
                    size_t got = (ind == SQL_NO_TOTAL || ind >= (SQLLEN)sizeof buf) ? sizeof buf - 1
                                                                                    : size_t(ind);
                    value.append(buf, got);
                    if (rc == SQL_SUCCESS) break;
                }
                row.push_back(isNull ? std::nullopt : std::optional<std::string>(value));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // The one value of a one-row, one-column query.
    std::optional<std::string> scalar(const std::string& sql,
                                      const std::vector<SqlParam>& params = {}) {
        auto rows = query(sql, params);
        if (rows.size() != 1 || rows[0].size() != 1)
            throw std::runtime_error("expected one value from " + sql);
        return rows[0][0];
    }

    SQLHDBC handle() const { return dbc_; }

private:
    struct Stmt {
        SQLHSTMT h = SQL_NULL_HSTMT;
        explicit Stmt(SQLHDBC dbc) {
            check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h), SQL_HANDLE_DBC, dbc, "stmt");
        }
        ~Stmt() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
    };

    void bind(SQLHSTMT st, const std::vector<SqlParam>& params) {
        lengths_.assign(params.size(), 0);
        for (size_t i = 0; i < params.size(); ++i) {
            const SqlParam& p = params[i];
            SQLUSMALLINT n = SQLUSMALLINT(i + 1);
            SQLRETURN rc;
            switch (p.kind) {
            case SqlParam::Null:
                lengths_[i] = SQL_NULL_DATA;
                rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0,
                                      nullptr, 0, &lengths_[i]);
                break;
            case SqlParam::Text:
                lengths_[i] = SQLLEN(p.bytes.size());
                rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                      p.bytes.size() ? p.bytes.size() : 1, 0,
                                      const_cast<char*>(p.bytes.data()), SQLLEN(p.bytes.size()),
                                      &lengths_[i]);
                break;
            case SqlParam::Binary:
                lengths_[i] = SQLLEN(p.bytes.size());
                rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY,
                                      p.bytes.size() ? p.bytes.size() : 1, 0,
                                      const_cast<char*>(p.bytes.data()), SQLLEN(p.bytes.size()),
                                      &lengths_[i]);
                break;
            default:
                lengths_[i] = 0;
                rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                      const_cast<SQLBIGINT*>(&p.number), 0, &lengths_[i]);
                break;
            }
            check(rc, SQL_HANDLE_STMT, st, "bind parameter " + std::to_string(n));
        }
    }

    static void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h, const std::string& what) {
        if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return;
        std::string msg = "ODBC failure (" + std::to_string(rc) + ") in " + what;
        SQLCHAR state[6], text[1024];
        SQLINTEGER native;
        SQLSMALLINT len;
        for (SQLSMALLINT i = 1;
             h && i < 10 &&
             SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len) == SQL_SUCCESS;
             ++i)
            msg += std::string(": [") + (char*)state + "] " + (char*)text;
        throw std::runtime_error(msg);
    }

    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
    std::vector<SQLLEN> lengths_;
};

// A SQLite database file with the schema loaded by the sqlite3 tool, and its DSN.
class SqliteDatabase {
public:
    explicit SqliteDatabase(const std::string& tag, bool withSchema = true)
        : dir_(makeTempDir(tag)),
          file_(dir_ + "/subscribers.db"),
          dsn_(uniqueDsn("radtest_sqlite")) {
        if (withSchema) {
            std::string log = dir_ + "/schema.log";
            if (runCommand({"sqlite3", "-bail", file_, ".read " + schemaFile()}, log) != 0)
                throw std::runtime_error("sqlite3 could not load the schema: " + readFile(log));
        }
        ini_.addSqlite(dsn(), file_);
    }
    ~SqliteDatabase() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    const std::string& dsn() const { return dsn_; }
    const std::string& file() const { return file_; }
    const std::string& dir() const { return dir_; }
    OdbcIni& ini() { return ini_; }

private:
    std::string dir_, file_, dsn_;
    OdbcIni ini_;
};

// Whether tests may skip for want of PostgreSQL: only when the run says it is not available
// (RAD_TEST_NO_POSTGRES=1). The setup script installs it, so anywhere else a cluster that cannot
// be set up fails its tests instead of skipping them.
inline bool postgresExcused() {
    const char* v = std::getenv("RAD_TEST_NO_POSTGRES");
    return v && *v && std::strcmp(v, "0") != 0;
}

// A private PostgreSQL cluster: initdb and pg_ctl run as the postgres user (when the tests run
// as root) on a directory of its own, listening on 127.0.0.1 and a free port only, trusted
// local logins. start() creates the database "radius" and loads the schema with psql; the
// destructor stops the server and removes the directory.
class PostgresCluster {
public:
    explicit PostgresCluster(std::string tag) : tag_(std::move(tag)) {}
    ~PostgresCluster() { stop(); }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // The directory of initdb and pg_ctl, or "" when PostgreSQL is not installed.
    static std::string binDir() {
        glob_t g{};
        std::string found;
        if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
            found = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path();
        globfree(&g);
        return found;
    }
    static bool available() { return !binDir().empty(); }

    // Starts the cluster; false (with the reason in error()) when it could not.
    bool start(bool withSchema = true) {
        testsupport::requireLabel("database");
        std::string bin = binDir();
        if (bin.empty()) return fail("initdb not found");
        // /tmp rather than the build tree: the postgres user must reach the directory.
        std::string pattern = "/tmp/radpg-" + tag_ + "-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) return fail("mkdtemp failed");
        dir_ = buf.data();
        asRoot_ = geteuid() == 0;
        if (asRoot_) {
            passwd* pw = getpwnam("postgres");
            if (!pw) return fail("no postgres user");
            if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail("chown failed");
        }
        std::string log = dir_ + "/setup.log";
        if (run({bin + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "-E",
                 "UTF8", "--locale=C", "--no-sync"},
                log) != 0)
            return fail("initdb failed: " + readFile(log));
        for (int attempt = 0; attempt < 5 && port_ < 0; ++attempt) {
            int port = freeLoopbackPort();
            if (port <= 0) continue;
            std::string opts = "-p " + std::to_string(port) + " -k " + dir_ +
                               " -c listen_addresses=127.0.0.1 -c fsync=off -c shared_buffers=16MB"
                               " -c max_connections=20";
            if (run({bin + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-o", opts,
                     "-w", "-t", "60", "start"},
                    log) == 0) {
                port_ = port;
                started_ = true;
            }
        }
        if (!started_)
            return fail("pg_ctl start failed: " + readFile(log) + readFile(dir_ + "/server.log"));
        if (psql("postgres", {"-c", "CREATE DATABASE radius"}) != 0)
            return fail("createdb failed: " + readFile(log));
        if (withSchema && psql("radius", {"-f", schemaFile()}) != 0)
            return fail("schema failed: " + readFile(log));
        return true;
    }

    void stop() {
        if (started_) {
            run({binDir() + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"},
                dir_ + "/setup.log");
            started_ = false;
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    // Runs psql on the cluster as postgres, stopping at the first error.
    int psql(const std::string& db, std::vector<std::string> args) {
        std::vector<std::string> argv = {"psql",
                                         "-X",
                                         "-q",
                                         "-v",
                                         "ON_ERROR_STOP=1",
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(port_),
                                         "-U",
                                         "postgres",
                                         "-d",
                                         db};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir_ + "/setup.log");
    }

    // Registers a new DSN for database "radius" in ini and gives its name; log in as user()
    // with an empty password.
    std::string addDsn(OdbcIni& ini) const {
        std::string dsn = uniqueDsn("radtest_pg");
        ini.addPostgres(dsn, port_, "radius");
        return dsn;
    }
    // The same under a given name, which must not have been used before in this process.
    void addDsn(OdbcIni& ini, const std::string& dsn) const {
        ini.addPostgres(dsn, port_, "radius");
    }
    int port() const { return port_; }
    std::string user() const { return "postgres"; }
    const std::string& error() const { return error_; }

private:
    int run(const std::vector<std::string>& argv, const std::string& log) {
        if (!asRoot_) return runCommand(argv, log);
        std::vector<std::string> wrapped = {"runuser", "-u", "postgres", "--"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        // The log file must be writable by the child after it dropped to postgres.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (fd >= 0) {
            if (fchmod(fd, 0666) != 0) { /* best effort */
            }
            close(fd);
        }
        return runCommand(wrapped, log);
    }
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }

    std::string tag_, dir_, error_;
    int port_ = -1;
    bool started_ = false;
    bool asRoot_ = false;
};

// A private cluster holding the schema, reached through a data source of its own: the source
// goes from odbc.ini and the cluster stops when the object goes.
class PostgresDatabase {
public:
    explicit PostgresDatabase(std::string tag) : cluster_(std::move(tag)) {}
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    // False when the cluster does not start (error() says why).
    bool start() {
        if (!cluster_.start()) return false;
        dsn_ = cluster_.addDsn(ini_);
        return true;
    }
    const std::string& dsn() const { return dsn_; }
    std::string user() const { return cluster_.user(); }
    const std::string& error() const { return cluster_.error(); }
    PostgresCluster& cluster() { return cluster_; }

private:
    PostgresCluster cluster_;
    OdbcIni ini_;
    std::string dsn_;
};

}  // namespace radtest

#endif
