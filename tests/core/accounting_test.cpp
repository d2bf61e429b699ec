// Accounting-Request processing in one serving process, against the real storage on SQLite
// and PostgreSQL: the authenticator check, the answer, the accounting log, usage rows,
// session rows, address release, proxying and the exits.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <ctime>

#include "RadiusExit.h"
#include "accounting_support.h"

using namespace accttest;
using coretest::Datagram;

namespace {

using Rows = std::vector<radtest::SqlRow>;

Rows sessions(Process& p) {
    return p.db().sql().query(
        "SELECT USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP FROM ACTIVE_SESSION "
        "ORDER BY NAS_IP, NAS_PORT");
}

Rows usage(Process& p) {
    return p.db().sql().query(
        "SELECT USER_ID, PARENT_ID, SESSION_LENGTH, USER_IP, NAS_IP, DIAL_IN_PHONE, "
        "CALLING_STATION_ID, SESSION_ID, USERNAME, REALM_NAME, NUM_INPUT_BYTES, NUM_INPUT_PKTS, "
        "NUM_OUTPUT_BYTES, NUM_OUTPUT_PKTS, LOGON_TIME, LOGON_DATE FROM DCUSERSESSIONLOG");
}

radtest::SqlRow row(std::initializer_list<const char*> values) {
    radtest::SqlRow r;
    for (const char* v : values) r.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    return r;
}

// LOGON_TIME and LOGON_DATE of a start time, as stored.
std::pair<std::string, std::string> logon(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char hms[16], date[32];
    strftime(hms, sizeof hms, "%H%M%S", &tm);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    return {hms, date};
}

// The row's logon columns match start = now - back for a "now" between before and after.
::testing::AssertionResult loggedOnAt(const radtest::SqlRow& r, time_t before, time_t after,
                                      int64_t back) {
    const std::string time = r[14].value_or("NULL");
    std::string date = r[15].value_or("NULL");
    date = date.substr(0, 19);  // a driver may add fractions
    for (time_t now = before; now <= after; ++now) {
        auto [hms, d] = logon(time_t(int64_t(now) - back));
        if (hms == time && d == date) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "logon " << time << " / " << date << " is not now - "
                                         << back << " (" << logon(before - back).second << ")";
}

RAD_SUITE_LABELS(Accounting, "database");

class Accounting : public ::testing::TestWithParam<bool> {
protected:
    Accounting() : p(GetParam()) {}
    void SetUp() override {
        if (!p.ready()) {
            if (GetParam() && radtest::postgresExcused())
                GTEST_SKIP() << "PostgreSQL is not available here";
            FAIL() << p.error();
        }
    }
    Process p;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, Accounting, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

// A session from Start to Stop, then the NAS restarting: every request answered, one line
// each in the accounting log, the rows the provider bills from exactly right.
TEST_P(Accounting, SessionFromStartToAccountingOff) {
    p.db().sql().exec(
        "INSERT INTO ACTIVE_SESSION (USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, USERNAME, "
        "REALM_NAME, SPEED) VALUES ('5', ?, 2, 'OTHER', '198.51.100.70', 'BOB', 'LOCAL', 0)",
        {radtest::SqlParam::text(kOtherNasIp)});
    const size_t catalogueMark = p.catalogueLog().size();

    const std::string start = signedRequest(accounting(1, "alice", "S-0001", 11));
    auto out = p.process(start);
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.code, RAD_ACCOUNTING_RESPONSE);
    EXPECT_EQ(uint8_t(out.identifier), 11);
    EXPECT_EQ(out.authenticator, start.substr(4, 16));  // signs the response
    EXPECT_EQ(sessions(p), Rows({row({"1001", kNasIp, "7", "S-0001", "198.51.100.23"}),
                                 row({"5", kOtherNasIp, "2", "OTHER", "198.51.100.70"})}));

    EXPECT_TRUE(p.process(signedRequest(accounting(3, "alice", "S-0001", 12))).answered);
    EXPECT_EQ(sessions(p).size(), 2u);

    Datagram stop = accounting(2, "alice", "S-0001", 13);
    stop.attrInt(RAD_ACCT_DELAY_TIME, 5).attrInt(RAD_ACCT_SESSION_TIME, 3600);
    stop.attrInt(RAD_ACCT_INPUT_OCTETS, 4294967295u).attrInt(RAD_ACCT_OUTPUT_OCTETS, 3000000000u);
    stop.attrInt(RAD_ACCT_OUTPUT_PACKETS, 12).attr(RAD_CALLED_STATION_ID, "5551234");
    const time_t before = time(nullptr);
    out = p.process(signedRequest(stop));
    const time_t after = time(nullptr);
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.code, RAD_ACCOUNTING_RESPONSE);
    const Rows rows = usage(p);
    ASSERT_EQ(rows.size(), 1u);
    radtest::SqlRow fields(rows[0].begin(), rows[0].begin() + 14);
    EXPECT_EQ(fields, row({"1001", "900", "3600", "198.51.100.23", kNasIp, "5551234", nullptr,
                           "S-0001", "ALICE", "LOCAL", "4294967295", nullptr, "3000000000", "12"}));
    EXPECT_TRUE(loggedOnAt(rows[0], before, after, 3605));
    EXPECT_EQ(sessions(p), Rows({row({"5", kOtherNasIp, "2", "OTHER", "198.51.100.70"})}));

    // Accounting-On of the NAS (by identifier): only its rows go.
    p.process(signedRequest(accounting(1, "alice", "S-0002", 14)));
    Datagram on;
    on.id = 15;
    on.attr(RAD_NAS_ID, kNasId).attrInt(RAD_ACCT_STATUS_TYPE, 7);
    EXPECT_TRUE(p.process(signedRequest(on)).answered);
    EXPECT_EQ(sessions(p), Rows({row({"5", kOtherNasIp, "2", "OTHER", "198.51.100.70"})}));

    Datagram off;
    off.id = 16;
    off.attrIp(RAD_NAS_IP_ADDRESS, kOtherNasIp).attrInt(RAD_ACCT_STATUS_TYPE, 8);
    EXPECT_TRUE(p.process(signedRequest(off, "other-secret"), kOtherNasIp).answered);
    EXPECT_TRUE(sessions(p).empty());
    EXPECT_EQ(usage(p).size(), 1u);

    const auto log = lines(p.accountingLog());
    ASSERT_EQ(log.size(), 6u) << p.accountingLog();
    for (const std::string& line : log)
        EXPECT_NE(line.find("Packet-Type=Accounting-Request(4)"), std::string::npos) << line;
    EXPECT_NE(log[2].find("Acct-Input-Octets=4294967295"), std::string::npos) << log[2];
    EXPECT_EQ(p.catalogueLog().substr(catalogueMark), "");
}

TEST_P(Accounting, WrongSecretIsNotAnswered) {
    const size_t mark = p.catalogueLog().size();
    auto out = p.process(signedRequest(accounting(1), "not-the-secret"));
    EXPECT_FALSE(out.answered);
    EXPECT_TRUE(sessions(p).empty());
    EXPECT_EQ(p.accountingLog(), "");
    ASSERT_EQ(countOf(p.serverLog(), "Accounting Packet with bad Authenticator"), 1u);
    EXPECT_NE(p.serverLog().find("Accounting Packet with bad Authenticator from [192.0.2.7]"),
              std::string::npos);
    const auto catalogue = lines(p.catalogueLog().substr(mark));
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_NE(catalogue[0].find("Accounting Packet with bad Authenticator from: 192.0.2.7"),
              std::string::npos);

    // One octet changed after signing is refused the same way.
    std::string tampered = signedRequest(accounting(1));
    tampered.back() ^= 1;
    EXPECT_FALSE(p.process(tampered).answered);
}

// The start time of a usage row: now, less |Acct-Delay-Time| read as signed 32 bits, less
// Acct-Session-Time, in 64 bits.
TEST_P(Accounting, UsageRowStartTime) {
    struct Case {
        std::optional<uint32_t> delay, length;
        int64_t back;
        const char* storedLength;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, "0"},
        {5u, std::nullopt, 5, "0"},
        {0xFFFFFFFFu, 60u, 1 + 60, "60"},                // delay read as -1
        {0x80000000u, std::nullopt, 2147483648LL, "0"},  // the smallest integer
        {0u, 0xFFFFFFFFu, 4294967295LL, "2147483647"},   // longer than the column holds
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        p.db().sql().exec("DELETE FROM DCUSERSESSIONLOG");
        Datagram stop = accounting(2, "alice", "S-" + std::to_string(n++));
        if (c.delay) stop.attrInt(RAD_ACCT_DELAY_TIME, *c.delay);
        if (c.length) stop.attrInt(RAD_ACCT_SESSION_TIME, *c.length);
        const time_t before = time(nullptr);
        ASSERT_TRUE(p.process(signedRequest(stop)).answered);
        const time_t after = time(nullptr);
        const Rows rows = usage(p);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][2], c.storedLength);
        EXPECT_TRUE(loggedOnAt(rows[0], before, after, c.back));
        // No counters and no texts: NULL, not 0 or -1.
        for (int col : {5, 6, 10, 11, 12, 13}) EXPECT_EQ(rows[0][size_t(col)], std::nullopt) << col;
    }
}

TEST_P(Accounting, StopThatCannotBeRecordedIsStillAnsweredAndLogged) {
    Datagram stop = accounting(2, "mallory\x01", "S-9");  // no such subscriber
    p.process(signedRequest(accounting(1, "mallory\x01", "S-9")));
    ASSERT_EQ(sessions(p).size(), 1u);
    auto out = p.process(signedRequest(stop));
    EXPECT_TRUE(out.answered);
    EXPECT_TRUE(usage(p).empty());
    EXPECT_TRUE(sessions(p).empty());  // bookkeeping went on
    EXPECT_NE(p.serverLog().find("Failed to insert record in dcusersessionlog for  username = "
                                 "mallory\\x01 Packet: Packet-Type=Accounting-Request(4)"),
              std::string::npos)
        << p.serverLog();
    EXPECT_NE(p.catalogueLog().find("Failed to insert record in dcusersessionlog. UserName/Packet: "
                                    "mallory\\x01/ Packet-Type=Accounting-Request(4)"),
              std::string::npos)
        << p.catalogueLog();
}

// A Stop that reaches the store again (no table of recent requests here) is known by its key:
// answered again, with one usage row and one line.
TEST_P(Accounting, RetransmittedStopWritesOneRow) {
    const std::string stop = signedRequest(accounting(2));
    EXPECT_TRUE(p.process(stop).answered);
    EXPECT_TRUE(p.process(stop).answered);
    EXPECT_EQ(usage(p).size(), 1u);
    EXPECT_EQ(lines(p.accountingLog()).size(), 1u);
}

// A line the accounting log cannot take (a full medium): no answer and no row changed (usage,
// active session), so the NAS sends the request again; the failing file is reported once on
// standard error. With space again, the retransmission does all of it, once.
TEST_P(Accounting, RequestWhoseLineCannotBeWrittenChangesNothingAndIsNotAnswered) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(p.process(signedRequest(accounting(1, "alice", "S-FULL"))).answered);
    ASSERT_EQ(sessions(p).size(), 1u);
    acctlog.resetLogLists();
    acctlog.manage(new FLog(1, "/dev/full", 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
    testing::internal::CaptureStderr();
    Datagram second;  // another port of the NAS
    second.id = 2;
    second.attr(RAD_USER_NAME, "alice").attrIp(RAD_NAS_IP_ADDRESS, kNasIp).attrInt(RAD_NAS_PORT, 8);
    second.attr(RAD_ACCT_SESSION_ID, "S-FULL2").attrIp(RAD_FRAMED_ADDRESS, "198.51.100.24");
    second.attrInt(RAD_ACCT_STATUS_TYPE, 1);
    const auto start = p.process(signedRequest(second));
    const std::string stop = signedRequest(accounting(2, "alice", "S-FULL"));
    const auto lost = p.process(stop);
    const auto again = p.process(stop);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(start.answered);
    EXPECT_FALSE(lost.answered);
    EXPECT_FALSE(again.answered);
    EXPECT_TRUE(usage(p).empty());
    EXPECT_EQ(sessions(p).size(), 1u) << "neither the new session nor the stop reached the table";
    EXPECT_EQ(err, "write(/dev/full) error: errno: 28 = No space left on device\n");
    EXPECT_EQ(countOf(p.serverLog(), "Accounting line could not be written, request from [" +
                                         std::string(kNasIp) +
                                         "] not answered. Acct-Session-Id: S-FULL"),
              3u)
        << p.serverLog();
    EXPECT_EQ(countOf(p.catalogueLog(),
                      "Accounting line could not be written, request not "
                      "answered. NAS/Acct-Session-Id: " +
                          std::string(kNasIp) + "/S-FULL"),
              3u)
        << p.catalogueLog();

    // Space again: the retransmitted Stop is logged, recorded and answered, once.
    acctlog.resetLogLists();
    acctlog.manage(
        new FLog(1, p.accountingLogPath().c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
    EXPECT_TRUE(p.process(stop).answered);
    EXPECT_EQ(usage(p).size(), 1u);
    EXPECT_TRUE(sessions(p).empty());
    EXPECT_EQ(lines(p.accountingLog()).size(), 2u);
}

// An accounting log that could not be opened loses every line: no request is answered as
// if it had been recorded.
TEST_P(Accounting, RequestIsNotAnsweredWhenTheLogCouldNotBeOpened) {
    acctlog.resetLogLists();
    testing::internal::CaptureStderr();
    acctlog.manage(
        new FLog(1, "/nonexistent-dir/accounting.log", 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
    const auto start = p.process(signedRequest(accounting(1, "alice", "S-NOFILE")));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(start.answered);
    EXPECT_EQ(countOf(p.serverLog(), "Accounting line could not be written, request from [" +
                                         std::string(kNasIp) +
                                         "] not answered. Acct-Session-Id: S-NOFILE"),
              1u)
        << p.serverLog();
}

// What the configuration switches off.
TEST(AccountingKeys, SessionsAndUsageFollowTheirKeys) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    struct Case {
        const char* key;
        const char* value;
        uint32_t status;
        size_t sessionRows, usageRows;
    };
    const Case cases[] = {
        {"record-sessions", "no", 1, 0, 0},
        {"record-sessions", "yes", 1, 1, 0},
        {"create-Active-Session-with-Access", "yes", 1, 0, 0},  // written at Access time
        {"record-usage-to-db", "no", 2, 0, 0},
        {"record-usage-to-db", "yes", 2, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        p.db().sql().exec("DELETE FROM ACTIVE_SESSION");
        p.db().sql().exec("DELETE FROM DCUSERSESSIONLOG");
        p.db().sql().exec("DELETE FROM RECORDED_REQUEST");  // each case a new request
        p.set("record-sessions", "yes");
        p.set("record-usage-to-db", "yes");
        p.set("create-Active-Session-with-Access", "no");
        p.set(c.key, c.value);
        EXPECT_TRUE(p.process(signedRequest(accounting(c.status))).answered);
        EXPECT_EQ(sessions(p).size(), c.sessionRows);
        EXPECT_EQ(usage(p).size(), c.usageRows);
    }
}

TEST(AccountingRequest, WithoutStatusTypeIsLoggedAndAnsweredOnly) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    Datagram d = accounting(0, "alice", "S-1", 99);
    d.attrInt(RAD_ACCT_SESSION_TIME, 10);
    auto out = p.process(signedRequest(d));
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.code, RAD_ACCOUNTING_RESPONSE);
    EXPECT_EQ(uint8_t(out.identifier), 99);
    EXPECT_TRUE(sessions(p).empty());
    EXPECT_TRUE(usage(p).empty());
    EXPECT_EQ(lines(p.accountingLog()).size(), 1u);
    EXPECT_NE(p.serverLog().find("Accounting-Request without Acct-Status-Type from [192.0.2.7]"),
              std::string::npos);
}

TEST(AccountingRequest, ReleasesAddressesAtTheAllocationServer) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    AllocationServer server;
    p.set("allocate-ip-addresses", "yes");
    p.set("record-usage-to-db", "no");
    delete alloc;  // one an earlier case in this process may have left
    alloc = new IPAllocate("127.0.0.1", server.port(), 5000);

    // First what must not reach the server: a value-added-service user's Stop, a Stop
    // without NAS-Port, Accounting-Off of an unknown NAS.
    EXPECT_TRUE(p.process(signedRequest(accounting(2, "_order4711"))).answered);
    Datagram noPort;
    noPort.attr(RAD_USER_NAME, "alice").attrIp(RAD_NAS_IP_ADDRESS, kNasIp);
    noPort.attr(RAD_ACCT_SESSION_ID, "S-1").attrInt(RAD_ACCT_STATUS_TYPE, 2);
    EXPECT_TRUE(p.process(signedRequest(noPort)).answered);
    Datagram unknownOff;
    unknownOff.attr(RAD_NAS_ID, "stranger").attrInt(RAD_ACCT_STATUS_TYPE, 8);
    EXPECT_TRUE(p.process(signedRequest(unknownOff)).answered);
    // A Stop whose accounting line is not written.
    if (access("/dev/full", W_OK) == 0) {
        acctlog.resetLogLists();
        acctlog.manage(new FLog(1, "/dev/full", 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(p.process(signedRequest(accounting(2, "alice@east"))).answered);
        testing::internal::GetCapturedStderr();
        acctlog.resetLogLists();
        acctlog.manage(
            new FLog(1, p.accountingLogPath().c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
    }
    // Then what must.
    EXPECT_TRUE(p.process(signedRequest(accounting(2, "alice@west"))).answered);
    Datagram on;
    on.attr(RAD_NAS_ID, kNasId).attrInt(RAD_ACCT_STATUS_TYPE, 7);
    EXPECT_TRUE(p.process(signedRequest(on)).answered);

    EXPECT_EQ(server.received(2),
              std::vector<std::string>({"ACTION RELEASE NAS 192.0.2.7 PORT 7 REALM_NAME WEST\r\n",
                                        "ACTION RELEASE NAS 192.0.2.7 REALM_NAME *\r\n"}));
}

TEST(AccountingRequest, ProxiedRealmIsForwardedAndLoggedNotAnswered) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    // The remote server: a UDP socket on loopback.
    int remote = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(remote, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(remote, reinterpret_cast<sockaddr*>(&a), &len);
    p.proxyTable().add("FAR", "127.0.0.1", ntohs(a.sin_port), "remote-secret");
    int own = socket(AF_INET, SOCK_DGRAM, 0);
    p.useSocket(own);

    const std::string request = signedRequest(accounting(2, "bob@far"));
    EXPECT_FALSE(p.process(request).answered);

    pollfd w{remote, POLLIN, 0};
    ASSERT_EQ(poll(&w, 1, 2000), 1);
    char buf[4096];
    const ssize_t n = recv(remote, buf, sizeof buf, 0);
    ASSERT_GT(n, 20);
    std::string forwarded(buf, size_t(n));
    // Signed under the remote server's secret.
    std::string zeroed = forwarded;
    zeroed.replace(4, 16, std::string(16, '\0'));
    EXPECT_EQ(forwarded.substr(4, 16), coretest::md5(zeroed + "remote-secret"));
    close(remote);
    close(own);

    const auto log = lines(p.accountingLog());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Proxied: Packet-Type=Accounting-Request(4)"), std::string::npos);
    EXPECT_TRUE(usage(p).empty());  // the remote server bills it
}

// The exits' results at the accounting points.
TEST(AccountingRequest, ExitResults) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    RadiusExit* savedExit = rexit;
    rexit = new RadiusExit(&Process::server(), rs);
    struct Case {
        const char* point;
        const char* library;
        const char* function;
        uint32_t status;
        bool answered;
        size_t logLines, usageRows;
    };
    const Case cases[] = {
        {"pre-acct", RAD_EXIT_LIB_EXIT_REJECT, "rejectSilently", 2, false, 0, 0},
        {"pre-acct", RAD_EXIT_LIB_EXIT_STOP, "stopExit", 2, true, 0, 0},
        // Not answered: no line either, or each try of the NAS would add one.
        {"acct-start", RAD_EXIT_LIB_EXIT_REJECT, "rejectSilently", 1, false, 0, 0},
        {"acct-stop", RAD_EXIT_LIB_EXIT_REJECT, "rejectSilently", 2, true, 1, 1},
        {"acct-stop", RAD_EXIT_LIB_EXIT_STOP, "stopExit", 2, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + c.function);
        p.db().sql().exec("DELETE FROM DCUSERSESSIONLOG");
        p.db().sql().exec("DELETE FROM ACTIVE_SESSION");
        p.db().sql().exec("DELETE FROM RECORDED_REQUEST");  // each case a new request
        const size_t mark = p.accountingLog().size();
        p.set(std::string(c.point) + "-exit-dll-name", c.library);
        p.set(std::string(c.point) + "-exit-function-name", c.function);
        const std::string request = signedRequest(accounting(c.status));
        auto out = p.process(request);
        p.set(std::string(c.point) + "-exit-dll-name", "");
        EXPECT_EQ(out.answered, c.answered);
        if (out.answered) {
            // Whatever the exit did, the NAS gets an Accounting-Response to its request.
            EXPECT_EQ(out.code, RAD_ACCOUNTING_RESPONSE);
            EXPECT_EQ(uint8_t(out.identifier), 7);
            EXPECT_EQ(out.authenticator, request.substr(4, 16));
        }
        EXPECT_EQ(lines(p.accountingLog().substr(mark)).size(), c.logLines);
        EXPECT_EQ(usage(p).size(), c.usageRows);
        // An exit that ends the request keeps the session table as it was.
        EXPECT_TRUE(sessions(p).empty());
    }
    delete rexit;
    rexit = savedExit;
}
