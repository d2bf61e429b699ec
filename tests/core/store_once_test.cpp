// Sessions and usage rows recorded once, through the running daemon on SQLite and on
// PostgreSQL: simultaneous logins of one subscriber in several serving processes against its
// limit, writes that fail (no answer, no partial rows, the retransmission records once), a
// Start that arrives after its Stop, and copies of a Start or Stop after a restart.
#include <gtest/gtest.h>
#include <poll.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "core_support.h"
#include "hmac_oracle.h"
#include "private_database.h"
#include "wait_for.h"

using coretest::countOf;
using coretest::Daemon;
using coretest::Datagram;
using coretest::PrivateDatabase;
using radtest::SqlParam;

namespace {

constexpr const char* kSecret = "xyzzy5461";
constexpr const char* kNas = "192.0.2.7";

RAD_SUITE_LABELS(StoreOnce, "daemon", "database");

class StoreOnce : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && radtest::postgresExcused())
            GTEST_SKIP() << "PostgreSQL is not available here";
        db = std::make_unique<PrivateDatabase>(GetParam(), "once");
        if (!db->ready()) FAIL() << db->error();
        d = std::make_unique<Daemon>(GetParam() ? "once-pg" : "once-sqlite");
        set("database", "sqv");
        set("db-service", db->dsn());
        set("db-username", db->user());
        set("kids", "4");
        set("record-sessions", "yes");
        set("record-usage-to-db", "yes");
        sql().exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL')");
        sql().exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES ('1001', 'ALICE', '1', ?, 0, 1, 'N')",
            {SqlParam::binary("pw")});
        sql().exec("INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES ('1001', NULL)");
    }
    void TearDown() override {
        if (nasFd_ >= 0) close(nasFd_);
        other.reset();
        d.reset();  // the daemon goes before its database
        db.reset();
    }

    bool postgres() const { return GetParam(); }
    // A key of the daemon, and of its twin when there is one.
    void set(const std::string& key, const std::string& value) {
        keys_[key] = value;
        d->set(key, value);
    }
    radtest::OdbcSession& sql() { return db->sql(); }
    void start() {
        ASSERT_TRUE(d->start()) << radtest::readFile(d->dir() + "/stdout.log") << d->serverLog();
    }
    long rows(const std::string& table, const std::string& where = "1 = 1") {
        return std::stol(*sql().scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where));
    }

    // An Access-Request of alice on a NAS port.
    std::string login(int port) {
        Datagram req;
        req.id = uint8_t(++id_);
        req.authenticator =
            coretest::md5("login" + std::to_string(id_) + std::to_string(port)).substr(0, 16);
        req.attr(1, "alice").attrIp(4, kNas).attrInt(5, uint32_t(port)).password("pw", kSecret);
        return req.bytes();
    }
    // An Accounting-Request signed as RFC 2866 says.
    // delay: Acct-Delay-Time, when not negative; octets: Acct-Input-Octets, likewise.
    std::string accounting(uint32_t status, const std::string& session, int port = 3,
                           uint32_t sessionTime = 60, int delay = -1, int octets = -1) {
        Datagram req;
        req.code = 4;
        req.id = uint8_t(++id_);
        req.attr(1, "alice").attrIp(4, kNas).attrInt(5, uint32_t(port)).attr(44, session);
        if (delay >= 0) req.attrInt(41, uint32_t(delay));
        req.attrIp(8, "198.51.100.23").attrInt(40, status);
        if (status == 2) req.attrInt(46, sessionTime);
        if (octets >= 0) req.attrInt(42, uint32_t(octets));
        req.authenticator = std::string(16, '\0');
        req.authenticator = coretest::md5(req.bytes() + kSecret);
        return req.bytes();
    }
    // The code of the answer, or 0 when there is none within the wait. Sent from the one
    // socket of the NAS, as a NAS sends its retransmissions; an answer to another Identifier
    // (a late one) is passed over.
    int send(const std::string& datagram, int waitMs = 3000) {
        return sendTo(*d, datagram, waitMs);
    }
    int sendTo(Daemon& to, const std::string& datagram, int waitMs = 3000) {
        const auto reply = ask(to, datagram, waitMs);
        return reply ? uint8_t((*reply)[0]) : 0;
    }
    // The answer's octets.
    std::optional<std::string> ask(Daemon& to, const std::string& datagram, int waitMs = 3000) {
        if (nasFd_ < 0) {
            nasFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in me{};
            me.sin_family = AF_INET;
            me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(nasFd_, reinterpret_cast<sockaddr*>(&me), sizeof me);
        }
        coretest::sendToDaemon(nasFd_, to.port(), datagram);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{nasFd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = recv(nasFd_, buf, sizeof buf, 0);
            if (n >= 20 && buf[1] == datagram[1]) return std::string(buf, size_t(n));
        }
    }
    // A second daemon on the same database, configured as the first.
    std::unique_ptr<Daemon> twin() {
        auto t = std::make_unique<Daemon>(postgres() ? "once-pg-b" : "once-sqlite-b");
        for (const auto& [k, v] : keys_) t->set(k, v);
        return t;
    }
    std::string accountingLines(const std::string& session) {
        std::string all = radtest::readFile(d->dir() + "/accounting.log");
        if (other) all += radtest::readFile(other->dir() + "/accounting.log");
        return std::to_string(countOf(all, "Acct-Session-Id=\"" + session + "\""));
    }

    std::unique_ptr<PrivateDatabase> db;
    std::unique_ptr<Daemon> d;
    std::unique_ptr<Daemon> other;
    int id_ = 0;
    int nasFd_ = -1;
    std::map<std::string, std::string> keys_;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, StoreOnce, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

// Limit 1, four serving processes, many logins of the one subscriber sent at the same moment
// from different NAS ports, round after round: one Accept a round, and the one row it made.
TEST_P(StoreOnce, SimultaneousLoginsNeverPassTheLimit) {
    d->set("create-Active-Session-with-Access", "yes");
    d->set("enforce_concurrent_sessions_limit", "yes");
    start();
    constexpr int kLogins = 12, kRounds = 10;
    int over = 0, none = 0;
    for (int round = 0; round < kRounds; ++round) {
        sql().exec("DELETE FROM ACTIVE_SESSION");
        std::vector<int> fds;
        std::vector<std::string> sent;
        for (int i = 0; i < kLogins; ++i) sent.push_back(login(100 + i));
        for (int i = 0; i < kLogins; ++i) fds.push_back(socket(AF_INET, SOCK_DGRAM, 0));
        for (int i = 0; i < kLogins; ++i) coretest::sendToDaemon(fds[i], d->port(), sent[i]);
        int accepts = 0, answers = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) > 0) {
                char buf[4096];
                if (recv(fd, buf, sizeof buf, 0) > 0) {
                    ++answers;
                    if (uint8_t(buf[0]) == 2) ++accepts;
                }
            }
            close(fd);
        }
        EXPECT_EQ(answers, kLogins) << "round " << round << "\n" << d->serverLog();
        EXPECT_EQ(rows("ACTIVE_SESSION", "USER_ID = '1001'"), accepts) << "round " << round;
        if (accepts > 1) ++over;
        if (accepts == 0) ++none;
    }
    EXPECT_EQ(over, 0) << "rounds with more Accepts than the limit";
    EXPECT_EQ(none, 0) << "rounds in which nobody got in";
}

// A write of the request that fails: no answer, nothing of it in the store; once the fault is
// gone, the retransmission (the same datagram) is answered and recorded once.
TEST_P(StoreOnce, FailedWriteIsNotAnsweredAndItsRetransmissionRecordsOnce) {
    struct Case {
        const char* what;
        const char* table;
        const char* event;  // the write that is refused
    };
    const Case cases[] = {
        {"usage row", "DCUSERSESSIONLOG", "INSERT"},
        {"session delete after the usage row", "ACTIVE_SESSION", "DELETE"},
    };
    start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string session = "F-" + std::to_string(++n);
        ASSERT_EQ(send(accounting(1, session, n)), 5);
        ASSERT_EQ(rows("ACTIVE_SESSION", "SESSION_ID = '" + session + "'"), 1);
        const std::string refuse = std::string("REFUSE_") + c.event;
        if (postgres()) {
            sql().exec(
                "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$");
            sql().exec("CREATE TRIGGER " + refuse + " BEFORE " + c.event + " ON " + c.table +
                       " FOR EACH ROW EXECUTE FUNCTION refuse()");
        } else {
            sql().exec("CREATE TRIGGER " + refuse + " BEFORE " + c.event + " ON " + c.table +
                       " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
        }
        const std::string stop = accounting(2, session, n);
        EXPECT_EQ(send(stop, 1500), 0) << d->serverLog();
        EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = '" + session + "'"), 0);
        EXPECT_EQ(rows("ACTIVE_SESSION", "SESSION_ID = '" + session + "'"), 1);
        // Nor a line: the accounting log holds the Start alone, so the tries of a NAS whose
        // rows keep failing are not counted in it again and again.
        const std::string acctLog = radtest::readFile(d->dir() + "/accounting.log");
        EXPECT_EQ(countOf(acctLog, "Acct-Session-Id=\"" + session + "\""), 1u) << acctLog;
        sql().exec("DROP TRIGGER " + refuse + (postgres() ? std::string(" ON ") + c.table : ""));
        EXPECT_EQ(send(stop), 5);
        EXPECT_EQ(send(stop), 5);
        EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = '" + session + "'"), 1);
        EXPECT_EQ(rows("ACTIVE_SESSION", "SESSION_ID = '" + session + "'"), 0);
    }
    EXPECT_NE(d->serverLog().find("Failed to insert record in dcusersessionlog"),
              std::string::npos);
    EXPECT_NE(d->serverLog().find(
                  "Accounting rows could not be written, request from [127.0.0.1] not "
                  "answered. Acct-Session-Id: F-2"),
              std::string::npos)
        << d->serverLog();
}

// The session row made at access time cannot be written: no Access-Accept, no row; the
// retransmission gets in.
TEST_P(StoreOnce, AccessWhoseSessionCannotBeWrittenIsNotAnswered) {
    d->set("create-Active-Session-with-Access", "yes");
    d->set("enforce_concurrent_sessions_limit", "yes");
    start();
    if (postgres()) {
        sql().exec(
            "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$");
        sql().exec(
            "CREATE TRIGGER REFUSE_SESSION BEFORE INSERT ON ACTIVE_SESSION "
            "FOR EACH ROW EXECUTE FUNCTION refuse()");
    } else {
        sql().exec(
            "CREATE TRIGGER REFUSE_SESSION BEFORE INSERT ON ACTIVE_SESSION "
            "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    }
    const std::string request = login(9);
    EXPECT_EQ(send(request, 1500), 0);
    EXPECT_EQ(rows("ACTIVE_SESSION"), 0);
    sql().exec(std::string("DROP TRIGGER REFUSE_SESSION") +
               (postgres() ? " ON ACTIVE_SESSION" : ""));
    EXPECT_EQ(send(request), 2) << d->serverLog();
    EXPECT_EQ(rows("ACTIVE_SESSION", "USER_ID = '1001' AND NAS_PORT = 9"), 1);
    EXPECT_NE(d->serverLog().find(
                  "Active session could not be written, Access-Request not answered"),
              std::string::npos);
}

// The NAS port's old row cannot be cleared: the login goes no further (no Accept beside the
// old row, no second row), said once; the retransmission gets in and replaces the row.
TEST_P(StoreOnce, AccessWhoseOldSessionCannotBeClearedIsNotAnswered) {
    d->set("create-Active-Session-with-Access", "yes");
    start();
    sql().exec(std::string("INSERT INTO ACTIVE_SESSION (USER_ID, NAS_IP, NAS_PORT, SESSION_ID) "
                           "VALUES ('0999', '") +
               kNas + "', 9, 'OLD-1')");
    if (postgres()) {
        sql().exec(
            "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$");
        sql().exec(
            "CREATE TRIGGER REFUSE_CLEAR BEFORE DELETE ON ACTIVE_SESSION "
            "FOR EACH ROW EXECUTE FUNCTION refuse()");
    } else {
        sql().exec(
            "CREATE TRIGGER REFUSE_CLEAR BEFORE DELETE ON ACTIVE_SESSION "
            "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    }
    const std::string request = login(9);
    EXPECT_EQ(send(request, 1500), 0);
    EXPECT_EQ(rows("ACTIVE_SESSION"), 1);
    EXPECT_EQ(countOf(d->serverLog(),
                      "Active session could not be written, Access-Request not answered"),
              1u)
        << d->serverLog();
    sql().exec(std::string("DROP TRIGGER REFUSE_CLEAR") + (postgres() ? " ON ACTIVE_SESSION" : ""));
    EXPECT_EQ(send(request), 2) << d->serverLog();
    EXPECT_EQ(rows("ACTIVE_SESSION", "USER_ID = '1001' AND NAS_PORT = 9"), 1);
    EXPECT_EQ(rows("ACTIVE_SESSION"), 1);
}

// A Start processed after its Stop adds no session that nothing would end, and says so.
TEST_P(StoreOnce, StartAfterItsStopAddsNoSession) {
    start();
    EXPECT_EQ(send(accounting(2, "LATE-1")), 5);
    EXPECT_EQ(send(accounting(1, "LATE-1")), 5);
    EXPECT_EQ(rows("ACTIVE_SESSION"), 0);
    EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = 'LATE-1'"), 1);
    EXPECT_EQ(countOf(d->serverLog(),
                      "Accounting-Start for session LATE-1 on NAS 192.0.2.7 after its "
                      "Stop: no active session added"),
              1u)
        << d->serverLog();
    // Another session of the subscriber is recorded as usual.
    EXPECT_EQ(send(accounting(1, "LATE-2", 4)), 5);
    EXPECT_EQ(rows("ACTIVE_SESSION", "SESSION_ID = 'LATE-2'"), 1);
}

// After a restart the daemon remembers no request, and the store still keeps one session row
// and one usage row per session: copies of the Start and of the Stop add none.
TEST_P(StoreOnce, CopiesAfterARestartAddNoRow) {
    start();
    const std::string startReq = accounting(1, "R-1"), stopReq = accounting(2, "R-1");
    EXPECT_EQ(send(startReq), 5);
    ASSERT_TRUE(d->stop());
    start();
    EXPECT_EQ(send(startReq), 5);
    EXPECT_EQ(send(accounting(1, "R-1")), 5);  // a fresh identifier, the same session
    EXPECT_EQ(rows("ACTIVE_SESSION", "SESSION_ID = 'R-1'"), 1);
    EXPECT_EQ(send(stopReq), 5);
    ASSERT_TRUE(d->stop());
    start();
    EXPECT_EQ(send(stopReq), 5);
    EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = 'R-1'"), 1);
    EXPECT_EQ(rows("ACTIVE_SESSION"), 0);
    // A later Stop of another length is another session's: recorded.
    EXPECT_EQ(send(accounting(2, "R-1", 3, 61)), 5);
    EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = 'R-1'"), 2);
}

// Another program holds the SQLite database's write lock longer than the daemon waits for it:
// the Stop fails as a whole (no answer, no row); with the lock gone its retransmission
// records it once.
TEST_P(StoreOnce, LockWaitThatTimesOutRecordsNothing) {
    if (postgres()) GTEST_SKIP() << "the database-wide write lock is SQLite's";
    start();
    ASSERT_EQ(send(accounting(1, "L-1")), 5);
    sql().exec("BEGIN IMMEDIATE");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const std::string stop = accounting(2, "L-1");
    coretest::sendToDaemon(fd, d->port(), stop);
    const bool failed = testsupport::waitFor(
        [&] {
            return d->serverLog().find("Accounting rows could not be written") != std::string::npos;
        },
        std::chrono::seconds(60));
    pollfd p{fd, POLLIN, 0};
    const bool answered = poll(&p, 1, 500) > 0;
    close(fd);
    sql().exec("ROLLBACK");
    EXPECT_TRUE(failed) << d->serverLog();
    EXPECT_FALSE(answered);
    EXPECT_EQ(rows("DCUSERSESSIONLOG"), 0);
    EXPECT_EQ(rows("ACTIVE_SESSION", "SESSION_ID = 'L-1'"), 1);
    EXPECT_EQ(send(stop), 5);
    EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = 'L-1'"), 1);
    EXPECT_EQ(rows("ACTIVE_SESSION", "SESSION_ID = 'L-1'"), 0);
}

// A NAS whose answer was lost sends its request again, to the other daemon of the pair or to
// this one after a restart: the copy is answered with the octets the original got and changes
// nothing, however late. Session rows at access, limit 1.
TEST_P(StoreOnce, LateCopiesChangeNothingAtTheOtherDaemonOrAfterARestart) {
    set("create-Active-Session-with-Access", "yes");
    set("enforce_concurrent_sessions_limit", "yes");
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "at the other daemon");
        sql().exec("DELETE FROM ACTIVE_SESSION");
        start();
        Daemon* b = d.get();
        if (!restart) {
            other = twin();
            ASSERT_TRUE(other->start()) << other->serverLog();
            b = other.get();
        }
        auto copyAt = [&](const std::string& datagram) {
            if (restart) {
                EXPECT_TRUE(d->stop());
                start();
            }
            return ask(*b, datagram);
        };
        const std::string tag = restart ? "R" : "B";
        // Session 1 on port 88: accepted, started, stopped.
        const std::string access1 = login(88);
        const auto accept1 = ask(*d, access1);
        ASSERT_TRUE(accept1 && uint8_t((*accept1)[0]) == 2) << d->serverLog();
        ASSERT_EQ(send(accounting(1, tag + "-S1", 88)), 5);
        const std::string stop1 = accounting(2, tag + "-S1", 88);
        const auto stopAnswer = ask(*d, stop1);
        ASSERT_TRUE(stopAnswer);
        // Session 2 on the same port.
        ASSERT_EQ(send(login(88)), 2);
        ASSERT_EQ(rows("ACTIVE_SESSION", "NAS_PORT = 88"), 1);

        // The Stop of session 1 again: the row of session 2 stays, no second usage row, no line.
        EXPECT_EQ(copyAt(stop1), stopAnswer);
        EXPECT_EQ(rows("ACTIVE_SESSION", "NAS_PORT = 88"), 1);
        EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = '" + tag + "-S1'"), 1);
        EXPECT_EQ(accountingLines(tag + "-S1"), "2");  // its Start and its Stop
        // So the limit holds: session 2 is up, a login on another port is refused.
        EXPECT_EQ(sendTo(*b, login(89)), 3) << b->serverLog();

        // The Access-Request of session 1 again: its Accept, and no row for an ended session.
        EXPECT_EQ(copyAt(access1), accept1);
        EXPECT_EQ(rows("ACTIVE_SESSION", "USER_ID = '1001'"), 1);

        // An Accounting-On again, after a subscriber came in once the NAS was up.
        const std::string on = accounting(7, tag + "-ON", 0);
        EXPECT_EQ(send(on), 5);
        EXPECT_EQ(rows("ACTIVE_SESSION"), 0);
        EXPECT_EQ(send(login(90)), 2);
        const auto onAgain = copyAt(on);
        EXPECT_TRUE(onAgain && uint8_t((*onAgain)[0]) == 5);
        EXPECT_EQ(rows("ACTIVE_SESSION", "NAS_PORT = 90"), 1);
        EXPECT_EQ(accountingLines(tag + "-ON"), "1");
        other.reset();
        ASSERT_TRUE(d->stop());
    }
}

// RFC 2866: a NAS that gets no answer sends the request again with a new Identifier and its
// Acct-Delay-Time counted up. That is the same request: one row, one line, the same answer.
// Two Stops that differ in anything else are two: each gets its row and its line, even when
// the session id and length match (a NAS that reuses session ids, zero-length sessions).
TEST_P(StoreOnce, RetriesWithTheirDelayAreOneRequestAndDistinctStopsAreTwo) {
    start();
    ASSERT_EQ(send(accounting(2, "D-1", 3, 60, 0)), 5);
    EXPECT_EQ(send(accounting(2, "D-1", 3, 60, 4)), 5);
    EXPECT_EQ(send(accounting(2, "D-1", 3, 60, 9)), 5);
    EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = 'D-1'"), 1);
    EXPECT_EQ(accountingLines("D-1"), "1");

    struct Case {
        const char* what;
        int port;
        uint32_t length;
        int octets;
    };
    const Case cases[] = {
        {"another NAS port", 4, 0, -1},
        {"other counters", 3, 0, 5000},
        {"no counters, zero length, port 3", 3, 0, -1},
    };
    ASSERT_EQ(send(accounting(2, "Z-1", 3, 0, -1, 100)), 5);
    long expected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(accounting(2, "Z-1", c.port, c.length, -1, c.octets)), 5);
        EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = 'Z-1'"), ++expected) << d->serverLog();
    }
    EXPECT_EQ(accountingLines("Z-1"), std::to_string(expected));
}

// The copy reaches both daemons at the same moment (the NAS sent it to both): one of them
// records it, the other waits for it and answers it as recorded.
TEST_P(StoreOnce, CopiesAtBothDaemonsAtOnceRecordOnce) {
    start();
    other = twin();
    ASSERT_TRUE(other->start()) << other->serverLog();
    constexpr int kSessions = 12;
    for (int i = 0; i < kSessions; ++i) {
        const std::string session = "C-" + std::to_string(i);
        const std::string stop = accounting(2, session, 10 + i);
        const int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(a, reinterpret_cast<sockaddr*>(&me), sizeof me);
        coretest::sendToDaemon(a, d->port(), stop);
        coretest::sendToDaemon(a, other->port(), stop);
        int answers = 0;
        for (int k = 0; k < 2; ++k) {
            pollfd p{a, POLLIN, 0};
            char buf[4096];
            if (poll(&p, 1, 10000) > 0 && recv(a, buf, sizeof buf, 0) >= 20) ++answers;
        }
        close(a);
        EXPECT_EQ(answers, 2) << session;
        EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = '" + session + "'"), 1) << session;
        EXPECT_EQ(accountingLines(session), "1") << session;
    }
}

// A database made before the table of recorded requests: the daemon serves as before, says
// once per serving process what it cannot do, and records every request.
TEST_P(StoreOnce, DatabaseWithoutTheTableOfRecordedRequestsKeepsWorking) {
    sql().exec("DROP TABLE RECORDED_REQUEST");
    set("kids", "1");
    start();
    EXPECT_EQ(send(accounting(1, "O-1")), 5);
    const std::string stop = accounting(2, "O-1");
    EXPECT_EQ(send(stop), 5);
    EXPECT_EQ(send(stop), 5);  // the table in memory still knows it
    EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID = 'O-1'"), 1);
    EXPECT_EQ(rows("ACTIVE_SESSION"), 0);
    EXPECT_EQ(countOf(d->serverLog(), "No table RECORDED_REQUEST in the database"), 1u)
        << d->serverLog();
}

// The warning that the table is missing names its level; the plain lines of the request after
// it (the traced answers, the first of them the start's readiness probe) keep theirs.
TEST_P(StoreOnce, WarningAboutTheMissingTablePassesNoLevelOn) {
    sql().exec("DROP TABLE RECORDED_REQUEST");
    set("kids", "1");
    set("create-Active-Session-with-Access", "yes");
    set("trace-reply", "yes");
    start();
    EXPECT_EQ(send(login(5)), 2);
    const std::string log = d->serverLog();
    EXPECT_EQ(countOf(log, "[300] No table RECORDED_REQUEST in the database"), 1u) << log;
    for (const char* plain : {"ACCEPT returned", "REJECT:", "Response packet"}) {
        EXPECT_EQ(countOf(log, std::string("[300] ") + plain), 0u) << plain << "\n" << log;
        EXPECT_NE(countOf(log, std::string("[200] ") + plain), 0u) << plain << "\n" << log;
    }
}

// A NAS that sends no NAS-Port gets no session rows, so the limit cannot be kept for it: its
// logins are accepted as before, and the log says why, once for the NAS.
TEST_P(StoreOnce, NasWithoutNasPortIsNamedOnce) {
    set("create-Active-Session-with-Access", "yes");
    set("enforce_concurrent_sessions_limit", "yes");
    set("kids", "1");
    start();
    for (int i = 0; i < 3; ++i) {
        Datagram req;
        req.id = uint8_t(++id_);
        req.authenticator = coretest::md5("noport" + std::to_string(i)).substr(0, 16);
        req.attr(1, "alice").attrIp(4, kNas).password("pw", kSecret);
        EXPECT_EQ(send(req.bytes()), 2);
    }
    EXPECT_EQ(rows("ACTIVE_SESSION"), 0);
    const std::string log = d->serverLog();
    EXPECT_EQ(countOf(log,
                      "[300] NAS 192.0.2.7 sends no NAS-Port: its sessions get no "
                      "active-session row and the concurrent-session limit is not kept"),
              1u)
        << log;
}

// A NAS frees a port with a Stop and gives it to the next login at once; the Access-Request of
// the new session is served before the Stop of the old one (in another serving process, or
// the Stop was retried). The Stop removes its own session's row, not the new one's, so the
// subscriber's count stays right and the limit holds. A row made without a session id is
// still removed by the port's Stop.
TEST_P(StoreOnce, StopServedAfterTheNextAccessOnItsPortKeepsTheNewRow) {
    set("create-Active-Session-with-Access", "yes");
    set("enforce_concurrent_sessions_limit", "yes");
    start();
    auto accessWithSession = [&](int port, const std::string& session) {
        Datagram req;
        req.id = uint8_t(++id_);
        req.authenticator = coretest::md5("with-session" + session).substr(0, 16);
        req.attr(1, "alice").attrIp(4, kNas).attrInt(5, uint32_t(port)).attr(44, session);
        req.password("pw", kSecret);
        return req.bytes();
    };
    ASSERT_EQ(send(accessWithSession(5, "P-1")), 2);
    ASSERT_EQ(send(accessWithSession(5, "P-2")), 2);  // the port's next session
    EXPECT_EQ(send(accounting(2, "P-1", 5)), 5);      // the first one's Stop, late
    EXPECT_EQ(rows("ACTIVE_SESSION", "SESSION_ID = 'P-2' AND NAS_PORT = 5"), 1);
    EXPECT_EQ(send(login(6)), 3) << "limit 1, session P-2 is up";
    EXPECT_EQ(send(accounting(2, "P-2", 5)), 5);
    EXPECT_EQ(rows("ACTIVE_SESSION"), 0);
    ASSERT_EQ(send(login(7)), 2);  // a row without a session id ("unknown")
    EXPECT_EQ(send(accounting(2, "P-3", 7)), 5);
    EXPECT_EQ(rows("ACTIVE_SESSION"), 0);
}

// The same Access-Request reaches both daemons while the database makes the first of them
// wait (another program holds the lock its writes need): whichever gets on first records it,
// the other waits for that commit before it clears the NAS port or counts, then answers with
// the same octets. The session row stays, so the limit holds for the next login.
TEST_P(StoreOnce, CopyServedWhileTheOriginalWaitsLeavesItsRow) {
    set("create-Active-Session-with-Access", "yes");
    set("enforce_concurrent_sessions_limit", "yes");
    start();
    other = twin();
    ASSERT_TRUE(other->start()) << other->serverLog();
    radtest::OdbcSession holder(db->dsn(), db->user());
    // PostgreSQL: wait until both daemons wait on a lock (the view is read from a session of
    // its own: a transaction keeps its first reading). SQLite shows no waiter: there the sends
    // are spaced out, which only makes the race likelier; the outcome is the same either way.
    auto waiting = [&](long n) {
        if (!postgres()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return true;
        }
        return testsupport::waitFor(
            [&] {
                return std::stol(
                           *sql().scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                         "current_database() AND wait_event_type = 'Lock'")) >= n;
            },
            std::chrono::seconds(30));
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sql().exec("DELETE FROM ACTIVE_SESSION");
        const std::string request = login(7);
        if (postgres()) {
            holder.exec("BEGIN");
            holder.exec("LOCK TABLE ACTIVE_SESSION IN EXCLUSIVE MODE");
        } else {
            holder.exec("BEGIN IMMEDIATE");
        }
        ask(*d, request, 0);  // sent; the answers are read below
        EXPECT_TRUE(waiting(1));
        ask(*other, request, 0);
        EXPECT_TRUE(waiting(2));
        holder.exec(postgres() ? "COMMIT" : "ROLLBACK");
        std::vector<std::string> answers;
        for (int k = 0; k < 2; ++k) {
            pollfd p{nasFd_, POLLIN, 0};
            char buf[4096];
            ssize_t n = 0;
            if (poll(&p, 1, 10000) > 0 && (n = recv(nasFd_, buf, sizeof buf, 0)) >= 20)
                answers.emplace_back(buf, size_t(n));
        }
        ASSERT_EQ(answers.size(), 2u) << d->serverLog() << other->serverLog();
        EXPECT_EQ(uint8_t(answers[0][0]), 2);
        EXPECT_EQ(answers[0], answers[1]);
        EXPECT_EQ(rows("ACTIVE_SESSION", "USER_ID = '1001' AND NAS_PORT = 7"), 1);
        EXPECT_EQ(send(login(8)), 3) << "limit 1, the session on port 7 is up";
        EXPECT_EQ(rows("ACTIVE_SESSION"), 1);
    }
}

// A login refused for the limit has cleared its NAS port; another subscriber then gets that
// port. The refused request's copy at the other daemon, or at this one after a restart, gets
// its Reject again and leaves the other subscriber's row alone.
TEST_P(StoreOnce, LateCopyOfARefusedLoginLeavesThePortsNextSessionAlone) {
    set("create-Active-Session-with-Access", "yes");
    set("enforce_concurrent_sessions_limit", "yes");
    sql().exec(
        "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
        "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES ('1003', 'CAROL', '1', ?, 0, 1, 'N')",
        {SqlParam::binary("pw")});
    sql().exec("INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES ('1003', NULL)");
    auto carol = [&](int port) {
        Datagram req;
        req.id = uint8_t(++id_);
        req.authenticator = coretest::md5("carol" + std::to_string(id_)).substr(0, 16);
        req.attr(1, "carol").attrIp(4, kNas).attrInt(5, uint32_t(port)).password("pw", kSecret);
        return req.bytes();
    };
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "at the other daemon");
        sql().exec("DELETE FROM ACTIVE_SESSION");
        start();
        Daemon* b = d.get();
        if (!restart) {
            other = twin();
            ASSERT_TRUE(other->start()) << other->serverLog();
            b = other.get();
        }
        ASSERT_EQ(send(login(10)), 2);
        const std::string refused = login(11);
        const auto reject = ask(*d, refused);
        ASSERT_TRUE(reject && uint8_t((*reject)[0]) == 3) << d->serverLog();
        ASSERT_EQ(send(carol(11)), 2);
        if (restart) {
            ASSERT_TRUE(d->stop());
            start();
        }
        EXPECT_EQ(ask(*b, refused), reject);
        EXPECT_EQ(rows("ACTIVE_SESSION", "USER_ID = '1003' AND NAS_PORT = 11"), 1);
        EXPECT_EQ(sendTo(*b, carol(12)), 3) << "limit 1, carol's session on port 11 is up";
        EXPECT_EQ(rows("ACTIVE_SESSION"), 2);
        other.reset();
        ASSERT_TRUE(d->stop());
    }
}

// Retries of a Stop that each carry a Message-Authenticator (a signature of the rest, so it
// differs with every new Identifier and Acct-Delay-Time), or that a proxy in between relays
// each with a Proxy-State of its own: one request, one row, one line. Each retry's answer
// carries its own Proxy-State back.
TEST_P(StoreOnce, SignedAndRelayedRetriesAreOneRequest) {
    start();
    struct Case {
        const char* session;
        bool signedRetries;
        bool relayed;
    };
    const Case cases[] = {{"M-1", true, false}, {"M-2", false, true}, {"M-3", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        auto retry = [&](int delay) {
            Datagram req;
            req.code = 4;
            req.id = uint8_t(++id_);
            req.authenticator = std::string(16, '\0');
            if (c.signedRetries) req.attr(80, std::string(16, '\0'));
            req.attr(1, "alice").attrIp(4, kNas).attrInt(5, 3).attr(44, c.session);
            req.attrInt(41, uint32_t(delay)).attrIp(8, "198.51.100.23").attrInt(40, 2);
            req.attrInt(46, 60);
            if (c.relayed) req.attr(33, "relay-" + std::to_string(delay));
            std::string b = req.bytes();
            if (c.signedRetries)
                b.replace(22, 16,
                          testsupport::messageAuthenticatorOf(b, 22, std::string(16, '\0'),
                                                              kSecret));
            b.replace(4, 16, coretest::md5(b + kSecret));
            return b;
        };
        for (const int delay : {0, 5, 10}) {
            const auto answer = ask(*d, retry(delay));
            ASSERT_TRUE(answer && uint8_t((*answer)[0]) == 5) << d->serverLog();
            if (c.relayed) {
                EXPECT_NE(answer->find("relay-" + std::to_string(delay)), std::string::npos);
            }
        }
        EXPECT_EQ(rows("DCUSERSESSIONLOG", std::string("SESSION_ID = '") + c.session + "'"), 1);
        EXPECT_EQ(accountingLines(c.session), "1");
    }
}
