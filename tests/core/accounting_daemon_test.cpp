// The running daemon taking Accounting-Requests on loopback: radclient as the NAS, the rows
// on SQLite and PostgreSQL, a wrong secret, and four children logging under load.
#include <gtest/gtest.h>

#include <set>

#include "accounting_support.h"

using namespace accttest;
using coretest::Daemon;

namespace {

using Rows = std::vector<radtest::SqlRow>;

// The daemon on a database of its own, recording sessions and usage.
class AccountingDaemon {
public:
    // The rows seeded here are what the expected results refer to: user 1001 named ALICE, in realm
    // LOCAL. If the database is not ready, the constructor stops early so SetUp can skip or fail.
    AccountingDaemon(bool postgres, const std::string& tag) : db(postgres), d(tag) {
        if (!db.ready()) return;
        auto& s = db.sql();
        s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL')");
        s.exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES ('1001', 'ALICE', '1', '', 0, 0, 'N')");
        s.exec("INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES ('1001', NULL)");
        // This points the daemon at this database and turns on both session and usage recording,
        // which the lifecycle test checks.
        d.set("database", "sqv");
        d.set("db-service", db.dsn());
        d.set("db-username", db.user());
        d.set("record-sessions", "yes");
        d.set("record-usage-to-db", "yes");
    }
    // Ordered by NAS and port, so comparisons with the expected vectors do not depend on insert
    // order.
    Rows sessions() {
        return db.sql().query(
            "SELECT USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, USERNAME "
            "FROM ACTIVE_SESSION ORDER BY NAS_IP, NAS_PORT");
    }
    Rows usage() {
        return db.sql().query(
            "SELECT USER_ID, PARENT_ID, SESSION_LENGTH, USER_IP, NAS_IP, DIAL_IN_PHONE, "
            "CALLING_STATION_ID, SESSION_ID, USERNAME, REALM_NAME, NUM_INPUT_BYTES, "
            "NUM_INPUT_PKTS, NUM_OUTPUT_BYTES, NUM_OUTPUT_PKTS FROM DCUSERSESSIONLOG");
    }
    // Sends one request through radclient's "acct" command; by default it signs with kSecret.
    std::string send(const std::string& attributes, const std::string& secret = kSecret) {
        return d.radclient(attributes, secret, "acct");
    }

    Database db;  // outlives the daemon
    // Declared after db, so it is destroyed first, before the database it writes to.
    Daemon d;
};

// A null pointer becomes nullopt, so an expected row can require an SQL NULL.
radtest::SqlRow row(std::initializer_list<const char*> values) {
    radtest::SqlRow r;
    for (const char* v : values) r.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    return r;
}

// One session on one NAS port; each test appends an Acct-Status-Type and any counters.
const char* kPort =
    "User-Name = alice, NAS-IP-Address = 192.0.2.7, NAS-Port = 7, Acct-Session-Id = \"S-1\", "
    "Framed-IP-Address = 198.51.100.23";

RAD_SUITE_LABELS(AccountingDaemonTest, "daemon", "database");

class AccountingDaemonTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        a = std::make_unique<AccountingDaemon>(GetParam(),
                                               GetParam() ? "acctd-pg" : "acctd-sqlite");
        // A missing PostgreSQL may skip, and only when excused; SQLite not being ready always
        // fails.
        if (!a->db.ready()) {
            if (GetParam() && radtest::postgresExcused())
                GTEST_SKIP() << "PostgreSQL is not available here";
            FAIL() << a->db.error();
        }
    }
    std::unique_ptr<AccountingDaemon> a;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, AccountingDaemonTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

// A session from another NAS is present from the start, to prove that Accounting-On and
// Accounting-Off clear only their own NAS's rows.
TEST_P(AccountingDaemonTest, RadclientSessionLifecycle) {
    a->db.sql().exec(
        "INSERT INTO ACTIVE_SESSION (USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, USERNAME, "
        "REALM_NAME, SPEED) VALUES ('5', '203.0.113.9', 2, 'OTHER', '198.51.100.70', 'BOB', "
        "'LOCAL', 0)");
    ASSERT_TRUE(a->d.start()) << a->d.serverLog();
    const Rows other = {row({"5", "203.0.113.9", "2", "OTHER", "198.51.100.70", "BOB"})};

    std::string out = a->send(std::string(kPort) + ", Acct-Status-Type = Start");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    Rows expected = {row({"1001", "192.0.2.7", "7", "S-1", "198.51.100.23", "ALICE"}), other[0]};
    EXPECT_EQ(a->sessions(), expected);

    // An Interim-Update changes no session row and writes no usage.
    out =
        a->send(std::string(kPort) + ", Acct-Status-Type = Interim-Update, Acct-Session-Time = 60");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    EXPECT_EQ(a->sessions(), expected);
    EXPECT_TRUE(a->usage().empty());

    out = a->send(std::string(kPort) +
                  ", Acct-Status-Type = Stop, Acct-Session-Time = 3600, "
                  "Acct-Input-Octets = 4294967295, Acct-Output-Octets = 3000000000, "
                  "Acct-Output-Packets = 12, Called-Station-Id = \"5551234\"");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    EXPECT_EQ(a->sessions(), other);
    // 4294967295 is the largest 32-bit count and must be stored whole. Unsent attributes, input
    // packets and Calling-Station-Id, come back NULL. Called-Station-Id lands in DIAL_IN_PHONE,
    // and PARENT_ID holds 1001 although the seeded subscriber's parent is NULL.
    EXPECT_EQ(a->usage(),
              Rows({row({"1001", "1001", "3600", "198.51.100.23", "192.0.2.7", "5551234", nullptr,
                         "S-1", "ALICE", "LOCAL", "4294967295", nullptr, "3000000000", "12"})}));

    // A fresh Start gives the Accounting-On below a row of this NAS to remove.
    a->send(std::string(kPort) + ", Acct-Status-Type = Start");
    out = a->send("NAS-IP-Address = 192.0.2.7, Acct-Status-Type = Accounting-On");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    EXPECT_EQ(a->sessions(), other);  // only that NAS's rows
    out = a->send("NAS-IP-Address = 203.0.113.9, Acct-Status-Type = Accounting-Off");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    EXPECT_TRUE(a->sessions().empty());

    // Six requests were sent (Start, Interim, Stop, Start, On, Off), and each left one line.
    const auto log = lines(radtest::readFile(a->d.dir() + "/accounting.log"));
    EXPECT_EQ(log.size(), 6u);
}

TEST_P(AccountingDaemonTest, WrongSecretGetsNoAnswer) {
    a->d.set("kids", "1");  // one process: the probe's answer shows the Start was dealt with
    ASSERT_TRUE(a->d.start()) << a->d.serverLog();
    coretest::Datagram probe;
    probe.attr(1, "nobody").password("x", kSecret);
    // The request is signed with the wrong secret; of the two datagrams, exactly one may go
    // unanswered.
    EXPECT_EQ(coretest::unanswered(a->d.port(), signedRequest(accounting(1), "wrong"),
                                   probe.bytes()),
              1);
    EXPECT_TRUE(a->sessions().empty());
    // The two logs word the same event differently, and each must record it once.
    EXPECT_EQ(countOf(a->d.serverLog(),
                      "Accounting Packet with bad Authenticator from [127.0.0.1]"),
              1u)
        << a->d.serverLog();
    EXPECT_EQ(countOf(a->d.catalogueLog(),
                      "Accounting Packet with bad Authenticator from: 127.0.0.1"),
              1u)
        << a->d.catalogueLog();
}

RAD_SUITE_LABELS(AccountingDaemonLoad, "daemon");

// Four children answer senders in parallel: every accounting line whole, one per request.
TEST(AccountingDaemonLoad, FourChildrenWriteWholeLines) {
    AccountingDaemon a(false, "acctd-load");
    ASSERT_TRUE(a.db.ready()) << a.db.error();
    // Four children share one log; session and usage recording are off, so only the log is under
    // test.
    a.d.set("kids", "4");
    a.d.set("record-sessions", "no");
    a.d.set("record-usage-to-db", "no");
    ASSERT_TRUE(a.d.start()) << a.d.serverLog();

    constexpr int senders = 4, perSender = 60;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i) {
                coretest::Datagram d = accounting(3, "alice", "S-" + std::to_string(s), uint8_t(i));
                // Long enough that a message split at the stream's 4096 characters would show.
                for (int k = 0; k < 8; ++k) d.attr(RAD_CLASS, std::string(250, char(1 + k)));
                // A marker unique to each sender and request, added last, so the line should end
                // with it.
                d.attr(RAD_CALLING_STATION_ID,
                       "END-" + std::to_string(s) + "-" + std::to_string(i));
                if (coretest::exchange(a.d.port(), signedRequest(d), 3000)) ++answered;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Every request must be answered within the timeout.
    EXPECT_EQ(answered.load(), senders * perSender);

    const auto log = lines(radtest::readFile(a.d.dir() + "/accounting.log"));
    EXPECT_EQ(log.size(), size_t(senders * perSender));
    std::set<std::string> markers;
    for (const std::string& line : log) {
        ASSERT_EQ(line[0], '[') << line.substr(0, 80);
        // Each line must be longer than the stream's 4096 characters, so a message split in two
        // would show up as shorter lines or a wrong count.
        ASSERT_GT(line.size(), 4096u);
        ASSERT_EQ(countOf(line, "Packet-Type="), 1u);
        ASSERT_EQ(countOf(line, "Class=\""), 8u);
        const size_t at = line.find("Calling-Station-Id=\"END-");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(line.back(), '"');
        // The text from the marker to the line's end; a duplicate or lost line would change the
        // set's size.
        markers.insert(line.substr(at));
    }
    EXPECT_EQ(markers.size(), size_t(senders * perSender));
}

// An accounting log that takes no line (a full device): a Stop sent three times is never
// answered and leaves every row as it was (no usage row, the session still active). Once the
// log can be written, the NAS's next try is recorded and answered, once.
TEST_P(AccountingDaemonTest, RequestWhoseLineIsNotWrittenChangesNoRow) {
    a->db.sql().exec(
        "INSERT INTO ACTIVE_SESSION (USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, USERNAME, "
        "REALM_NAME, SPEED) VALUES ('1001', '192.0.2.7', 7, 'S-1', '198.51.100.23', 'ALICE', "
        "'LOCAL', 0)");
    // The one active session the failing Stop must leave as it is.
    const Rows active = a->sessions();
    ASSERT_EQ(active.size(), 1u);
    // Not created yet; it is made only after the first run.
    const std::string logDir = a->d.dir() + "/not-yet";
    // Every write to /dev/full fails, so no accounting line can be written.
    a->d.set("accounting-log-file", "/dev/full");
    ASSERT_TRUE(a->d.start()) << a->d.serverLog();

    const std::string stop =
        std::string(kPort) + ", Acct-Status-Type = Stop, Acct-Session-Time = 60";
    radtest::writeFile(a->d.dir() + "/stop.in", stop + "\n");
    // radclient with the given number of tries and a one-second timeout, reading the request from
    // a file so the same Stop can be resent.
    auto sendStop = [&](const char* tries) {
        const std::string out = a->d.dir() + "/stop.out";
        radtest::runCommand({"radclient", "-x", "-r", tries, "-t", "1", "-f",
                             a->d.dir() + "/stop.in", "127.0.0.1:" + std::to_string(a->d.port()),
                             "acct", kSecret},
                            out);
        return radtest::readFile(out);
    };
    std::string out = sendStop("3");
    EXPECT_EQ(out.find("Received Accounting-Response"), std::string::npos) << out;
    // A Start from another port is likewise unanswered and adds no session.
    out = a->send(
        "User-Name = alice, NAS-IP-Address = 192.0.2.7, NAS-Port = 8, "
        "Acct-Session-Id = \"S-2\", Framed-IP-Address = 198.51.100.24, "
        "Acct-Status-Type = Start");
    EXPECT_EQ(out.find("Received Accounting-Response"), std::string::npos) << out;
    EXPECT_TRUE(a->usage().empty());
    EXPECT_EQ(a->sessions(), active);
    // At least three, since each try of the S-1 Stop is logged and radclient may resend.
    EXPECT_GE(countOf(a->d.serverLog(),
                      "Accounting line could not be written, request from [127.0.0.1] "
                      "not answered. Acct-Session-Id: S-1"),
              3u)
        << a->d.serverLog();

    // Restarted with a writable log: the same Stop is now answered once, the session is ended, a
    // usage row is written and exactly one line is logged.
    a->d.stop();
    std::filesystem::create_directories(logDir);
    a->d.set("accounting-log-file", logDir + "/a.log");
    ASSERT_TRUE(a->d.start()) << a->d.serverLog();
    out = sendStop("1");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    EXPECT_EQ(a->usage().size(), 1u);
    EXPECT_TRUE(a->sessions().empty());
    EXPECT_EQ(lines(radtest::readFile(logDir + "/a.log")).size(), 1u);
}
