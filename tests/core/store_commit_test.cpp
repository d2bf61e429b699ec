// The request's unit of work on PostgreSQL failing late: a COMMIT refused after the rows were
// written, and the session limit's count inside the locked unit failing after the count before
// it succeeded. Either way the request is not answered and leaves no row; once the fault is
// gone, the NAS's retransmission is served.
#include <gtest/gtest.h>
#include <poll.h>

#include <optional>

#include "core_support.h"
#include "private_database.h"

using coretest::Daemon;
using coretest::Datagram;
using coretest::PrivateDatabase;
using radtest::SqlParam;

namespace {

constexpr const char* kSecret = "xyzzy5461";  // the test daemon's client secret
constexpr const char* kNas = "192.0.2.9";

RAD_SUITE_LABELS(LateStoreFailure, "daemon", "database");

class LateStoreFailure : public ::testing::Test {
protected:
    void SetUp() override {
        if (radtest::postgresExcused()) GTEST_SKIP() << "PostgreSQL is not available here";
        db = std::make_unique<PrivateDatabase>(true, "late");
        if (!db->ready()) FAIL() << db->error();
        d = std::make_unique<Daemon>("late-pg");
        d->set("database", "sqv");
        d->set("db-service", db->dsn());
        d->set("db-username", db->user());
        d->set("kids", "2");
        d->set("record-sessions", "yes");
        d->set("record-usage-to-db", "yes");
        sql().exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL')");
        sql().exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES ('1001', 'ALICE', '1', ?, 0, 2, 'N')",
            {SqlParam::binary("pw")});
        sql().exec("INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES ('1001', NULL)");
    }
    void TearDown() override {
        if (nasFd_ >= 0) close(nasFd_);
        d.reset();  // the daemon goes before its database
        db.reset();
    }

    radtest::OdbcSession& sql() { return db->sql(); }
    long rows(const std::string& table, const std::string& where) {
        return std::stol(*sql().scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where));
    }
    void start() {
        ASSERT_TRUE(d->start()) << radtest::readFile(d->dir() + "/stdout.log") << d->serverLog();
    }
    std::string login(int port) {
        Datagram req;
        req.id = uint8_t(++id_);
        req.authenticator = coretest::md5("late" + std::to_string(id_)).substr(0, 16);
        req.attr(1, "alice").attrIp(4, kNas).attrInt(5, uint32_t(port)).password("pw", kSecret);
        return req.bytes();
    }
    std::string accounting(uint32_t status, const std::string& session, int port) {
        Datagram req;
        req.code = 4;
        req.id = uint8_t(++id_);
        req.attr(1, "alice").attrIp(4, kNas).attrInt(5, uint32_t(port)).attr(44, session);
        req.attrIp(8, "198.51.100.29").attrInt(40, status);
        if (status == 2) req.attrInt(46, 60);
        req.authenticator = std::string(16, '\0');
        req.authenticator = coretest::md5(req.bytes() + kSecret);
        return req.bytes();
    }
    // The code of the answer from the NAS's one socket, or 0 when none comes within the wait.
    int send(const std::string& datagram, int waitMs = 3000) {
        if (nasFd_ < 0) {
            nasFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in me{};
            me.sin_family = AF_INET;
            me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(nasFd_, reinterpret_cast<sockaddr*>(&me), sizeof me);
        }
        coretest::sendToDaemon(nasFd_, d->port(), datagram);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{nasFd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return 0;
            char buf[4096];
            const ssize_t n = recv(nasFd_, buf, sizeof buf, 0);
            if (n >= 20 && buf[1] == datagram[1]) return uint8_t(buf[0]);
        }
    }

    std::unique_ptr<PrivateDatabase> db;
    std::unique_ptr<Daemon> d;
    int id_ = 0;
    int nasFd_ = -1;
};

// Every statement succeeds; a constraint trigger deferred to the COMMIT refuses it there.
TEST_F(LateStoreFailure, CommitRefusedAfterTheRowsWereWrittenIsNotAnswered) {
    d->set("create-Active-Session-with-Access", "yes");
    start();
    sql().exec(
        "CREATE FUNCTION refuse_commit() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'commit refused by the test'; END $$");
    struct Case {
        const char* what;
        const char* table;  // whose new row refuses the COMMIT
        std::string request, write;
        int answer;
        std::string rowsOf, after;  // the rows that stay as they were, and what it gets
    };
    const Case cases[] = {
        {"a Stop's usage row", "DCUSERSESSIONLOG", accounting(1, "L-1", 3), accounting(2, "L-1", 3),
         5, "ACTIVE_SESSION WHERE SESSION_ID = 'L-1'", "DCUSERSESSIONLOG WHERE SESSION_ID = 'L-1'"},
        {"the session row of an Access-Accept", "ACTIVE_SESSION", "", login(8), 2,
         "DCUSERSESSIONLOG WHERE 1 = 0", "ACTIVE_SESSION WHERE NAS_PORT = 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.request.empty()) {
            ASSERT_EQ(send(c.request), 5);
        }
        const std::string count = "SELECT COUNT(*) FROM ";
        const long before = std::stol(*sql().scalar(count + c.rowsOf));
        sql().exec(std::string("CREATE CONSTRAINT TRIGGER REFUSE_COMMIT AFTER INSERT ON ") +
                   c.table +
                   " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_commit()");
        EXPECT_EQ(send(c.write, 1500), 0) << d->serverLog();
        EXPECT_EQ(std::stol(*sql().scalar(count + c.after)), 0);
        EXPECT_EQ(std::stol(*sql().scalar(count + c.rowsOf)), before);
        sql().exec(std::string("DROP TRIGGER REFUSE_COMMIT ON ") + c.table);
        EXPECT_EQ(send(c.write), c.answer) << d->serverLog();
        EXPECT_EQ(std::stol(*sql().scalar(count + c.after)), 1);
    }
}

// The limit is counted before the Accept is decided and again inside the locked unit that
// adds the session row. The second count fails: the subscriber's lock, the unit's first
// statement, puts a view in the table's place for the rest of the transaction, which cannot be
// read where a row of the subscriber stands (an insert passes through it).
TEST_F(LateStoreFailure, SessionLimitCountFailingInsideTheLockedUnitIsNotAnswered) {
    d->set("create-Active-Session-with-Access", "yes");
    d->set("enforce_concurrent_sessions_limit", "yes");
    start();
    // One session of the two alice may have: a row for the view to refuse.
    sql().exec(
        "INSERT INTO ACTIVE_SESSION (USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, USERNAME, "
        "REALM_NAME) VALUES ('1001', '192.0.2.9', 1, 'S-1', '198.51.100.1', 'ALICE', 'LOCAL')");
    sql().exec("CREATE SCHEMA trap");
    sql().exec(
        "CREATE FUNCTION trap.refuse_read() RETURNS boolean LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'count refused by the test'; END $$");
    sql().exec(
        "CREATE VIEW trap.active_session AS SELECT * FROM public.active_session "
        "WHERE trap.refuse_read()");
    sql().exec(
        "CREATE FUNCTION trap.spring() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM set_config('search_path', 'trap, public', true); RETURN NEW; END $$");
    sql().exec(
        "CREATE TRIGGER SPRING_TRAP BEFORE UPDATE ON QXAUTHUSER FOR EACH ROW "
        "EXECUTE FUNCTION trap.spring()");
    const std::string request = login(9);
    EXPECT_EQ(send(request, 1500), 0) << d->serverLog();
    EXPECT_EQ(rows("ACTIVE_SESSION", "NAS_PORT = 9"), 0);
    EXPECT_NE(d->serverLog().find("Error finding concurrent sessions"), std::string::npos)
        << d->serverLog();
    sql().exec("DROP TRIGGER SPRING_TRAP ON QXAUTHUSER");
    EXPECT_EQ(send(request), 2) << d->serverLog();
    EXPECT_EQ(rows("ACTIVE_SESSION", "USER_ID = '1001' AND NAS_PORT = 9"), 1);
}

}  // namespace
