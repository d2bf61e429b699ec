#include <gtest/gtest.h>

#include "RadiusUser.h"
#include "subscriber_fixture.h"

namespace {

TEST(LoginSplit, SplitsUpperCasesAndRecognisesOrders) {
    struct Case {
        std::string name, defaultRealm, prefix, user, realm;
        int vas;
        std::string order;
    };
    const Case cases[] = {
        {"bob@west", "", "_ORDER", "BOB", "WEST", 0, ""},
        {"x@y@z", "", "_ORDER", "X", "Y@Z", 0, ""},
        {"@west", "", "_ORDER", "", "WEST", 0, ""},
        {"bob", "home", "_ORDER", "BOB", "HOME", 0, ""},
        {"_order4711", "", "_ORDER", "_ORDER4711", "", 1, "4711"},
        {"_ORDERab1@isp", "", "_order", "_ORDERAB1", "ISP", 1, "AB1"},
        {"_ORDER", "", "_ORDER", "_ORDER", "", 1, ""},
        {"_ORD", "", "_ORDER", "_ORD", "", 0, ""},  // shorter than the prefix
        {"", "", "_ORDER", "", "", 0, ""},
        {"", "home", "", "", "HOME", 1, ""},  // empty prefix matches every name
        {"anne", "", "", "ANNE", "", 1, "ANNE"},
        {std::string("a\0b@r", 5), "", "_ORDER", std::string("A\0B", 3), "R", 0, ""},
        {"\xe9t\xe9@caf\xe9", "", "_ORDER", "\xe9T\xe9", "CAF\xe9", 0, ""},  // ASCII folding only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SubscriberLogin l = splitLogin(c.name, c.defaultRealm, c.prefix);
        EXPECT_EQ(l.username, c.user);
        EXPECT_EQ(l.realm, c.realm);
        EXPECT_EQ(l.isVasUser, c.vas);
        EXPECT_EQ(l.vasOrderId, c.order);
    }
}

TEST(RadiusUser, StartsDefinedAndReadsItsKeys) {
    ApplicationResource res =
        subtest::makeConfig({{"default-realm", "home"}, {"vas-username-prefix", "_order"}});
    subtest::CapturedLog log;
    RadiusStorage storage;
    RadiusUser user(&res, &log.log, &storage);
    EXPECT_EQ(user.getUserId(), "-1");
    EXPECT_EQ(user.getRealmId(), "-1");
    EXPECT_EQ(user.getIsVasUser(), 0);
    EXPECT_EQ(user.getNumConcurrentSessions(), 0);
    EXPECT_EQ(user.getActStatus(), 0);
    char use = user.getUseAuthAttr();
    EXPECT_TRUE(use != 'N' && use != 'B' && use != 'D');

    user.setUsernameAndRealm("bob");
    EXPECT_EQ(user.getUsername(), "BOB");
    EXPECT_EQ(user.getRealm(), "HOME");
    EXPECT_EQ(user.getIsVasUser(), 0);
    user.setUsernameAndRealm("_Order99@west");
    EXPECT_EQ(user.getIsVasUser(), 1);
    EXPECT_EQ(user.getVasOrderId(), "99");
    user.setUsernameAndRealm("carl@west");  // a later login clears the order
    EXPECT_EQ(user.getIsVasUser(), 0);
    EXPECT_EQ(user.getVasOrderId(), "");
}

TEST(RadiusUser, LookupWithoutAStoreFailsAndSaysWhy) {
    ApplicationResource res = subtest::makeConfig({{"vas-username-prefix", "_ORDER"}});
    subtest::CapturedLog log;
    subtest::CapturedCatalogue cat;
    RadiusStorage storage;
    ASSERT_EQ(storage.Initialize(res, log.log), 1);  // no "database": ready, but no store
    RadiusUser user(&res, &log.log, &storage);
    user.setUsernameAndRealm("bob@west");
    EXPECT_EQ(user.LookupUser(), 0);
    EXPECT_TRUE(log.contains("No database available, incorrect configuration"));
    EXPECT_TRUE(cat.contains("No database available, incorrect configuration"));
    user.setUsernameAndRealm("_ORDER12");
    EXPECT_EQ(user.LookupUser(), 0);
    EXPECT_TRUE(log.contains("Lookup failed for VAS user and order: _ORDER12/12"));
    EXPECT_EQ(user.getRealmId(), "");  // cleared for the order lookup
    EXPECT_EQ(user.getAuthAttrId(), "");
}

}  // namespace
