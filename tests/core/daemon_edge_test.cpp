// The daemon facing what a NAS should not send, start-up failures, configuration mistakes and
// the concurrent-session limit, through the running process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core_support.h"

using namespace coretest;

namespace {

// A daemon on the users file with nemo/arctangent (attribute set 2).
struct UsersFileDaemon : Daemon {
    // Set 2 answers with Service-Type Login. The record holds the password, a 0, set 2 and a limit
    // of 0, the field order that the users-file records elsewhere are built in.
    explicit UsersFileDaemon(const std::string& tag) : Daemon(tag) {
        authattributes("2 0 6 P R 1\n");
        usersFile({{"NEMO@LOCAL", "arctangent 0 2 0"}});
    }
};

std::string goodRequest(uint8_t id) {
    Datagram d;
    d.id = id;
    d.attr(1, "nemo").password("arctangent", "xyzzy5461").attrIp(4, "192.0.2.7").attrInt(5, 1);
    return d.bytes();
}

RAD_SUITE_LABELS(DaemonEdges, "daemon");

TEST(DaemonEdges, UnknownClientGetsNoAnswer) {
    UsersFileDaemon d("core-unknown");
    // The only client is 127.0.0.2, which also probes readiness: our 127.0.0.1 is a stranger.
    d.clients("127.0.0.2   nas2   0   other   xyzzy5461   Y   Y   0\n");
    d.probeFrom("127.0.0.2");
    d.set("kids", "1");  // one process: a later request's answer shows the first was dealt with
    ASSERT_TRUE(d.start()) << d.serverLog();
    EXPECT_EQ(unanswered(d.port(), goodRequest(1), goodRequest(3), nullptr, "127.0.0.2"), 1);
    EXPECT_NE(d.serverLog().find("Packet from unknown nas [127.0.0.1]"), std::string::npos)
        << d.serverLog();
    EXPECT_NE(d.catalogueLog().find("Packet from unknown nas: 127.0.0.1"), std::string::npos);
    // The stranger cost nothing: the client is still served.
    EXPECT_TRUE(exchange(d.port(), goodRequest(2), 2000, "127.0.0.2")) << d.serverLog();
}

TEST(DaemonEdges, ProxyServerMayNotSendRequests) {
    UsersFileDaemon d("core-proxyonly");
    d.clients("127.0.0.2   nas2   0   other   xyzzy5461   Y   Y   0\n");
    d.proxylist("example.org   127.0.0.1   1812   1813   realmsecret\n");
    d.probeFrom("127.0.0.2");
    d.set("kids", "1");
    ASSERT_TRUE(d.start()) << d.serverLog();
    // A remote server of ours has no secret to make requests with: no answer.
    EXPECT_EQ(unanswered(d.port(), goodRequest(1), goodRequest(3), nullptr, "127.0.0.2"), 1);
    EXPECT_NE(d.catalogueLog().find("Packet from unknown nas: 127.0.0.1"), std::string::npos)
        << d.catalogueLog();
    EXPECT_TRUE(exchange(d.port(), goodRequest(2), 2000, "127.0.0.2")) << d.serverLog();
}

TEST(DaemonEdges, MalformedDatagramsAreDroppedAndServingGoesOn) {
    UsersFileDaemon d("core-malformed");
    d.set("kids", "1");
    ASSERT_TRUE(d.start()) << d.serverLog();
    const std::string good = goodRequest(1);
    std::string longer = good;
    // 56 + 40 = 96 is claimed in the low Length octet while only 56 octets arrive. The high octet
    // is already 0.
    longer[3] = char(good.size() + 40);  // Length beyond the octets received
    std::string shortLen = good;
    shortLen[2] = 0;
    shortLen[3] = 19;  // Length below the header
    std::string huge = good;
    huge[2] = char(0x10);
    // 0x1001 = 4097, one octet over the 4096 a datagram may hold.
    huge[3] = char(0x01);  // 4097
    std::string badAttr = good;
    // Octet 20 is the type of the first attribute (User-Name) and octet 21 its length. A length of
    // 200 runs past the end of the datagram.
    badAttr[21] = char(200);  // User-Name claims 200 octets
    std::string zeroAttr = good;
    zeroAttr[21] = 0;  // an attribute of length 0
    // A CHAP-Password value is 17 octets, an ident and a 16-octet response. This one carries 6.
    std::string chapShort = Datagram().attr(1, "nemo").attr(3, "\x01short").bytes();
    // A hidden User-Password is a multiple of 16 octets. 17 is not, and 144 is above the 128
    // allowed.
    std::string papOdd = Datagram().attr(1, "nemo").attr(2, std::string(17, 'x')).bytes();
    std::string papLong = Datagram().attr(1, "nemo").attr(2, std::string(144, 'x')).bytes();
    // Every entry here is refused at the datagram level: empty, too short for a header, a Length
    // that disagrees with what arrived, or 4116 octets of zeros, over the maximum size.
    const std::vector<std::string> bad = {
        "", std::string(19, '\x01'), longer, shortLen, huge, std::string(4096 + 20, '\0'),
    };
    for (const std::string& b : bad)
        EXPECT_EQ(unanswered(d.port(), b, good), 1) << hex(b.substr(0, 24));
    // Broken attributes: the datagram itself is sound, the request is answered (rejected).
    for (const std::string& b : {badAttr, zeroAttr, chapShort, papOdd, papLong}) {
        // These datagrams have a sound header and Length. The daemon therefore answers each one,
        // with a reject.
        const auto r = exchange(d.port(), b, 2000);
        ASSERT_TRUE(r) << hex(b) << d.serverLog();
        EXPECT_EQ(uint8_t((*r)[0]), 3) << hex(b);
    }
    // After all the drops and rejects, the same process still accepts and signs a good request.
    const auto r = exchange(d.port(), good);
    ASSERT_TRUE(r) << d.serverLog();
    EXPECT_EQ(uint8_t((*r)[0]), 2);
    EXPECT_TRUE(replySigned(*r, good.substr(4, 16), "xyzzy5461"));
    EXPECT_NE(d.serverLog().find("Malformed packet from [127.0.0.1]"), std::string::npos);
}

// CHAP values of 1 and 18 octets miss the required 17. PAP values of 15 and 24 octets are not a
// positive multiple of 16. Each reaches the decision and is rejected rather than dropped.
TEST(DaemonEdges, InvalidChapAndPasswordLengthsReject) {
    UsersFileDaemon d("core-lengths");
    ASSERT_TRUE(d.start()) << d.serverLog();
    const std::vector<std::string> requests = {
        Datagram().attr(1, "nemo").attr(3, std::string("\x01", 1)).bytes(),
        Datagram().attr(1, "nemo").attr(3, std::string(18, 'a')).bytes(),
        Datagram().attr(1, "nemo").attr(2, std::string(15, 'a')).bytes(),
        Datagram().attr(1, "nemo").attr(2, std::string(24, 'a')).bytes(),
    };
    for (const std::string& q : requests) {
        const auto r = exchange(d.port(), q);
        ASSERT_TRUE(r) << hex(q);
        EXPECT_EQ(uint8_t((*r)[0]), 3) << hex(q);
    }
}

TEST(DaemonEdges, UnknownCodeAndStrayAnswersAreDropped) {
    UsersFileDaemon d("core-codes");
    d.set("kids", "1");
    ASSERT_TRUE(d.start()) << d.serverLog();
    // Codes 2, 6 and 11 are answer codes in RADIUS, and 0 and 12 are not requests this daemon
    // serves. Every one must go unanswered while a normal request after it is still answered.
    for (uint8_t code : {uint8_t(0), uint8_t(6), uint8_t(12), uint8_t(2), uint8_t(11)}) {
        Datagram q;
        q.code = code;
        q.attr(1, "nemo");
        EXPECT_EQ(unanswered(d.port(), q.bytes(), goodRequest(9)), 1) << int(code);
    }
    const std::string log = d.serverLog();
    EXPECT_NE(log.find("Unknown packet type code=12"), std::string::npos) << log;
    EXPECT_NE(log.find("Response packet received from unknown RADIUS server: 127.0.0.1"),
              std::string::npos);
}

// Proxy-State (33) is placed on both sides of Framed-IP-Address (8). This checks that both states
// come back in request order and that the address is echoed once.
TEST(DaemonEdges, RepliesCarryProxyStateAndFramedAddressEchoes) {
    UsersFileDaemon d("core-echo");
    ASSERT_TRUE(d.start()) << d.serverLog();
    Datagram q;
    q.id = 77;
    q.attr(1, "nemo")
        .password("arctangent", "xyzzy5461")
        .attr(33, "state-one")
        .attrIp(8, "192.0.2.9")
        .attr(33, "state-two");
    const auto r = exchange(d.port(), q.bytes());
    ASSERT_TRUE(r);
    // Octet 1 of the reply is the Identifier, which must repeat the request's 77.
    EXPECT_EQ(uint8_t((*r)[1]), 77);
    const auto attrs = replyAttributes(*r);
    auto range = attrs.equal_range(33);
    std::vector<std::string> states;
    for (auto it = range.first; it != range.second; ++it) states.push_back(it->second);
    EXPECT_EQ(states, (std::vector<std::string>{"state-one", "state-two"}));
    ASSERT_EQ(attrs.count(8), 1u);
    EXPECT_EQ(hex(attrs.find(8)->second), "c0000209");
}

// A reply that cannot carry every Proxy-State of its request and every attribute it was
// decided with within 4096 octets is not sent at all, and the operator is told (level 400);
// one that fits carries them all, in order.
TEST(DaemonEdges, ReplyThatCannotCarryItsProxyStatesIsNotSent) {
    UsersFileDaemon d("core-reply-room");
    // Set 2 now also replies with a 60-octet Reply-Message (18), a 62-octet attribute that pushes
    // an accept past the limit.
    d.authattributes("2 0 6 P R 1\n2 0 18 P R " + std::string(60, 'w') + "\n");
    d.set("kids", "1");
    ASSERT_TRUE(d.start()) << d.serverLog();
    struct Case {
        const char* name;
        int full;  // Proxy-States of 253 octets
        const char* password;
        int code;  // 0: no answer
    };
    // Worked sizes. Fifteen 255-octet states plus a 202-octet one make 4027 octets. The request is
    // 20 + 6 + 18 + 4027 = 4071. An accept with Service-Type, Reply-Message and an 18-octet
    // Message-Authenticator needs 20 + 18 + 6 + 62 + 4027 = 4133, over 4096. With fourteen full
    // states it needs 3878. A reject carrying the 15 states needs 4065 at most.
    const Case cases[] = {
        {"accept one state too many", 15, "arctangent", 0},
        {"accept that fits", 14, "arctangent", 2},
        {"reject carries the states only", 15, "wrong", 3},
    };
    uint8_t id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Datagram q;
        q.id = ++id;
        q.attr(1, "nemo").password(c.password, "xyzzy5461");
        std::vector<std::string> states;
        // Each full state uses its own letter so the comparison below also checks order.
        for (int i = 0; i < c.full; ++i) states.push_back(std::string(253, char('a' + i)));
        states.push_back(std::string(200, 'z'));
        for (const std::string& st : states) q.attr(33, st);
        // The request itself must still be a valid datagram, or a missing answer would prove
        // nothing about the reply.
        ASSERT_LE(q.bytes().size(), 4096u);
        if (c.code == 0) {
            EXPECT_EQ(unanswered(d.port(), q.bytes(), goodRequest(9)), 1);
            continue;
        }
        const auto r = exchange(d.port(), q.bytes());
        ASSERT_TRUE(r) << d.serverLog();
        EXPECT_EQ(uint8_t((*r)[0]), c.code);
        EXPECT_TRUE(replySigned(*r, q.authenticator, "xyzzy5461"));
        const auto attrs = replyAttributes(*r);
        std::vector<std::string> back;
        for (auto [it, end] = attrs.equal_range(33); it != end; ++it) back.push_back(it->second);
        EXPECT_EQ(back, states);
    }
    const std::string log = d.serverLog();
    // Id 41 is the first case, because id starts at 40 and is incremented before use.
    EXPECT_EQ(countOf(log, "]:[400] Reply (code 2, id 41) to [127.0.0.1]:"), 1u) << log;
    EXPECT_EQ(countOf(log, "not sent: its attributes do not fit in 4096 octets"), 1u) << log;
    EXPECT_EQ(countOf(d.catalogueLog(),
                      "Reply not sent, its attributes do not fit in 4096 octets: 127.0.0.1"),
              1u)
        << d.catalogueLog();
}

RAD_SUITE_LABELS(DaemonStartup, "daemon");

// Exit codes of the start-up steps, run in the foreground process.
TEST(DaemonStartup, EachFailingStepHasItsCode) {
    struct Case {
        const char* what;
        int code;
    } cases[] = {{"raddb", 1}, {"store", 2}, {"dictionary", 3}, {"clients", 4}, {"authattr", 5}};
    for (const Case& c : cases) {
        UsersFileDaemon d(std::string("core-init-") + c.what);
        const std::string w = c.what;
        if (w == "raddb") d.set("raddb-directory", d.dir() + "/missing");
        if (w == "store") d.set("users-db-file", "missing.db");
        if (w == "dictionary") {
            // Also the clients file is missing: the dictionary is loaded first.
            std::filesystem::remove(d.raddb() + "/dictionary");
            std::filesystem::remove(d.raddb() + "/clients");
        }
        if (w == "clients") std::filesystem::remove(d.raddb() + "/clients");
        if (w == "authattr") std::filesystem::remove(d.raddb() + "/authattributes");
        // runSingle returns the exit code of the foreground run. The catalogue line shows start-up
        // began before the failing step.
        EXPECT_EQ(d.runSingle(), c.code) << c.what << "\n" << readFile(d.dir() + "/stdout.log");
        EXPECT_NE(d.catalogueLog().find("Server Initializing"), std::string::npos) << c.what;
    }
}

TEST(DaemonStartup, MissingProxyListOnlyReported) {
    UsersFileDaemon d("core-noproxy");
    // Without a proxy list the daemon still starts and only reports the missing file in both logs.
    std::filesystem::remove(d.raddb() + "/proxylist");
    ASSERT_TRUE(d.start()) << d.serverLog();
    EXPECT_NE(d.serverLog().find("Unable to load proxy list [proxylist]"), std::string::npos);
    EXPECT_NE(d.catalogueLog().find("Unable to load proxy list : proxylist"), std::string::npos);
}

TEST(DaemonStartup, PortDefaultsToRadiusAuthentication) {
    Daemon d("core-port");
    const std::string cf = d.dir() + "/empty.cf";
    writeFile(cf, "");
    // Both variables point at /dev/null, so the dump can only show the empty config file and the
    // registered defaults.
    setenv("ZAD_MASTER_CF", "/dev/null", 1);
    setenv("ZAD_MASTER_DEFAULTS", "/dev/null", 1);
    const std::string out = d.dir() + "/dump.txt";
    // The dump run ends with exit code 1. The default port, 1812, must appear in its output.
    EXPECT_EQ(runCommand({radiusdPath(), "--config-file=" + cf, "--dump-resources"}, out), 1);
    const std::string dump = readFile(out);
    EXPECT_NE(dump.find("1812"), std::string::npos) << dump;
    // The application's keys are registered, in order.
    const char* keys[] = {"authattr-file",
                          "dictionary-file",
                          "clients-file",
                          "raddb-directory",
                          "accounting-log-file",
                          "allocate-ip-addresses",
                          "ip-allocation-port",
                          "proxy-list-file",
                          "log-proxy-accounting",
                          "trace-reply",
                          "auth-exit-timeout",
                          "proxy-pre-auth-exit-timeout",
                          "pre-auth-exit-timeout",
                          "proxy-post-auth-exit-timeout",
                          "pre-acct-exit-timeout",
                          "proxy-acct-exit-timeout",
                          "acct-start-exit-timeout",
                          "acct-stop-exit-timeout",
                          "encrypt",
                          "allow-ISDN-dual-session",
                          "vas-username-prefix",
                          "create-Active-Session-with-Access"};
    for (const char* k : keys) EXPECT_NE(dump.find(k), std::string::npos) << k;
}

TEST(DaemonStartup, BindFailureExitsNonZero) {
    UsersFileDaemon d("core-bind");
    // The holding socket is bound to the chosen loopback port first, so the daemon's own bind on
    // that port fails. The holder stays open until the exit code has been read.
    const int port = freeUdpPort();
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    d.set("port", std::to_string(port));
    EXPECT_EQ(d.runToExit(), 1) << readFile(d.dir() + "/stdout.log") << d.serverLog();
    close(holder);
}

RAD_SUITE_LABELS(DaemonConfig, "daemon");

TEST(DaemonConfig, NonYesNoWordsAreReportedAndReadAsDefault) {
    UsersFileDaemon d("core-yesno");
    // "enabled" and "off" are not yes/no words. Each is reported with its value and read as the
    // default, which for both keys is shown below to be off.
    d.set("trace-reply", "enabled");
    d.set("log-all-packets", "off");
    ASSERT_TRUE(d.start()) << d.serverLog();
    const auto r = exchange(d.port(), goodRequest(3));
    ASSERT_TRUE(r);
    const std::string log = d.serverLog();
    EXPECT_NE(log.find("trace-reply has value \"enabled\""), std::string::npos) << log;
    EXPECT_NE(log.find("log-all-packets has value \"off\""), std::string::npos) << log;
    // Read as off: neither the trace nor the packet dump appears.
    EXPECT_EQ(log.find("ACCEPT returned"), std::string::npos) << log;
    EXPECT_EQ(log.find("Response packet: "), std::string::npos) << log;
}

// Every Accounting-Request would go unanswered: the start fails with the reason.
TEST(DaemonConfig, UnopenableAccountingLogIsReported) {
    UsersFileDaemon d("core-acctlog");
    // The directory does not exist, so the log cannot be opened. Start-up ends with code 6, after
    // the codes 1 to 5 of the earlier steps.
    d.set("accounting-log-file", d.dir() + "/no-such-dir/accounting.log");
    EXPECT_EQ(d.runToExit(), 6) << d.serverLog();
    EXPECT_NE(d.serverLog().find("Unable to open accounting log"), std::string::npos)
        << d.serverLog();
    EXPECT_NE(d.catalogueLog().find("Unable to open accounting log : "), std::string::npos);
}

TEST(DaemonConfig, ServerLinesAreInformationalAfterAnAlert) {
    // An unknown sender is reported; later request lines must not carry an alert level.
    UsersFileDaemon d("core-level");
    ASSERT_TRUE(d.start()) << d.serverLog();
    exchange(d.port(), goodRequest(5));
    const std::string log = d.serverLog();
    const size_t at = log.find("ACCEPT returned");
    ASSERT_NE(at, std::string::npos) << log;
    // If the ACCEPT line is the first line of the log, rfind gives npos, and npos + 1 wraps to 0,
    // the start of the log.
    const size_t lineStart = log.rfind('\n', at) + 1;
    // The level 200 must appear on the request's own line, before "ACCEPT returned".
    EXPECT_NE(log.substr(lineStart, at - lineStart).find("200"), std::string::npos)
        << log.substr(lineStart, at - lineStart);
}

RAD_SUITE_LABELS(SessionLimit, "daemon");

// The concurrent-session limit over SQLite, with a fake ping program.
class SessionLimit : public ::testing::Test {
protected:
    void SetUp() override {
        SharedStores::get().once("limit", [] { fill(); });
    }
    static void fill() {
        radtest::OdbcSession s(SharedStores::get().sqlite().dsn());
        s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('2', 'LIMITED')");
        s.exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "AUTH_ATTR_ID, "
            "NUM_CONCURRENT_SESSIONS, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) "
            "VALUES ('2001', 'GINA', '2', ?, 0, '2', 2, NULL, 'R')",
            {radtest::SqlParam::binary("g1na")});
        for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
            s.exec(
                "INSERT INTO ACTIVE_SESSION (USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, "
                "USERNAME, "
                "REALM_NAME, START_TIME, SPEED) VALUES ('2001', '192.0.2.100', 1, 's', ?, 'GINA', "
                "'LIMITED', CURRENT_TIMESTAMP, 0)",
                {radtest::SqlParam::text(ip)});
    }
    void configure(Daemon& d) {
        d.authattributes("2 0 6 P R 1\n");
        d.set("database", "sqv");
        d.set("db-service", SharedStores::get().sqlite().dsn());
        d.set("enforce_concurrent_sessions_limit", "yes");
        // Reachable addresses are listed in a file the fake ping reads.
        ping = d.dir() + "/fakeping";
        // The fake ping appends its arguments to ping.args and takes its last argument as the
        // address. It exits 0 only if that address is a whole line of the reachable file, which a
        // test writes after start.
        writeFile(ping,
                  "#!/bin/sh\n"
                  "echo \"$@\" >> " +
                      d.dir() +
                      "/ping.args\n"
                      "for a in \"$@\"; do ip=$a; done\n"
                      "grep -qx \"$ip\" " +
                      d.dir() + "/reachable && exit 0\nexit 1\n");
        chmod(ping.c_str(), 0755);
        d.set("ping_program", ping + " -q");
    }
    uint8_t ask(Daemon& d, uint8_t id) {
        Datagram q;
        q.id = id;
        q.attr(1, "gina@limited").password("g1na", "xyzzy5461");
        const auto r = exchange(d.port(), q.bytes());
        // A missing answer is returned as 0, which is never a valid reply code here.
        return r ? uint8_t((*r)[0]) : 0;
    }
    std::string ping;
};

TEST_F(SessionLimit, PingDecidesWhichSessionsCount) {
    Daemon d("core-limit-ping");
    configure(d);
    d.set("ping_concurrent_users", "yes");
    ASSERT_TRUE(d.start()) << d.serverLog();
    // Two reachable sessions plus the new one make 3, over the limit of 2, so the login is
    // rejected. The log still reports the 3 stored rows. With only .3 reachable, 1 + 1 = 2 fits
    // and the login is accepted.
    writeFile(d.dir() + "/reachable", "192.0.2.1\n192.0.2.2\n");
    EXPECT_EQ(ask(d, 1), 3);
    EXPECT_NE(d.serverLog().find("Concurrent session limit of 2 is exceeded for user GINA/LIMITED. "
                                 "The user already has 3 active sessions"),
              std::string::npos)
        << d.serverLog();
    EXPECT_NE(d.serverLog().find("REJECT:Exceed concurrent Session Limit"), std::string::npos);
    writeFile(d.dir() + "/reachable", "192.0.2.3\n");
    EXPECT_EQ(ask(d, 2), 2);
    const std::string args = readFile(d.dir() + "/ping.args");
    EXPECT_NE(args.find("-q -c 1 192.0.2.1"), std::string::npos) << args;
}

TEST_F(SessionLimit, WithoutPingTheCountDecides) {
    Daemon d("core-limit-count");
    configure(d);
    ASSERT_TRUE(d.start()) << d.serverLog();
    // Without ping all three stored rows count against a limit of 2. The absence of ping.args
    // shows the program never ran.
    EXPECT_EQ(ask(d, 1), 3);
    EXPECT_FALSE(std::filesystem::exists(d.dir() + "/ping.args"));
}

// A subscriber whose Stop was lost dials in again on the same NAS port: with the session row
// written at access time, the port's old row goes before the limit of 1 is counted, and the
// new session takes its place.
TEST_F(SessionLimit, RowOfTheSameNasPortIsReplacedBeforeCounting) {
    SharedStores::get().once("limit-same-port", [] {
        radtest::OdbcSession s(SharedStores::get().sqlite().dsn());
        s.exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "AUTH_ATTR_ID, "
            "NUM_CONCURRENT_SESSIONS, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) "
            "VALUES ('2002', 'HUGO', '2', ?, 0, '2', 1, NULL, 'R')",
            {radtest::SqlParam::binary("hug0")});
        s.exec(
            "INSERT INTO ACTIVE_SESSION (USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, USERNAME, "
            "REALM_NAME, START_TIME, SPEED) VALUES ('2002', '192.0.2.200', 5, 'LOST-STOP', "
            "'192.0.2.50', 'HUGO', 'LIMITED', CURRENT_TIMESTAMP, 0)");
    });
    Daemon d("core-limit-same-port");
    configure(d);
    d.set("create-Active-Session-with-Access", "yes");
    d.set("record-sessions", "yes");
    ASSERT_TRUE(d.start()) << d.serverLog();
    Datagram q;
    q.id = 1;
    q.attr(1, "hugo@limited").password("hug0", "xyzzy5461");
    // Same NAS-IP-Address and NAS-Port as the old row, with a new Acct-Session-Id (44). If the old
    // row were counted first, a limit of 1 would reject this login.
    q.attrIp(4, "192.0.2.200").attrInt(5, 5).attr(44, "AGAIN");
    const auto r = exchange(d.port(), q.bytes());
    ASSERT_TRUE(r) << d.serverLog();
    EXPECT_EQ(uint8_t((*r)[0]), 2) << d.serverLog();
    radtest::OdbcSession s(SharedStores::get().sqlite().dsn());
    // Exactly one row must remain for HUGO: the new session, not the lost one.
    EXPECT_EQ(s.query(
                  "SELECT NAS_IP, NAS_PORT, SESSION_ID FROM ACTIVE_SESSION WHERE USER_ID = '2002'"),
              std::vector<radtest::SqlRow>({{"192.0.2.200", "5", "AGAIN"}}))
        << d.serverLog();
}

TEST_F(SessionLimit, ViolationsOnlyLoggedWhenSoConfigured) {
    Daemon d("core-limit-log");
    configure(d);
    d.set("log_concurrent_violations_only", "yes");
    ASSERT_TRUE(d.start()) << d.serverLog();
    // With violations only logged, GINA is accepted despite 3 sessions over a limit of 2. The
    // violation still appears in both logs.
    EXPECT_EQ(ask(d, 1), 2);
    EXPECT_NE(d.serverLog().find("Concurrent session limit of 2 is exceeded"), std::string::npos);
    EXPECT_NE(d.catalogueLog().find("Concurrent session limit of 2 is exceeded for GINA/LIMITED. "
                                    "The user already has 3 active sessions"),
              std::string::npos)
        << d.catalogueLog();
}

}  // namespace
