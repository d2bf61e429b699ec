// Subscriber rows and texts at the edges of what the databases hold, through the running
// daemon on SQLite and on PostgreSQL: passwords as operators insert them, rows of a database
// made before NOT NULL, names that are not valid UTF-8 or carry NUL, long redirects in
// several-octet characters, and quotes in names.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "core_support.h"
#include "private_database.h"
#include "wait_for.h"

using coretest::countOf;
using coretest::Daemon;
using coretest::Datagram;
using coretest::PrivateDatabase;
using radtest::SqlParam;

namespace {

constexpr const char* kSecret = "xyzzy5461";

RAD_SUITE_LABELS(StoreIntegrity, "daemon", "database");

// The daemon on a private database of its own that holds the schema as shipped.
class StoreIntegrity : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && radtest::postgresExcused())
            GTEST_SKIP() << "PostgreSQL is not available here";
        db = std::make_unique<PrivateDatabase>(GetParam(), "integrity");
        if (!db->ready()) FAIL() << db->error();
        d = std::make_unique<Daemon>(GetParam() ? "integrity-pg" : "integrity-sqlite");
        d->set("database", "sqv");
        d->set("db-service", db->dsn());
        d->set("db-username", db->user());
        sql().exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL')");
    }
    void TearDown() override {
        d.reset();  // the daemon goes before its database
        db.reset();
    }

    bool postgres() const { return GetParam(); }
    radtest::OdbcSession& sql() { return db->sql(); }
    void start() {
        ASSERT_TRUE(d->start()) << radtest::readFile(d->dir() + "/stdout.log") << d->serverLog();
    }

    void addUser(const std::string& id, const std::string& name, const std::string& password) {
        sql().exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES (?, ?, '1', ?, 0, 0, 'N')",
            {SqlParam::text(id), SqlParam::text(name), SqlParam::binary(password)});
        sql().exec("INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES (?, NULL)",
                   {SqlParam::text(id)});
    }

    // An Access-Request for login, PAP or CHAP; the reply's code, or 0 for no answer.
    int ask(const std::string& login, const std::string& password, bool chap = false,
            std::string* replyOut = nullptr) {
        Datagram req;
        req.id = ++id_;
        req.authenticator = coretest::md5(login + char(id_)).substr(0, 16);
        req.attr(1, login).attrIp(4, "198.51.100.23").attrInt(5, 3);
        if (chap)
            req.chap(password, 0x2a);
        else
            req.password(password, kSecret);
        const auto reply = coretest::exchange(d->port(), req.bytes(), 3000);
        if (!reply) return 0;
        EXPECT_TRUE(coretest::replySigned(*reply, req.authenticator, kSecret)) << login;
        if (replyOut) *replyOut = *reply;
        return uint8_t((*reply)[0]);
    }

    // An Accounting-Request signed as RFC 2866 says; true when it was answered.
    bool account(Datagram req) {
        req.code = 4;
        req.id = ++id_;
        req.authenticator = std::string(16, '\0');
        req.authenticator = coretest::md5(req.bytes() + kSecret);
        const auto reply = coretest::exchange(d->port(), req.bytes(), 3000);
        return reply && uint8_t((*reply)[0]) == 5;
    }

    // The octets of a text column, as hexadecimal, whatever the client's code set.
    std::string hexExpr(const std::string& column) const {
        return postgres() ? "encode(convert_to(" + column + ", 'UTF8'), 'hex')"
                          : "lower(hex(" + column + "))";
    }

    std::unique_ptr<PrivateDatabase> db;
    std::unique_ptr<Daemon> d;
    uint8_t id_ = 0;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, StoreIntegrity, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

// Passwords inserted as quoted text, the way an operator writes them, come back byte for byte;
// the forms a numeric column would have made of them match nothing.
TEST_P(StoreIntegrity, PasswordsInsertedAsTextComeBackUnchanged) {
    struct Case {
        const char* text;
        const char* numericForm;
    } cases[] = {
        {"007", "7"},
        {"1e3", "1000"},
        {"12.50", "12.5"},
        {"-0", "0"},
        {"9223372036854775808", "9.22337203685478e+18"},
        {"0x1F", "31"},
        {"pass word", "0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = std::to_string(2001 + n), name = "P" + std::to_string(n++);
        // Literal SQL text, as an operator types it into sqlite3 or psql.
        sql().exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS) VALUES ('" +
            id + "', '" + name + "', '1', '" + c.text + "', 0)");
    }
    // Bytes that are no text at all, bound as binary by a provisioning program.
    addUser("2100", "BYTES", std::string("\xff\x80pw\x01", 5));
    start();

    n = 0;
    for (const Case& c : cases) {
        const std::string name = "p" + std::to_string(n++);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ask(name, c.text), 2) << d->serverLog();
        EXPECT_EQ(ask(name, c.text, true), 2);
        EXPECT_EQ(ask(name, c.numericForm), 3);
    }
    EXPECT_EQ(ask("bytes", std::string("\xff\x80pw\x01", 5), true), 2);
    EXPECT_EQ(ask("bytes", std::string("\xff\x80pw", 4), true), 3);
}

// The schema refuses a subscriber without password or status; a database made before it
// still holds such rows, and they let nobody in, while its complete rows keep working.
TEST_P(StoreIntegrity, HalfProvisionedSubscribersMatchNothing) {
    EXPECT_THROW(sql().exec(
                     "INSERT INTO QXAUTHUSER(USER_ID,USERNAME,REALM_ID) VALUES('3','NULLY','1')"),
                 std::runtime_error);
    EXPECT_THROW(sql().exec("INSERT INTO QXAUTHUSER(USER_ID,USERNAME,REALM_ID,PASSWORD) "
                            "VALUES('3','NULLY','1','x')"),
                 std::runtime_error);
    EXPECT_THROW(sql().exec("INSERT INTO QXAUTHUSER(USER_ID,USERNAME,REALM_ID,ACT_STATUS) "
                            "VALUES('3','NULLY','1',0)"),
                 std::runtime_error);

    // The table as databases made earlier have it: both columns nullable.
    sql().exec("DROP TABLE QXAUTHUSER");
    sql().exec(
        "CREATE TABLE QXAUTHUSER (USER_ID VARCHAR(18) NOT NULL PRIMARY KEY, "
        "USERNAME VARCHAR(253) NOT NULL, REALM_ID VARCHAR(18) NOT NULL REFERENCES QXREALM "
        "(REALM_ID), "
        "PASSWORD BYTEA, ACT_STATUS INTEGER, AUTH_ATTR_ID VARCHAR(18), NUM_CONCURRENT_SESSIONS "
        "INTEGER, "
        "DEAL_AUTH_ATTR_ID VARCHAR(18), USE_AUTH_ATTR CHAR(1))");
    sql().exec("INSERT INTO QXAUTHUSER(USER_ID,USERNAME,REALM_ID) VALUES('3','NULLY','1')");
    sql().exec(
        "INSERT INTO QXAUTHUSER(USER_ID,USERNAME,REALM_ID,PASSWORD) VALUES('4','NOSTATUS','1',?)",
        {SqlParam::binary("pw-ns")});
    sql().exec(
        "INSERT INTO QXAUTHUSER(USER_ID,USERNAME,REALM_ID,ACT_STATUS) "
        "VALUES('5','NOPASSWORD','1',0)");
    sql().exec(
        "INSERT INTO QXAUTHUSER(USER_ID,USERNAME,REALM_ID,PASSWORD,ACT_STATUS) "
        "VALUES('6','OLDIE','1',?,0)",
        {SqlParam::binary("pw-old")});
    sql().exec(
        "INSERT INTO QXAUTHUSER(USER_ID,USERNAME,REALM_ID,PASSWORD,ACT_STATUS) "
        "VALUES('7','EMPTY','1',?,0)",
        {SqlParam::binary("")});
    start();

    struct Case {
        const char* login;
        const char* password;
        bool chap;
        int code;
    } cases[] = {
        {"nully", "", false, 3},      {"nully", "", true, 3},      {"nostatus", "pw-ns", false, 3},
        {"nopassword", "", false, 3}, {"nopassword", "", true, 3}, {"oldie", "pw-old", false, 2},
        {"oldie", "pw-old", true, 2}, {"empty", "", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.login) + (c.chap ? " chap" : " pap"));
        EXPECT_EQ(ask(c.login, c.password, c.chap), c.code) << d->serverLog();
    }
    EXPECT_NE(d->serverLog().find("Subscriber has no stored password: NOPASSWORD/LOCAL"),
              std::string::npos);
}

// A name that cannot be in the database is an unknown subscriber: rejected, with the name
// escaped on the log line, and the connection kept. Rows made for such texts hold them made
// valid (Latin-1 octets as their characters, NUL as U+FFFD), and the rows are found again.
TEST_P(StoreIntegrity, NamesTheDatabaseCannotHold) {
    addUser("7001", "IVY", "pw-ivy");
    sql().exec(
        "INSERT INTO QXDEALS (DEAL_ID, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) VALUES ('D70', NULL, "
        "'N')");
    sql().exec(
        "INSERT INTO CUST_ORDER (CUST_ORDER_ID, USER_ID, DEAL_ID, ORDER_STATE, AUTH_STATUS, "
        "HURL_RADIUS) "
        "VALUES ('7101', '7001', 'D70', 1, 'C', NULL)");
    d->set("record-sessions", "yes");
    d->set("record-usage-to-db", "yes");
    start();
    // Each of the two serving processes connects as it starts, the second maybe only after the
    // first has answered the readiness probe: both have before the count is taken.
    // (Connections of the start-up's checks come before the supervisor says what it wants.)
    auto servingConnected = [&] {
        std::set<std::string> pids;
        const std::string log = d->serverLog();
        const size_t serving = log.find(" child processes wanted.");
        if (serving == std::string::npos) return false;
        for (size_t at = log.find("Connected to ", serving); at != std::string::npos;
             at = log.find("Connected to ", at + 1)) {
            const size_t line = log.rfind('\n', at) + 1;
            const size_t open = log.find('[', line), close = log.find(']', open);
            pids.insert(log.substr(open, close - open + 1));
        }
        return pids.size() >= 2;
    };
    ASSERT_TRUE(testsupport::waitFor(servingConnected, std::chrono::seconds(20))) << d->serverLog();
    const size_t connects = countOf(d->serverLog(), "Connected to ");

    struct Case {
        std::string login;
        std::string shown;  // on the log
    } cases[] = {
        {"caf\xe9", "CAF\\xE9/LOCAL"},
        {"ivy\xff", "IVY\\xFF/LOCAL"},
        {std::string("nu\0ll", 5), "NU\\x00LL/LOCAL"},
        {"ivy@\xc3", "IVY/\\xC3"},
        // A real subscriber's name with a NUL after it: a driver that cut it at the NUL would
        // find that subscriber.
        {std::string("ivy\0junk", 8), "IVY\\x00JUNK/LOCAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(ask(c.login, "pw-ivy"), 3) << d->serverLog();
        EXPECT_NE(d->serverLog().find(c.shown), std::string::npos) << d->serverLog();
    }
    EXPECT_EQ(ask("ivy", "pw-ivy"), 2);
    const std::string log = d->serverLog();
    EXPECT_EQ(log.find("Problem with User DB"), std::string::npos) << log;
    EXPECT_EQ(log.find('\0'), std::string::npos) << "a NUL reached the log";
    EXPECT_EQ(countOf(log, "Connected to "), connects) << log;

    // Nor is such a session charged to that subscriber.
    auto nulSession = [&](uint32_t status) {
        Datagram r;
        r.attr(1, std::string("ivy\0junk", 8))
            .attrIp(4, "192.0.2.7")
            .attrInt(5, 9)
            .attrInt(40, status);
        r.attr(44, "nul-1");
        if (status == 2) r.attrInt(46, 60);
        return r;
    };
    ASSERT_TRUE(account(nulSession(1))) << d->serverLog();
    ASSERT_TRUE(account(nulSession(2))) << d->serverLog();
    EXPECT_TRUE(sql().query("SELECT USER_ID FROM DCUSERSESSIONLOG").empty()) << d->serverLog();
    EXPECT_TRUE(sql().query("SELECT SESSION_ID FROM ACTIVE_SESSION").empty()) << d->serverLog();

    // A session of a value-added-service login in a realm that is not UTF-8.
    const std::string session("s\xe9-\0-1", 6);
    auto request = [&](uint32_t status) {
        Datagram r;
        r.attr(1, "_order7101@r\xe9gion").attrIp(4, "192.0.2.7").attrInt(5, 7).attrInt(40, status);
        r.attr(44, session).attrIp(8, "198.51.100.23").attr(30, "caf\xe9");
        if (status == 2) r.attrInt(46, 60);
        return r;
    };
    ASSERT_TRUE(account(request(1))) << d->serverLog();
    const std::string madeValid = "73c3a92defbfbd2d31";  // s é - U+FFFD - 1
    auto rows = sql().query("SELECT " + hexExpr("SESSION_ID") + ", USERNAME, " +
                            hexExpr("REALM_NAME") + " FROM ACTIVE_SESSION");
    ASSERT_EQ(rows.size(), 1u) << d->serverLog();
    EXPECT_EQ(rows[0][0], madeValid);
    EXPECT_EQ(rows[0][1], "_ORDER7101");
    EXPECT_EQ(rows[0][2], "52c3a947494f4e");  // R É G I O N, upper case in ASCII only

    ASSERT_TRUE(account(request(2))) << d->serverLog();
    EXPECT_TRUE(sql().query("SELECT SESSION_ID FROM ACTIVE_SESSION").empty())
        << "the Stop found its row";
    rows = sql().query("SELECT " + hexExpr("SESSION_ID") + ", USERNAME, " + hexExpr("REALM_NAME") +
                       ", " + hexExpr("DIAL_IN_PHONE") + ", USER_ID FROM DCUSERSESSIONLOG");
    ASSERT_EQ(rows.size(), 1u) << d->serverLog();
    EXPECT_EQ(rows[0][0], madeValid);
    EXPECT_EQ(rows[0][1], "_ORDER7101");
    EXPECT_EQ(rows[0][2], "52c3a947494f4e");
    EXPECT_EQ(rows[0][3], "636166c3a9");
    EXPECT_EQ(rows[0][4], "7001");
    EXPECT_EQ(countOf(d->serverLog(), "Connected to "), connects) << d->serverLog();
}

// HURL_RADIUS holds 252 characters, which may take four octets each: the whole value is read,
// and the redirect carries as many whole characters as fit in 247 octets.
TEST_P(StoreIntegrity, LongRedirectIsCutBetweenCharacters) {
    addUser("7201", "HAL", "pw-hal");
    sql().exec(
        "INSERT INTO QXDEALS (DEAL_ID, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) VALUES ('D72', NULL, "
        "'N')");
    std::string twoOctets = "http://portal.example/";  // 22 characters, then 200 of two octets
    for (int i = 0; i < 200; ++i) twoOctets += "\xc3\xa9";
    std::string fourOctets;  // 252 characters of four octets
    for (int i = 0; i < 252; ++i) fourOctets += "\xf0\x9d\x84\x9e";
    std::string ascii(252, 'a');
    struct Case {
        const char* order;
        std::string hurl;
        size_t characters, sent;
    } cases[] = {
        {"7201", twoOctets, 222, 22 + 112 * 2},
        {"7202", fourOctets, 252, 61 * 4},
        {"7203", ascii, 252, 247},
    };
    for (const Case& c : cases)
        sql().exec(
            "INSERT INTO CUST_ORDER (CUST_ORDER_ID, USER_ID, DEAL_ID, ORDER_STATE, AUTH_STATUS, "
            "HURL_RADIUS) VALUES (?, '7201', 'D72', 1, 'C', ?)",
            {SqlParam::text(c.order), SqlParam::text(c.hurl)});
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        EXPECT_EQ(sql().scalar("SELECT LENGTH(HURL_RADIUS) FROM CUST_ORDER WHERE CUST_ORDER_ID = ?",
                               {SqlParam::text(c.order)}),
                  std::to_string(c.characters));
        std::string reply;
        ASSERT_EQ(ask(std::string("_order") + c.order, "pw-hal", false, &reply), 2)
            << d->serverLog();
        // One Vendor-Specific: vendor 2352, sub-attribute 27, the text.
        const auto attrs = coretest::replyAttributes(reply);
        ASSERT_EQ(attrs.count(26), 1u);
        const std::string vsa = attrs.find(26)->second;
        ASSERT_GE(vsa.size(), 6u);
        EXPECT_EQ(vsa.substr(0, 5), std::string("\0\0\x09\x30\x1b", 5));
        EXPECT_EQ(uint8_t(vsa[5]), c.sent + 2);
        EXPECT_EQ(vsa.substr(6), c.hurl.substr(0, c.sent));
    }
}

// Every statement takes its values as parameters: quotes in names are data on both databases.
TEST_P(StoreIntegrity, QuotesInNamesAreData) {
    sql().exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('2', 'O''REILLY.EXAMPLE')");
    addUser("7301", "O'BRIEN", "it's");
    sql().exec(
        "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS) "
        "VALUES ('7302', 'QUINN', '2', 'q''pw', 0)");
    d->set("record-sessions", "yes");
    start();
    struct Case {
        const char* login;
        const char* password;
        int code;
    } cases[] = {
        {"o'brien", "it's", 2},     {"quinn@o'reilly.example", "q'pw", 2},
        {"o'brien", "it", 3},       {"x' OR '1'='1", "x' OR '1'='1", 3},
        {"o'brien' --", "it's", 3}, {"quinn@x' OR REALM_NAME LIKE '%", "q'pw", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        EXPECT_EQ(ask(c.login, c.password), c.code) << d->serverLog();
    }
    Datagram begin;
    const std::string session = "a'; DROP TABLE ACTIVE_SESSION; --";
    begin.attr(1, "o'brien").attrIp(4, "192.0.2.7").attrInt(5, 9).attrInt(40, 1).attr(44, session);
    begin.attrIp(8, "198.51.100.24");
    ASSERT_TRUE(account(begin)) << d->serverLog();
    const auto rows = sql().query("SELECT SESSION_ID, USERNAME, USER_ID FROM ACTIVE_SESSION");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], session);
    EXPECT_EQ(rows[0][1], "O'BRIEN");
    EXPECT_EQ(rows[0][2], "7301");
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM QXAUTHUSER"), "2");
}
