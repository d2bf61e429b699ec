// Value-added-service logins through the running daemon: the order is found by the login's
// prefix, and the Access-Accept carries the order's redirect text as sub-attribute 27 of
// vendor 2352 inside Vendor-Specific, at most 247 octets of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core_support.h"

using namespace coretest;

namespace {

constexpr const char* kSecret = "xyzzy5461";
const std::string kShortHurl = "http://portal.example/buy?o=5101";

// 252 octets, the column's width: a digit pattern, so a cut at any other place shows.
std::string longHurl() {
    std::string h = "http://portal.example/long?";
    for (int i = 0; h.size() < 252; ++i) h += char('0' + i % 10);
    return h;
}

// Deal D51 applies its own set 9 (Session-Timeout 600) only; D52 applies none.
const char* kSets = "9 0 27 P R 600\n";

void fill(radtest::OdbcSession&& s) {
    using radtest::SqlParam;
    s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('51', 'VASLAND')");
    s.exec(
        "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
        "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES ('5101', 'VERA', '51', ?, 0, 0, 'N')",
        {SqlParam::binary("pw-vera")});
    s.exec(
        "INSERT INTO QXDEALS (DEAL_ID, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) VALUES ('D51', '9', 'D')");
    s.exec(
        "INSERT INTO QXDEALS (DEAL_ID, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) VALUES ('D52', NULL, "
        "'N')");
    struct Order {
        const char* id;
        const char* deal;
        int state;
        const char* status;
        std::optional<std::string> hurl;
    } orders[] = {
        {"5101", "D51", 1, "C", kShortHurl},   {"5102", "D52", 1, "C", longHurl()},
        {"5103", "D52", 1, "C", std::nullopt}, {"5104", "D52", 1, "C", std::string("null")},
        {"5105", "D52", 1, "P", kShortHurl},  // not complete
        {"5106", "D52", 4, "C", kShortHurl},  // failed
    };
    for (const Order& o : orders)
        s.exec(
            "INSERT INTO CUST_ORDER (CUST_ORDER_ID, USER_ID, DEAL_ID, ORDER_STATE, AUTH_STATUS, "
            "HURL_RADIUS) VALUES (?, '5101', ?, ?, ?, ?)",
            {SqlParam::text(o.id), SqlParam::text(o.deal), SqlParam::integer(o.state),
             SqlParam::text(o.status), o.hurl ? SqlParam::text(*o.hurl) : SqlParam::null()});
}

enum class Store { Sqlite, Postgres };

RAD_SUITE_LABELS(VasDaemon, "daemon", "database");

// The daemon on one SQL store with the orders above.
class VasDaemon : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        d = std::make_unique<Daemon>(GetParam() == Store::Sqlite ? "vas-sqlite" : "vas-pg");
        SharedStores& shared = SharedStores::get();
        if (GetParam() == Store::Sqlite) {
            shared.once("vas-sqlite", [&] { fill(radtest::OdbcSession(shared.sqlite().dsn())); });
            d->set("db-service", shared.sqlite().dsn());
        } else {
            if (!shared.postgres()) {
                if (radtest::postgresExcused()) GTEST_SKIP() << "PostgreSQL is not available here";
                FAIL() << shared.pgError();
            }
            shared.once("vas-pg",
                        [&] { fill(radtest::OdbcSession("radtest_pg", shared.pgUser(), "")); });
            d->set("db-service", "radtest_pg");
            d->set("db-username", shared.pgUser());
        }
        d->set("database", "sqv");
        d->authattributes(kSets);
    }
    void start() {
        ASSERT_TRUE(d->start()) << readFile(d->dir() + "/stdout.log") << d->serverLog();
    }

    // A PAP Access-Request for login; the reply, or nullopt.
    std::optional<std::string> ask(const std::string& login, const std::string& password,
                                   uint8_t id) {
        Datagram req;
        req.id = id;
        req.authenticator = md5(login + char(id)).substr(0, 16);
        req.attr(1, login).password(password, kSecret).attrIp(4, "198.51.100.23").attrInt(5, 3);
        auto reply = exchange(d->port(), req.bytes(), 3000);
        if (reply) {
            EXPECT_TRUE(replySigned(*reply, req.authenticator, kSecret)) << login;
        }
        return reply;
    }

    std::unique_ptr<Daemon> d;
};

// The reply's attributes in wire order after the Message-Authenticator every answer to an
// Access-Request carries first: (type, value).
std::vector<std::pair<int, std::string>> attributesInOrder(const std::string& reply) {
    std::vector<std::pair<int, std::string>> out;
    EXPECT_GE(reply.size(), 38u);
    if (reply.size() < 38) return out;
    EXPECT_EQ(hex(reply.substr(20, 2)), "5012") << "no Message-Authenticator first";
    size_t i = 38;
    while (i + 2 <= reply.size()) {
        const size_t len = uint8_t(reply[i + 1]);
        if (len < 2 || i + len > reply.size()) break;
        out.emplace_back(uint8_t(reply[i]), reply.substr(i + 2, len - 2));
        i += len;
    }
    return out;
}

// The one Vendor-Specific value a redirect makes: vendor 2352, sub-attribute 27, the text.
std::string redirectValue(const std::string& text) {
    std::string v = {'\0', '\0', '\x09', '\x30', char(27), char(text.size() + 2)};
    return v + text;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, VasDaemon, ::testing::Values(Store::Sqlite, Store::Postgres),
                         [](const auto& info) {
                             return info.param == Store::Sqlite ? "SQLite" : "PostgreSQL";
                         });

// Orders and what their Access-Request gets: the deal's reply items, then the redirect.
TEST_P(VasDaemon, RedirectTextByOrder) {
    start();
    const std::string cut = longHurl().substr(0, 247);
    struct Case {
        const char* login;
        const char* password;
        int code;
        std::vector<std::pair<int, std::string>> attrs;
    } cases[] = {
        {"_order5101",
         "pw-vera",
         2,
         {{27, std::string("\0\0\x02\x58", 4)}, {26, redirectValue(kShortHurl)}}},
        // The prefix compares in upper case, whatever the login's case and realm.
        {"_ORDER5101@elsewhere",
         "pw-vera",
         2,
         {{27, std::string("\0\0\x02\x58", 4)}, {26, redirectValue(kShortHurl)}}},
        {"_order5102", "pw-vera", 2, {{26, redirectValue(cut)}}},
        {"_order5103", "pw-vera", 2, {}},  // no text
        {"_order5104", "pw-vera", 2, {}},  // "null"
        {"_order5105", "pw-vera", 3, {}},  // order not complete
        {"_order5106", "pw-vera", 3, {}},  // order failed
        {"_order5101", "wrong", 3, {}},
        {"_order5999", "pw-vera", 3, {}},  // no such order
    };
    uint8_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        const auto reply = ask(c.login, c.password, ++id);
        ASSERT_TRUE(reply) << d->serverLog();
        EXPECT_EQ(int(uint8_t((*reply)[0])), c.code);
        EXPECT_EQ(attributesInOrder(*reply), c.attrs);
    }
    // The cut container is as long as an attribute can be.
    const auto reply = ask("_order5102", "pw-vera", ++id);
    ASSERT_TRUE(reply);
    ASSERT_GE(reply->size(), 40u);
    EXPECT_EQ(uint8_t((*reply)[39]), 255);
}

// pyrad reads the redirect with a dictionary of its own.
TEST_P(VasDaemon, PyradDecodesTheRedirect) {
    start();
    writeFile(d->dir() + "/pyrad.dict", std::string(kPyradDictionary) +
                                            "VENDOR\tRedback\t2352\n"
                                            "BEGIN-VENDOR\tRedback\n"
                                            "ATTRIBUTE\tRedback-PPPoE-HURL\t27\tstring\n"
                                            "END-VENDOR\tRedback\n");
    writeFile(d->dir() + "/pyrad_client.py", kPyradClient);
    std::string out = d->pyrad(kSecret, "_order5101", "pw-vera", "pap");
    EXPECT_NE(out.find("code=2"), std::string::npos) << out;
    EXPECT_NE(out.find("Redback-PPPoE-HURL=" + kShortHurl + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Session-Timeout=600"), std::string::npos) << out;
    out = d->pyrad(kSecret, "_order5102", "pw-vera", "chap");
    EXPECT_NE(out.find("code=2"), std::string::npos) << out;
    EXPECT_NE(out.find("Redback-PPPoE-HURL=" + longHurl().substr(0, 247) + "\n"), std::string::npos)
        << out;
}

// "vas-username-prefix" sets the login form; the default one is then an ordinary login.
TEST_P(VasDaemon, ConfiguredPrefix) {
    d->set("vas-username-prefix", "vas-");
    start();
    auto reply = ask("VAS-5101", "pw-vera", 1);
    ASSERT_TRUE(reply) << d->serverLog();
    EXPECT_EQ(uint8_t((*reply)[0]), 2);
    auto attrs = attributesInOrder(*reply);
    ASSERT_FALSE(attrs.empty());
    EXPECT_EQ(attrs.back(), std::make_pair(26, redirectValue(kShortHurl)));

    reply = ask("_order5101", "pw-vera", 2);
    ASSERT_TRUE(reply);
    EXPECT_EQ(uint8_t((*reply)[0]), 3);
    EXPECT_TRUE(attributesInOrder(*reply).empty());
}

// With the sub-attribute missing from the dictionary the redirect is logged and left out;
// the subscriber is still accepted, with no empty Vendor-Specific.
TEST_P(VasDaemon, RedirectLeftOutWithoutItsDictionaryEntry) {
    std::istringstream in(readFile(d->raddb() + "/dictionary"));
    std::string kept;
    int dropped = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("Redback-PPPoE-HURL") != std::string::npos) {
            ++dropped;
            continue;
        }
        kept += line + "\n";
    }
    ASSERT_EQ(dropped, 1);
    writeFile(d->raddb() + "/dictionary", kept);
    start();
    const auto reply = ask("_order5101", "pw-vera", 1);
    ASSERT_TRUE(reply) << d->serverLog();
    EXPECT_EQ(uint8_t((*reply)[0]), 2);
    EXPECT_EQ(attributesInOrder(*reply),
              (std::vector<std::pair<int, std::string>>{{27, std::string("\0\0\x02\x58", 4)}}));
    EXPECT_NE(d->serverLog().find("Redirect for value-added service left out"), std::string::npos)
        << d->serverLog();
}
