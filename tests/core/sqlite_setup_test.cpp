// The daemon on an SQLite database made as the README makes it (`sqlite3 radius.db <
// schema.sql`) and reached through the shipped etc/odbcinst.ini and etc/odbc.ini: the file
// switches to the write-ahead log on the first start, a writer held up by another process's
// lock gives up after the busy timeout without recording anything, and the data source's own
// driver options are left in force.
#include <poll.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "accounting_support.h"

using namespace accttest;
using coretest::Daemon;
using radtest::readFile;
using radtest::runCommand;
using radtest::writeFile;

namespace {

constexpr int kBusyTimeoutMs = 2000;  // what the daemon sets when the data source does not

// A plain connection of the test's own to the database file.
class SqliteFile {
public:
    // busyMs: how long a statement waits for a lock another connection holds (0: not at all).
    explicit SqliteFile(const std::string& path, int busyMs = 0) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        if (busyMs > 0) sqlite3_busy_timeout(db_, busyMs);
    }
    ~SqliteFile() { sqlite3_close(db_); }
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    // Runs sql; gives the first column of the first row ("" for none), or "error: ...".
    std::string run(const std::string& sql) {
        std::string first;
        bool seen = false;
        char* error = nullptr;
        auto take = [](void* out, int n, char** values, char**) {
            auto* p = static_cast<std::pair<std::string*, bool*>*>(out);
            if (!*p->second && n > 0) {
                *p->first = values[0] ? values[0] : "NULL";
                *p->second = true;
            }
            return 0;
        };
        std::pair<std::string*, bool*> out{&first, &seen};
        if (sqlite3_exec(db_, sql.c_str(), take, &out, &error) != SQLITE_OK) {
            std::string text = "error: " + std::string(error ? error : "?");
            sqlite3_free(error);
            return text;
        }
        return first;
    }

private:
    sqlite3* db_ = nullptr;
};

// A database made as the README makes it, the shipped driver list and data source "radius"
// (its Database line pointed at the file, plus any extra lines), and the daemon on them.
class ShippedSetup {
public:
    explicit ShippedSetup(const std::string& extraDsnLines = "") : d("sqlite-setup") {
        file_ = d.dir() + "/radius.db";
        const std::string log = d.dir() + "/schema.log";
        if (runCommand({"sh", "-c", "sqlite3 '" + file_ + "' < '" + radtest::schemaFile() + "'"},
                       log) != 0)
            throw std::runtime_error("sqlite3 could not load the schema: " + readFile(log));
        const std::string etc = std::string(RAD_SOURCE_DIR) + "/etc";
        writeFile(d.dir() + "/odbcinst.ini", readFile(etc + "/odbcinst.ini"));
        const std::string shipped = readFile(etc + "/odbc.ini");
        const std::string dsn =
            std::regex_replace(shipped, std::regex("Database *=[^\n]*"), "Database = " + file_);
        writeFile(d.dir() + "/odbc.ini", dsn + extraDsnLines);

        SqliteFile db(file_);
        db.run(
            "INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL');"
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "AUTH_ATTR_ID, NUM_CONCURRENT_SESSIONS, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) VALUES "
            "('1001', 'ALICE', '1', 'wonderland', 0, '1', 0, NULL, 'R');"
            "INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES ('1001', NULL);");
        d.set("database", "sqv");
        d.set("db-service", "radius");
        d.set("record-sessions", "yes");
        d.set("record-usage-to-db", "yes");
    }

    template <class F>
    auto withShippedOdbc(F f) {
        const char* keys[] = {"ODBCSYSINI", "ODBCINI"};
        std::optional<std::string> saved[2];
        for (int i = 0; i < 2; ++i)
            if (const char* v = getenv(keys[i])) saved[i] = v;
        setenv("ODBCSYSINI", d.dir().c_str(), 1);
        setenv("ODBCINI", (d.dir() + "/odbc.ini").c_str(), 1);
        auto result = f();
        for (int i = 0; i < 2; ++i) {
            if (saved[i])
                setenv(keys[i], saved[i]->c_str(), 1);
            else
                unsetenv(keys[i]);
        }
        return result;
    }

    // The daemon reads the shipped files; the test process's own ODBC settings are put back
    // once it has forked, for the tests that follow in this process.
    bool start() {
        d.set("daemon", "yes");
        return withShippedOdbc([&] { return d.start(); });
    }
    int runSingle() {
        return withShippedOdbc([&] { return d.runSingle(); });
    }

    const std::string& file() const { return file_; }
    // (A serving process that has just started may still hold the file while it sets it up.)
    std::string journalMode() { return SqliteFile(file_, 10000).run("PRAGMA journal_mode"); }
    // The line the serving process writes once connected.
    std::string settingsLine() {
        const std::string log = d.serverLog();
        const auto at = log.find("SQLite database: ");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }

    Daemon d;

private:
    std::string file_;
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

std::string stopRequest(uint8_t id) {
    coretest::Datagram stop = accounting(2, "alice", "S-1", id);
    stop.attrInt(RAD_ACCT_SESSION_TIME, 60);
    return signedRequest(stop);
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

RAD_SUITE_LABELS(SqliteSetup, "daemon");

// The README's database starts in SQLite's default rollback-journal mode, as a database made
// by an older set-up does; the first start switches the file, for good.
TEST(SqliteSetup, FirstStartSwitchesTheFileToTheWriteAheadLog) {
    ShippedSetup s;
    ASSERT_EQ(s.journalMode(), "delete");
    ASSERT_EQ(s.runSingle(), 0) << s.d.serverLog();
    EXPECT_EQ(s.journalMode(), "wal");
    EXPECT_EQ(
        s.settingsLine(),
        "SQLite database: journal mode wal, synchronous NORMAL with the log synced before each "
        "answer, lock wait at most 2000 ms");

    // Started again (and by the serving children of a daemon), the mode stays.
    ASSERT_TRUE(s.start()) << s.d.serverLog();
    EXPECT_EQ(s.journalMode(), "wal");
    const std::string out = s.d.radclient("User-Name = alice, User-Password = wonderland", kSecret);
    EXPECT_NE(out.find("Received Access-Accept"), std::string::npos) << out;
}

// The driver's own options in the data source win over the daemon's choices: an operator who
// sets them gets what they set, and the log line says what is in force.
TEST(SqliteSetup, DataSourceOptionsOfTheDriverAreKept) {
    struct Case {
        const char* lines;
        const char* mode;
        const char* line;
    };
    const Case cases[] = {
        {"SyncPragma = NORMAL\n", "wal",
         "SQLite database: journal mode wal, synchronous NORMAL, lock wait at most 2000 ms"},
        {"Timeout = 300\n", "wal",
         "SQLite database: journal mode wal, synchronous NORMAL with the log synced before each "
         "answer, lock wait at most 300 ms"},
        {"SyncPragma = FULL\n", "wal",
         "SQLite database: journal mode wal, synchronous FULL, lock wait at most 2000 ms"},
        // Only the write-ahead log is synced after the commit: any other journal syncs in it.
        {"JournalMode = DELETE\n", "delete",
         "SQLite database: journal mode delete, synchronous FULL, lock wait at most 2000 ms"},
        {"JournalMode = DELETE\nSyncPragma = OFF\n", "delete",
         "SQLite database: journal mode delete, synchronous OFF, lock wait at most 2000 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        ShippedSetup s(c.lines);
        ASSERT_EQ(s.runSingle(), 0) << s.d.serverLog();
        EXPECT_EQ(s.journalMode(), c.mode);
        EXPECT_EQ(s.settingsLine(), c.line);
    }
}

// Another process holds the write lock (an operator's `BEGIN EXCLUSIVE`, a backup): a request
// that must write waits at most the busy timeout and records nothing; readers are not held up
// (the write-ahead log lets them read beside the writer); once the lock is gone, the NAS's
// retransmission is recorded once.
TEST(SqliteSetup, AWriterHeldByAnOutsideLockGivesUpAfterTheBusyTimeout) {
    ShippedSetup s;
    ASSERT_TRUE(s.start()) << s.d.serverLog();
    auto start = accounting(1, "alice", "S-1", 1);
    ASSERT_TRUE(coretest::exchange(s.d.port(), signedRequest(start), 5000)) << s.d.serverLog();
    SqliteFile outside(s.file());
    ASSERT_EQ(outside.run("SELECT COUNT(*) FROM ACTIVE_SESSION"), "1");

    ASSERT_EQ(outside.run("BEGIN EXCLUSIVE"), "");
    const std::string stop = stopRequest(2);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const auto sent = std::chrono::steady_clock::now();
    coretest::sendToDaemon(fd, s.d.port(), stop);

    // The other serving process still reads the subscriber table.
    const std::string out = s.d.radclient("User-Name = alice, User-Password = wonderland", kSecret);
    EXPECT_NE(out.find("Received Access-Accept"), std::string::npos) << out;

    // The writer gives up on its own, after the busy timeout, and says why.
    ASSERT_TRUE(
        waitFor([&] { return s.d.serverLog().find("database is locked") != std::string::npos; },
                std::chrono::seconds(20)))
        << s.d.serverLog();
    const double waited = secondsSince(sent);
    EXPECT_GE(waited, kBusyTimeoutMs / 1000.0 - 0.2);
    EXPECT_LT(waited, kBusyTimeoutMs / 1000.0 + 6);  // far below the driver's own 100 s
    // Until the request is done with (a second write waits its own timeout), the lock stays.
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 2 * kBusyTimeoutMs + 2000);
    close(fd);
    ASSERT_EQ(outside.run("COMMIT"), "");

    EXPECT_EQ(outside.run("SELECT COUNT(*) FROM DCUSERSESSIONLOG"), "0");

    // The NAS sends the Stop again; now it is recorded, once.
    const auto answer = coretest::exchange(s.d.port(), stop, 5000);
    ASSERT_TRUE(answer) << s.d.serverLog();
    EXPECT_EQ(uint8_t((*answer)[0]), 5);
    EXPECT_EQ(outside.run("SELECT COUNT(*) FROM DCUSERSESSIONLOG"), "1");
    EXPECT_EQ(outside.run("SELECT USERNAME || '|' || SESSION_LENGTH FROM DCUSERSESSIONLOG"),
              "ALICE|60");
    EXPECT_EQ(outside.run("SELECT COUNT(*) FROM ACTIVE_SESSION"), "0");
}

// Request i of a burst: a session of its own on a NAS port of its own.
coretest::Datagram burstRequest(uint32_t status, int i) {
    coretest::Datagram d;
    d.id = uint8_t(i);
    d.attr(RAD_USER_NAME, "alice");
    d.attrIp(RAD_NAS_IP_ADDRESS, kNasIp).attrInt(RAD_NAS_PORT, uint32_t(100 + i));
    d.attr(RAD_ACCT_SESSION_ID, "B-" + std::to_string(i));
    d.attrIp(RAD_FRAMED_ADDRESS, ("198.51.100." + std::to_string(1 + i)).c_str());
    d.attrInt(RAD_ACCT_STATUS_TYPE, status);
    if (status == 2) d.attrInt(RAD_ACCT_SESSION_TIME, 60);
    return d;
}

// A burst of Accounting-Requests, more than the kids: the answers held for the shared sync of
// the write-ahead log all leave, each once its rows are recorded; the same burst again (the
// NAS's retransmissions) is answered from what was recorded and writes nothing twice. A stop
// right after a burst still sends what was held, and every answer that left has its row.
TEST(SqliteSetup, BurstsOfAccountingAreAnsweredOnceRecordedAlsoAtAStop) {
    constexpr int kRequests = 40;
    ShippedSetup s;
    s.d.set("kids", "3");
    ASSERT_TRUE(s.start()) << s.d.serverLog();
    std::vector<std::string> starts;
    for (int i = 0; i < kRequests; ++i) starts.push_back(signedRequest(burstRequest(1, i)));

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // The sessions answered in one burst, by the Identifier of their answer.
    auto burst = [&](const std::vector<std::string>& requests, int waitMs) {
        for (const std::string& r : requests) coretest::sendToDaemon(fd, s.d.port(), r);
        std::set<int> answered;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (answered.size() < requests.size() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n >= 20 && uint8_t(buf[0]) == 5) answered.insert(uint8_t(buf[1]));
        }
        return answered;
    };
    EXPECT_EQ(burst(starts, 20000).size(), size_t(kRequests)) << s.d.serverLog();
    SqliteFile outside(s.file(), 10000);
    EXPECT_EQ(outside.run("SELECT COUNT(*) FROM ACTIVE_SESSION"), std::to_string(kRequests));
    EXPECT_EQ(burst(starts, 20000).size(), size_t(kRequests)) << s.d.serverLog();
    EXPECT_EQ(outside.run("SELECT COUNT(*) FROM ACTIVE_SESSION"), std::to_string(kRequests));

    std::vector<std::string> stops;
    for (int i = 0; i < kRequests; ++i) stops.push_back(signedRequest(burstRequest(2, i)));
    for (const std::string& r : stops) coretest::sendToDaemon(fd, s.d.port(), r);
    s.d.stop();
    std::set<int> answered;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) break;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n >= 20 && uint8_t(buf[0]) == 5) answered.insert(uint8_t(buf[1]));
    }
    close(fd);
    for (int id : answered)
        EXPECT_EQ(outside.run("SELECT COUNT(*) FROM DCUSERSESSIONLOG WHERE SESSION_ID = 'B-" +
                              std::to_string(id) + "'"),
                  "1")
            << "answered, not recorded: B-" << id;
}
