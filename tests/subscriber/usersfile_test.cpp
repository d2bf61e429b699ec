#include <gtest/gtest.h>

#include <db.h>

#include "RadiusStorage.h"
#include "subscriber_fixture.h"

namespace {

TEST(UsersFileValue, SplitsFieldsAndLeavesMissingOnesUnset) {
    struct Case {
        std::string value;
        std::optional<std::string> password;
        std::optional<int> status;
        std::optional<std::string> attr;
        std::optional<int> sessions;
    };
    const Case cases[] = {
        {"secret 0 10 3", "secret", 0, "10", 3},
        {"secret\t1\t10\t   3 more words", "secret", 1, "10", 3},
        {"  secret   0   10", "secret", 0, "10", std::nullopt},
        {"secret 0 10 ", "secret", 0, "10", std::nullopt},
        {"secret 0", "secret", 0, std::nullopt, std::nullopt},
        {"secret", "secret", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"pw x 10 y", "pw", std::nullopt, "10", std::nullopt},        // unreadable numbers
        {"pw 99999999999 10 -7", "pw", std::nullopt, "10", -7},       // status out of range
        {std::string("pw 0 1\0 5", 9), "pw", 0, "1", std::nullopt},   // text ends at NUL
        {"pw 0 7 " + std::string(1015, ' ') + "5", "pw", 0, "7", 5},  // the 1023rd byte counts
        {"pw 0 7 " + std::string(1016, ' ') + "5", "pw", 0, "7", std::nullopt},  // the 1024th not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 40));
        UsersFileRecord r = parseUsersFileValue(c.value);
        EXPECT_EQ(r.password.has_value(), c.password.has_value());
        if (r.password && c.password) {
            EXPECT_EQ(*r.password, *c.password);
        }
        EXPECT_EQ(r.actStatus, c.status);
        EXPECT_EQ(r.authAttrId.has_value(), c.attr.has_value());
        if (r.authAttrId && c.attr) {
            EXPECT_EQ(*r.authAttrId, *c.attr);
        }
        EXPECT_EQ(r.numConcurrentSessions, c.sessions);
    }
}

// Users files built by the Berkeley DB tool itself, as a site would build them.
class UsersFileTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        dir_ = radtest::makeTempDir("usersdb");
        file_ = dir_ + "/users.db";
        std::string input = dir_ + "/users.txt";
        radtest::writeFile(input,
                           "BOB@WEST\nsecret 0 10 3\n"
                           "ANNE@WEST\nletmein 1 20\n"  // inactive, no session field
                           "CARL@EAST\ntopsecret\t0\t30\t  7 spare words\n"
                           "bob@west\nlowercase 0 1 1\n");
        ASSERT_EQ(radtest::runCommand({"db5.3_load", "-T", "-t", GetParam(), "-f", input, file_},
                                      dir_ + "/load.log"),
                  0)
            << radtest::readFile(dir_ + "/load.log");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    ApplicationResource config(const std::string& file) {
        return subtest::makeConfig({{"database", "berkeleydb"}, {"users-db-file", file}});
    }

    std::string dir_, file_;
};

using Found = subtest::UserLookup;

Found lookup(RadiusStorage& rs, const char* user, const char* realm) {
    return subtest::lookupUser(rs, user, realm);
}

TEST_P(UsersFileTest, AnswersOrdinaryLoginsByteForByte) {
    ApplicationResource res = config(file_);
    subtest::CapturedLog log;
    RadiusStorage rs;
    ASSERT_EQ(rs.Initialize(res, log.log), 1) << log.text();
    EXPECT_TRUE(rs.usersFileOpen());
    EXPECT_EQ(rs.isConnected(), 1);

    Found bob = lookup(rs, "BOB", "WEST");
    EXPECT_EQ(bob.rc, 1);
    EXPECT_EQ(bob.user, "BOB");
    EXPECT_EQ(bob.password, "secret");
    EXPECT_EQ(bob.status, 0);
    EXPECT_EQ(bob.attr, "10");
    EXPECT_EQ(bob.sessions, 3);
    EXPECT_EQ(bob.userId, "-1");  // the users file has no ids
    EXPECT_EQ(bob.realmId, "-1");
    EXPECT_EQ(bob.use, '?');

    // An inactive account is answered as it stands; a missing field leaves its value.
    Found anne = lookup(rs, "ANNE", "WEST");
    EXPECT_EQ(anne.rc, 1);
    EXPECT_EQ(anne.user, "ANNE");
    EXPECT_EQ(anne.status, 1);
    EXPECT_EQ(anne.sessions, -5);

    Found carl = lookup(rs, "CARL", "EAST");
    EXPECT_EQ(carl.password, "topsecret");
    EXPECT_EQ(carl.sessions, 7);

    for (auto [u, r] :
         {std::pair{"Bob", "WEST"}, {"BOB", "west"}, {"BOB", "EAST"}, {"NOBODY", "WEST"}}) {
        Found f = lookup(rs, u, r);
        EXPECT_EQ(f.rc, 1);
        EXPECT_EQ(f.user, "") << u << "@" << r;
        EXPECT_EQ(f.password, "");
    }
}

TEST_P(UsersFileTest, SqlOperationsDoNothingAndDoNotReinitialise) {
    ApplicationResource res = config(file_);
    subtest::CapturedLog log;
    RadiusStorage rs;
    ASSERT_EQ(rs.Initialize(res, log.log), 1);
    log.clear();
    RWCString user = "BOB", pw, id, deal, hurl;
    char use = 0;
    EXPECT_EQ(rs.LookupVasUser("12", user, pw, id, deal, use, hurl), 0);
    rs.InsertActiveSession("1", "s1", "192.0.2.7", 1, "198.51.100.3", "BOB", "WEST");
    rs.DeleteActiveSession("s1", "192.0.2.7");
    rs.DeleteActiveSession("192.0.2.7", 1);
    rs.DeleteAllNasSessions("192.0.2.7");
    int count = -1;
    RWCStringRWGOrderedVector ips;
    EXPECT_EQ(rs.FindConcurrentSessions("1", count, ips), 0);
    time_t start = 1000000000;
    EXPECT_EQ(rs.RecordAccountingSQV("BOB", "WEST", 0, "", start, 10, "", "", "", "", "", 1, 1, 1,
                                     1),
              0);
    EXPECT_FALSE(log.contains("In RadiusStorage::Initialize")) << log.text();
    EXPECT_FALSE(log.contains("INVALID_HANDLE"));
    EXPECT_TRUE(rs.usersFileOpen());
    EXPECT_EQ(lookup(rs, "BOB", "WEST").password, "secret");
}

INSTANTIATE_TEST_SUITE_P(AccessMethods, UsersFileTest, ::testing::Values("btree", "hash"));

TEST(UsersFile, MissingFileGivesTheMessageWithTheLibrarysText) {
    std::string dir = radtest::makeTempDir("usersdb");
    std::string file = dir + "/absent.db";
    ApplicationResource res =
        subtest::makeConfig({{"database", "BerkeleyDB"}, {"users-db-file", file}});
    subtest::CapturedLog log;
    subtest::CapturedCatalogue cat;
    RadiusStorage rs;
    EXPECT_EQ(rs.Initialize(res, log.log), 0);
    EXPECT_TRUE(log.contains("Failed to open DB file: " + file + " " + db_strerror(ENOENT)))
        << log.text();
    EXPECT_TRUE(cat.contains("Failed to open DB file: ")) << cat.text();
    EXPECT_FALSE(rs.usersFileOpen());

    // A file that is not a database is refused the same way.
    radtest::writeFile(file, "just text\n");
    log.clear();
    EXPECT_EQ(rs.Initialize(res, log.log), 0);
    EXPECT_TRUE(log.contains("Failed to open DB file: " + file + " ")) << log.text();
    std::filesystem::remove_all(dir);
}

TEST(PasswordKey, Int2KeyPacksSevenBitsWithOddParity) {
    unsigned char out[4];
    int2key(out, 0);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0x01, 0x01, 0x01, 0x01}));
    int2key(out, 1);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0x01, 0x01, 0x01, 0x02}));
    // 99999999 = 0x5F5E0FF: bits 21-27 0x2F, 14-20 0x57, 7-13 0x41, 0-6 0x7F.
    int2key(out, 99999999);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0x5E, 0xAE, 0x83, 0xFE}));
    for (int v : {0, 1, 12345, 99999999, -1}) {
        int2key(out, v);
        for (unsigned char b : out) EXPECT_EQ(__builtin_popcount(b) % 2, 1) << v;
    }
}

TEST(PasswordKey, Digits2KeyTakesTheLastSixteenDigitsInTwoHalves) {
    auto key = [](const char* digits) {
        unsigned char k[8];
        digits2key(k, digits);
        return std::vector<int>(k, k + 8);
    };
    auto halves = [](int high, int low) {
        unsigned char k[8];
        int2key(k, high);
        int2key(k + 4, low);
        return std::vector<int>(k, k + 8);
    };
    EXPECT_EQ(key("42"), halves(0, 42));
    EXPECT_EQ(key("12345678"), halves(0, 12345678));
    EXPECT_EQ(key("123456789"), halves(1, 23456789));  // nine digits: first one high
    EXPECT_EQ(key("1234567890123456"), halves(12345678, 90123456));
    EXPECT_EQ(key("91234567890123456"), halves(12345678, 90123456));  // seventeenth ignored
    EXPECT_EQ(key(""), halves(0, 0));
    EXPECT_NE(key("1001"), key("1002"));
}

}  // namespace
