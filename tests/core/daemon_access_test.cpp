// The running daemon answering Access-Requests on loopback, on each subscriber store, as
// radclient, pyrad and hand-made datagrams see it.
#include <gtest/gtest.h>

#include "core_support.h"
#include "hmac_oracle.h"

using namespace coretest;

namespace {

// RFC 2865 section 7.1: nemo/arctangent from NAS 192.168.1.16 port 3, secret xyzzy5461.
const std::string kRfcRequest = unhex(
    "010000380f403f9473978057bd83d5cb98f4227a01066e656d6f02120dbe708d93d413ce3196e43f782a0aee"
    "0406c0a801100506"
    "00000003");
const std::string kRfcAccept =
    unhex("0200002686fe220e7624ba2a1005f6bf9b55e0b20606000000010f06000000000e06c0a80103");

// The attribute set of the RFC's answer: Service-Type Login, Login-Service Telnet,
// Login-IP-Host 192.168.1.3, in that order.
const char* kRfcSet = "2 0 6 P R 1\n2 0 15 P R 0\n2 0 14 P R 192.168.1.3\n";

// Set 5: a check on NAS-Port-Type and reply items; set 6: Framed-MTU; set 7: a check that
// no request here satisfies; set 8: a text check and Session-Timeout.
const char* kPolicySets =
    "5 0 61 P C 0\n5 0 6 P R 2\n5 0 7 P R 1\n"
    "6 0 12 P R 1500\n"
    "7 0 30 P C 5551234\n"
    "8 0 30 P C Station-ABC\n8 0 27 P R 600\n";

enum class Store { UsersFile, Sqlite, Postgres };

std::string storeName(Store s) {
    switch (s) {
    case Store::UsersFile: return "UsersFile";
    case Store::Sqlite: return "Sqlite";
    case Store::Postgres: return "Postgres";
    }
    return "?";
}

// Subscribers of the tests: login, password, own set, limit, deal set, mode.
struct Subscriber {
    const char* id;
    const char* name;
    const char* password;
    const char* set;
    int limit;
    const char* deal;
    const char* mode;
};
const Subscriber kSubscribers[] = {
    {"1001", "NEMO", "arctangent", "2", 0, nullptr, "R"},
    {"1002", "ALICE", "wonderland", "5", 0, "6", "B"},
    {"1003", "BOB", "builder", "5", 0, "7", "B"},  // deal set fails after the own set passed
    {"1004", "CAROL", "c4rol", "7", 0, "6", "D"},  // deal set only
    {"1005", "DAVE", "d4ve", "7", 0, "7", "N"},    // no set applies
    {"1007", "FRANK", "fr4nk", "8", 0, nullptr, "R"},
    {"1006", "ERIN", "", "2", 0, nullptr, "R"},  // empty stored password (keep last)
};

// The daemon on one store with the subscribers above (users file: modes are not stored, so
// every subscriber gets its own set).
class StoreDaemon {
public:
    StoreDaemon(Store store, const std::string& tag) : d(tag) {
        d.authattributes(std::string(kRfcSet) + kPolicySets);
        switch (store) {
        case Store::UsersFile: {
            std::vector<std::pair<std::string, std::string>> records;
            for (const Subscriber& s : kSubscribers)
                records.emplace_back(std::string(s.name) + "@LOCAL",
                                     std::string(s.password) + (*s.password ? " " : "") +
                                         (*s.password ? "0 " : "") + s.set + " " +
                                         std::to_string(s.limit));
            // An empty password cannot be stored as a field of the record.
            records.pop_back();
            d.usersFile(records);
            break;
        }
        case Store::Sqlite: {
            SharedStores& shared = SharedStores::get();
            shared.once("access-sqlite",
                        [&] { fill(radtest::OdbcSession(shared.sqlite().dsn())); });
            d.set("database", "sqv");
            d.set("db-service", shared.sqlite().dsn());
            break;
        }
        case Store::Postgres: {
            SharedStores& shared = SharedStores::get();
            if (!shared.postgres()) {
                error = shared.pgError();
                return;
            }
            shared.once("access-pg",
                        [&] { fill(radtest::OdbcSession("radtest_pg", shared.pgUser(), "")); });
            d.set("database", "sqv");
            d.set("db-service", "radtest_pg");
            d.set("db-username", shared.pgUser());
            break;
        }
        }
    }

    static void fill(radtest::OdbcSession&& s) {
        s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL')");
        for (const Subscriber& u : kSubscribers) {
            s.exec(
                "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
                "AUTH_ATTR_ID, NUM_CONCURRENT_SESSIONS, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) "
                "VALUES (?, ?, '1', ?, 0, ?, ?, ?, ?)",
                {radtest::SqlParam::text(u.id), radtest::SqlParam::text(u.name),
                 radtest::SqlParam::binary(u.password), radtest::SqlParam::text(u.set),
                 radtest::SqlParam::integer(u.limit),
                 u.deal ? radtest::SqlParam::text(u.deal) : radtest::SqlParam::null(),
                 radtest::SqlParam::text(u.mode)});
        }
    }

    std::string error;
    Daemon d;
};

RAD_SUITE_LABELS(AccessOnStore, "daemon", "database");

class AccessOnStore : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        daemon = std::make_unique<StoreDaemon>(GetParam(), "core-" + storeName(GetParam()));
        if (!daemon->error.empty()) {
            if (GetParam() == Store::Postgres && radtest::postgresExcused())
                GTEST_SKIP() << "PostgreSQL is not available here";
            FAIL() << daemon->error;
        }
        ASSERT_TRUE(daemon->d.start())
            << readFile(daemon->d.dir() + "/stdout.log") << daemon->d.serverLog();
    }
    Daemon& d() { return daemon->d; }
    std::unique_ptr<StoreDaemon> daemon;
};

TEST_P(AccessOnStore, Rfc2865Section71AcceptIsByteExact) {
    const auto reply = exchange(d().port(), kRfcRequest);
    ASSERT_TRUE(reply) << d().serverLog();
    // The RFC's answer with a Message-Authenticator put first (RFC 3579 section 3.2), which
    // the Response Authenticator then covers.
    const std::string requestAuth = kRfcRequest.substr(4, 16);
    ASSERT_EQ(reply->size(), kRfcAccept.size() + 18) << hex(*reply);
    EXPECT_EQ(hex(reply->substr(0, 4)), "02000038");
    EXPECT_EQ(hex(reply->substr(20, 2)), "5012");
    EXPECT_EQ(hex(reply->substr(22, 16)),
              hex(testsupport::messageAuthenticatorOf(*reply, 22, requestAuth, "xyzzy5461")));
    EXPECT_EQ(hex(reply->substr(38)), hex(kRfcAccept.substr(20)));
    EXPECT_TRUE(replySigned(*reply, requestAuth, "xyzzy5461"));
}

TEST_P(AccessOnStore, RadclientPapAndChap) {
    struct Case {
        const char* attrs;
        bool accept;
    } cases[] = {
        {"User-Name = nemo, User-Password = arctangent", true},
        {"User-Name = nemo, User-Password = Arctangent", false},
        {"User-Name = NEMO@local, User-Password = arctangent", true},
        {"User-Name = nobody, User-Password = arctangent", false},
        {"User-Name = nemo, CHAP-Password = arctangent", true},
        {"User-Name = nemo, CHAP-Password = arctangenT", false},
        {"User-Name = nemo", false},  // no password at all
    };
    for (const Case& c : cases) {
        const std::string out = d().radclient(c.attrs, "xyzzy5461");
        EXPECT_NE(out.find(c.accept ? "Received Access-Accept" : "Received Access-Reject"),
                  std::string::npos)
            << c.attrs << "\n"
            << out;
    }
    const std::string accept =
        d().radclient("User-Name = nemo, User-Password = arctangent", "xyzzy5461");
    EXPECT_NE(accept.find("192.168.1.3"), std::string::npos) << accept;
}

TEST_P(AccessOnStore, PyradPapAndChap) {
    struct Case {
        const char* user;
        const char* password;
        const char* mode;
        const char* expect;
    } cases[] = {
        {"nemo", "arctangent", "pap", "code=2"},
        {"nemo", "arctangent", "chap", "code=2"},
        {"nemo", "wrong", "pap", "code=3"},
        {"nemo", "wrong", "chap", "code=3"},
        {"nemo", "a-much-longer-wrong-password-of-40-octets", "pap", "code=3"},
    };
    for (const Case& c : cases) {
        const std::string out = d().pyrad("xyzzy5461", c.user, c.password, c.mode);
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.user << "/" << c.mode << "\n" << out;
    }
    const std::string out = d().pyrad("xyzzy5461", "nemo", "arctangent", "pap");
    EXPECT_NE(out.find("Login-IP-Host=192.168.1.3"), std::string::npos) << out;
    EXPECT_NE(out.find("Service-Type=1"), std::string::npos) << out;
}

// NASes send challenges of other lengths than 16 octets (8 and 32 are common); without
// CHAP-Challenge the Request Authenticator is the challenge.
TEST_P(AccessOnStore, ChapChallengeOfAnyLength) {
    struct Case {
        size_t challengeLength;  // 0: no CHAP-Challenge
        const char* password;
        uint8_t code;
    } cases[] = {
        {8, "arctangent", 2},  {8, "arctangenT", 3},  {16, "arctangent", 2}, {16, "arctangenT", 3},
        {32, "arctangent", 2}, {32, "arctangenT", 3}, {0, "arctangent", 2},  {0, "arctangenT", 3},
    };
    uint8_t id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.challengeLength) + "-octet challenge, " + c.password);
        Datagram req;
        req.id = ++id;
        req.authenticator = std::string(16, char(id));
        req.attr(1, "nemo");
        if (c.challengeLength) {
            std::string challenge;
            for (size_t i = 0; i < c.challengeLength; ++i) challenge += char(0xA0 + i);
            req.chap(c.password, 7, challenge);
        } else {
            req.chap(c.password, 7);
        }
        const auto reply = exchange(d().port(), req.bytes());
        ASSERT_TRUE(reply) << d().serverLog();
        EXPECT_EQ(uint8_t((*reply)[0]), c.code);
    }
}

TEST_P(AccessOnStore, WrongSharedSecretIsRejectedAndSaysSo) {
    // Sent by hand: a client such as pyrad refuses the answer, signed with the real secret, and
    // would wait out its timeout for another.
    Datagram req;
    req.id = 30;
    req.attr(1, "nemo").password("arctangent", "not-the-secret");
    const auto reply = exchange(d().port(), req.bytes());
    ASSERT_TRUE(reply) << d().serverLog();
    EXPECT_EQ(uint8_t((*reply)[0]), 3);
    EXPECT_FALSE(replySigned(*reply, req.authenticator, "not-the-secret"));
    EXPECT_NE(d().serverLog().find("REJECT:Invalid password or bad shared secret"),
              std::string::npos);
}

TEST_P(AccessOnStore, CheckItemsAndReplyItemsByMode) {
    if (GetParam() == Store::UsersFile) GTEST_SKIP() << "the users file keeps no deal or mode";
    struct Case {
        const char* user;
        const char* password;
        std::vector<std::string> extra;
        const char* expect;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        // B: own set 5 (NAS-Port-Type async) then deal set 6 (MTU).
        {"alice",
         "wonderland",
         {"NAS-Port-Type=0"},
         "code=2",
         {"Service-Type=2", "Framed-Protocol=1", "Framed-MTU=1500"},
         {}},
        // B: the own set's check fails without NAS-Port-Type.
        {"alice", "wonderland", {}, "code=3", {}, {"Framed-MTU=1500"}},
        // B: the deal set fails after the own set passed; the reject carries none of the
        // own set's reply items (an Access-Reject has Reply-Message and Proxy-State only).
        {"bob", "builder", {"NAS-Port-Type=0"}, "code=3", {}, {"Service-Type=2"}},
        // D: only the deal set (set 7 would fail).
        {"carol", "c4rol", {}, "code=2", {"Framed-MTU=1500"}, {}},
        // N: no set at all.
        {"dave", "d4ve", {}, "code=2", {}, {"Framed-MTU=1500", "Service-Type=2"}},
        // A string check matches ignoring letter case.
        {"frank",
         "fr4nk",
         {"Called-Station-Id=station-abc"},
         "code=2",
         {"Session-Timeout=600"},
         {}},
        {"frank", "fr4nk", {"Called-Station-Id=station-abd"}, "code=3", {}, {}},
    };
    for (const Case& c : cases) {
        const std::string out = d().pyrad("xyzzy5461", c.user, c.password, "pap", c.extra);
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.user << "\n" << out;
        for (const std::string& p : c.present)
            EXPECT_NE(out.find(p), std::string::npos) << c.user << " " << p << "\n" << out;
        for (const std::string& a : c.absent)
            EXPECT_EQ(out.find(a), std::string::npos) << c.user << " " << a << "\n" << out;
    }
}

TEST_P(AccessOnStore, EmptyStoredPasswordAcceptsEmptyPap) {
    if (GetParam() == Store::UsersFile)
        GTEST_SKIP() << "the users file cannot hold an empty password";
    Datagram ok;
    ok.id = 9;
    ok.attr(1, "erin").password("", "xyzzy5461");
    const auto reply = exchange(d().port(), ok.bytes());
    ASSERT_TRUE(reply);
    EXPECT_EQ(uint8_t((*reply)[0]), 2);
    Datagram bad;
    bad.id = 10;
    bad.attr(1, "erin").password("x", "xyzzy5461");
    const auto reply2 = exchange(d().port(), bad.bytes());
    ASSERT_TRUE(reply2);
    EXPECT_EQ(uint8_t((*reply2)[0]), 3);
    // A hidden value of 5 octets cannot be unhidden: refused, not taken for an empty password.
    Datagram unreadable;
    unreadable.id = 11;
    unreadable.attr(1, "erin").attr(2, std::string(5, '\0'));
    const auto reply3 = exchange(d().port(), unreadable.bytes());
    ASSERT_TRUE(reply3);
    EXPECT_EQ(uint8_t((*reply3)[0]), 3);
}

INSTANTIATE_TEST_SUITE_P(Stores, AccessOnStore,
                         ::testing::Values(Store::UsersFile, Store::Sqlite, Store::Postgres),
                         [](const auto& info) { return storeName(info.param); });

RAD_SUITE_LABELS(AccessOnUsersFile, "daemon");

// The users file keeps no sessions, so a concurrent-session limit cannot be counted there: the
// daemon says so once at start (not once per serving process) and decides logins without it.
TEST(AccessOnUsersFile, SessionLimitIsNotCheckedAndSaidOnceAtStart) {
    Daemon d("core-users-limit");
    d.usersFile({{"NEMO@LOCAL", "arctangent 0 2 3"}, {"ZED@LOCAL", "zz 0 2 0"}});
    d.set("enforce_concurrent_sessions_limit", "yes");
    d.set("kids", "3");
    ASSERT_TRUE(d.start()) << d.serverLog();
    struct Case {
        const char* user;
        const char* password;
        uint8_t code;
    };
    const Case cases[] = {
        {"nemo", "arctangent", 2},  // a limit of 3
        {"zed", "zz", 2},           // no limit
        {"nemo", "wrong", 3},       // the password still decides
        {"nobody", "x", 3},
    };
    uint8_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Datagram req;
        req.id = ++id;
        req.attr(1, c.user).password(c.password, "xyzzy5461");
        const auto reply = exchange(d.port(), req.bytes());
        ASSERT_TRUE(reply) << d.serverLog();
        EXPECT_EQ(uint8_t((*reply)[0]), c.code);
    }
    const std::string out =
        d.radclient("User-Name = nemo, User-Password = arctangent", "xyzzy5461");
    EXPECT_NE(out.find("Received Access-Accept"), std::string::npos) << out;

    const std::string log = d.serverLog();
    EXPECT_EQ(log.find("Error finding concurrent sessions"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "the users file keeps no sessions to count"), 1u) << log;
    EXPECT_NE(d.catalogueLog().find(
                  "Concurrent-session limit not checked, the users file keeps no sessions"),
              std::string::npos)
        << d.catalogueLog();
}

}  // namespace
