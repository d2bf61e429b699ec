// The daemon on PostgreSQL: the server stopped and started again, and two daemons
// (as on two machines) sharing one database's active-session table, so that a subscriber's
// concurrent-session limit holds across both.
#include <gtest/gtest.h>

#include "fault_support.h"

using namespace faults;

namespace {

void pointAtPostgres(Daemon& d, const std::string& dsn) {
    d.set("database", "sqv");
    d.set("db-service", dsn);
    d.set("db-username", "postgres");
}

}  // namespace

namespace {

RAD_SUITE_LABELS(PostgresOutage, "daemon", "database");

// The daemon's two children on a private PostgreSQL server that a case stops and starts
// again, as an operator restarting it would. Requests go one at a time, each from its own
// socket, so that every request's fate is known; the figures of the same outage under a
// steady load are a benchmark (bench/db_outage.cpp).
class PostgresOutage : public ::testing::Test {
protected:
    static constexpr int kKids = 2;

    void SetUp() override {
        if (radtest::postgresExcused()) GTEST_SKIP() << "PostgreSQL is not available here";
        ASSERT_TRUE(pg.start()) << pg.error();
        dsn = pg.cluster().addDsn(ini);
        {
            radtest::OdbcSession s(dsn, "postgres");
            fillLoadUsers(s, 4);
        }
        pointAtPostgres(d, dsn);
        d.set("kids", std::to_string(kKids));
        ASSERT_TRUE(d.start()) << radtest::readFile(d.dir() + "/stdout.log") << d.serverLog();
        ASSERT_TRUE(waitFor([&] { return childrenOf(d.pid()).size() == size_t(kKids); }, 20000));
        ASSERT_TRUE(waitFor([&] { return backends() == kKids; }, 20000))
            << "children not connected: " << backends();
        children = childrenOf(d.pid());
        ASSERT_EQ(access(kAnswerMs), 2) << d.serverLog();
    }

    int backends() { return ::backends(pg.cluster().port(), d.dir()); }

    // The code of the answer to a PAP Access-Request of a subscriber (0: none within
    // timeoutMs), its signature checked.
    int access(int timeoutMs) {
        Datagram r;
        r.id = uint8_t(++id);
        for (char& c : r.authenticator) c = char(id * 7 + int(c));
        r.attr(1, "user000001").password("pw000001", kSecret).attrIp(4, "192.0.2.7").attrInt(5, 77);
        const auto reply = coretest::exchange(d.port(), r.bytes(), timeoutMs);
        if (!reply) return 0;
        EXPECT_TRUE(coretest::replySigned(*reply, r.authenticator, kSecret));
        return uint8_t((*reply)[0]);
    }

    // A request while the server is down: once a child has said it could not look the
    // subscriber up, an answer would be on its way; the code of any that came.
    int accessWhileDown() {
        Datagram r;
        r.id = uint8_t(++id);
        r.attr(1, "user000002").password("pw000002", kSecret).attrIp(4, "192.0.2.7").attrInt(5, 78);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const size_t before = countOf(d.serverLog(), "Problem with User DB");
        coretest::sendToDaemon(fd, d.port(), r.bytes());
        EXPECT_TRUE(
            waitFor([&] { return countOf(d.serverLog(), "Problem with User DB") > before; }, 30000))
            << d.serverLog();
        pollfd p{fd, POLLIN, 0};
        int code = 0;
        if (poll(&p, 1, 200) > 0) {
            char buf[4096];
            if (recv(fd, buf, sizeof buf, 0) >= 20) code = uint8_t(buf[0]);
        }
        close(fd);
        return code;
    }

    // Requests until every child has connected again (a child's first statement after the
    // restart finds its old connection closed, and that request goes unanswered).
    bool reconnect() {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (backends() != kKids) {
            if (Clock::now() > deadline) return false;
            access(kSlow ? 3000 : 1000);
        }
        return true;
    }

    static constexpr int kAnswerMs = kSlow ? 6000 : 3000;
    RestartableCluster pg{"faults-outage"};
    radtest::OdbcIni ini;
    std::string dsn;
    Daemon d{"faults-outage"};
    std::set<pid_t> children;
    int id = 0;
};

}  // namespace

TEST_F(PostgresOutage, RequestsWhileTheServerIsDownGetNoAnswer) {
    ASSERT_TRUE(pg.stopServer());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(accessWhileDown(), 0) << "request " << i;
}

TEST_F(PostgresOutage, ChildrenStayWhileTheServerIsDown) {
    ASSERT_TRUE(pg.stopServer());
    for (int i = 0; i < 4; ++i) accessWhileDown();
    EXPECT_EQ(childrenOf(d.pid()), children) << "a child ended during the outage";
    const std::string log = d.serverLog();
    EXPECT_EQ(countOf(log, "exited because of signal"), 0u) << log;
    EXPECT_EQ(countOf(log, "exited with status"), 0u) << log;
}

// An outage is said for what it is, with the driver's text: each serving process says once
// that the database dropped its connection and once that it refuses new ones, however many
// requests come meanwhile; nothing claims a configuration fault.
TEST_F(PostgresOutage, OutageIsSaidOncePerProcessInTheDriversWords) {
    ASSERT_TRUE(pg.stopServer());
    for (int i = 0; i < 8; ++i) accessWhileDown();
    const std::string log = d.serverLog();
    EXPECT_EQ(countOf(log, "No database available, incorrect configuration"), 0u) << log;
    EXPECT_EQ(countOf(log, "Failed to Initialize SQV"), 0u) << log;
    const size_t refused = countOf(log, "refused the connection (08");
    EXPECT_GE(refused, 1u) << log;
    EXPECT_LE(refused, size_t(kKids)) << log;
    EXPECT_LE(countOf(log, "The database dropped the connection: "), size_t(kKids)) << log;
    ASSERT_TRUE(pg.startServer());
    EXPECT_TRUE(reconnect());
}

TEST_F(PostgresOutage, EveryChildConnectsAgainAfterTheRestart) {
    ASSERT_TRUE(pg.stopServer());
    accessWhileDown();
    ASSERT_TRUE(pg.startServer());
    EXPECT_TRUE(reconnect()) << "children connected: " << backends() << "\n"
                             << d.serverLog().substr(0, 20000);
}

TEST_F(PostgresOutage, EveryRequestIsAcceptedOnceTheChildrenAreBack) {
    ASSERT_TRUE(pg.stopServer());
    accessWhileDown();
    ASSERT_TRUE(pg.startServer());
    ASSERT_TRUE(reconnect()) << "children connected: " << backends();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(access(kAnswerMs), 2) << "request " << i;
}

namespace {

RAD_SUITE_LABELS(ScaleOut, "daemon", "database");

// Two daemons on one database, each with its own raddb directory and port.
class ScaleOut : public ::testing::Test {
protected:
    void SetUp() override {
        if (radtest::postgresExcused()) GTEST_SKIP() << "PostgreSQL is not available here";
        ASSERT_TRUE(pg.start()) << pg.error();
        sql = std::make_unique<radtest::OdbcSession>(pg.dsn(), "postgres");
        sql->exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL')");
        // ALICE may have two sessions, BOB one.
        sql->exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "AUTH_ATTR_ID, NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES "
            "('3001', 'ALICE', '1', ?, 0, '1', 2, 'R'), ('3002', 'BOB', '1', ?, 0, '1', 1, 'R')",
            {radtest::SqlParam::binary("wonderland"), radtest::SqlParam::binary("builder")});
        for (auto* d : {&a, &b}) {
            pointAtPostgres(*d, pg.dsn());
            d->set("kids", "2");
            d->set("enforce_concurrent_sessions_limit", "yes");
            d->set("record-sessions", "yes");
            ASSERT_TRUE(d->start())
                << radtest::readFile(d->dir() + "/stdout.log") << d->serverLog();
        }
        ASSERT_NE(a.port(), b.port());
    }
    void TearDown() override {
        a.stop();
        b.stop();
        sql.reset();
    }

    // The answer's code to a PAP Access-Request (0: none), its signature checked.
    int access(Daemon& d, const std::string& user, const std::string& password) {
        Datagram r;
        r.id = uint8_t(++id);
        for (char& c : r.authenticator) c = char(id * 7 + int(c));
        r.attr(1, user).password(password, kSecret).attrIp(4, "192.0.2.7").attrInt(5, 77);
        const auto reply = coretest::exchange(d.port(), r.bytes(), kSlow ? 6000 : 3000);
        if (!reply) return 0;
        EXPECT_TRUE(coretest::replySigned(*reply, r.authenticator, kSecret));
        return uint8_t((*reply)[0]);
    }
    // Accounting of one session of a NAS port; true when answered.
    bool accounting(Daemon& d, uint32_t status, const std::string& user, const std::string& session,
                    const char* nas, uint32_t nasPort, const char* framed) {
        Datagram r;
        r.id = uint8_t(++id);
        if (!user.empty()) r.attr(1, user);
        r.attrIp(4, nas).attrInt(5, nasPort);
        if (!session.empty()) r.attr(44, session);
        if (framed) r.attrIp(8, framed);
        r.attrInt(40, status);
        const std::string bytes = signedAccounting(r);
        const auto reply = coretest::exchange(d.port(), bytes, kSlow ? 6000 : 3000);
        return reply && reply->size() >= 20 && (*reply)[0] == 5;
    }
    long rows(const std::string& userId) {
        return std::stol(*sql->scalar("SELECT count(*) FROM ACTIVE_SESSION WHERE USER_ID = ?",
                                      {radtest::SqlParam::text(userId)}));
    }

    radtest::PostgresDatabase pg{"faults-scale"};
    std::unique_ptr<radtest::OdbcSession> sql;
    Daemon a{"faults-scale-a"}, b{"faults-scale-b"};
    int id = 0;
};

}  // namespace

TEST_F(ScaleOut, SessionLimitHoldsAcrossTwoDaemonsOnOneDatabase) {
    constexpr uint32_t Start = 1, Stop = 2, AccountingOn = 7;
    struct Step {
        const char* what;
        std::function<void()> run;
    };
    int accepts = 0, rejects = 0;
    auto expectAccess = [&](Daemon& d, const char* user, const char* pw, int code,
                            const char* why) {
        const int got = access(d, user, pw);
        EXPECT_EQ(got, code) << why << " (" << user << " via port " << d.port() << ")";
        if (got == 2) ++accepts;
        if (got == 3) ++rejects;
    };
    auto expectAcct = [&](Daemon& d, uint32_t status, const char* user, const char* session,
                          const char* nas, uint32_t port, const char* framed) {
        EXPECT_TRUE(accounting(d, status, user, session, nas, port, framed))
            << "accounting " << status << " of " << session << " via port " << d.port();
    };

    // ALICE (limit 2): one session through each daemon, from two NAS.
    expectAccess(a, "alice", "wonderland", 2, "no session yet");
    expectAcct(a, Start, "alice", "A-1", "192.0.2.7", 1, "198.51.100.1");
    expectAccess(b, "alice", "wonderland", 2, "one session, recorded by the other daemon");
    expectAcct(b, Start, "alice", "B-1", "203.0.113.9", 1, "198.51.100.2");
    EXPECT_EQ(rows("3001"), 2);
    expectAccess(a, "alice", "wonderland", 3, "two sessions, one on each daemon");
    expectAccess(b, "alice", "wonderland", 3, "two sessions, one on each daemon");
    // The session started through A ends through B (the NAS failed over): the limit frees.
    expectAcct(b, Stop, "alice", "A-1", "192.0.2.7", 1, "198.51.100.1");
    EXPECT_EQ(rows("3001"), 1);
    expectAccess(a, "alice", "wonderland", 2, "a session ended through the other daemon");
    // BOB (limit 1): started through B, refused by A.
    expectAcct(b, Start, "bob", "B-2", "203.0.113.9", 2, "198.51.100.3");
    expectAccess(a, "bob", "builder", 3, "BOB's one session is on the other daemon");
    // The NAS 203.0.113.9 restarts; its Accounting-On reaches A: the rows B wrote go.
    expectAcct(a, AccountingOn, "", "", "203.0.113.9", 0, nullptr);
    EXPECT_EQ(rows("3001"), 0);
    EXPECT_EQ(rows("3002"), 0);
    expectAccess(b, "bob", "builder", 2,
                 "the NAS's sessions were cleared through the other daemon");
    expectAccess(b, "alice", "wonderland", 2, "no session left");

    // Many sessions at once: ALICE fills her two places through both daemons in turn, and
    // every further attempt through either is refused.
    for (int round = 0; round < 5; ++round) {
        const std::string s1 = "R" + std::to_string(round) + "-a",
                          s2 = "R" + std::to_string(round) + "-b";
        Daemon& first = round % 2 ? b : a;
        Daemon& second = round % 2 ? a : b;
        expectAccess(first, "alice", "wonderland", 2, "empty table");
        expectAcct(first, Start, "alice", s1.c_str(), "192.0.2.7", 10, "198.51.100.10");
        expectAccess(second, "alice", "wonderland", 2, "one session");
        expectAcct(second, Start, "alice", s2.c_str(), "192.0.2.7", 11, "198.51.100.11");
        expectAccess(first, "alice", "wonderland", 3, "full");
        expectAccess(second, "alice", "wonderland", 3, "full");
        expectAcct(second, Stop, "alice", s1.c_str(), "192.0.2.7", 10, "198.51.100.10");
        expectAcct(first, Stop, "alice", s2.c_str(), "192.0.2.7", 11, "198.51.100.11");
        EXPECT_EQ(rows("3001"), 0);
    }
    recordFigures("scale-out: daemons on ports " + std::to_string(a.port()) + " and " +
                  std::to_string(b.port()) + ", one database; " + std::to_string(accepts) +
                  " accepts, " + std::to_string(rejects) +
                  " rejects for the session limit, each as expected; nothing lost");
    const std::string logs = a.serverLog() + b.serverLog();
    EXPECT_GE(countOf(logs, "Concurrent session limit of "), 5u);
}
