/*
 * Tests how a login name becomes a user name, a realm and a value-added order. It goes through the
 * free function splitLogin and through RadiusUser, which reads the default realm and the order
 * prefix from the configuration it is given. RadiusUser must see changes to that configuration at
 * its next login, and its lookup must fail with a logged reason when the store has no database.
 */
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
    // Names are upper-cased and split at the first @, so x@y@z gives realm Y@Z; the default realm
    // fills in when there is no @. The prefix matches regardless of case, and the rest of the name
    // after it is the order id, which may be empty. An empty prefix matches every name, and the
    // whole name becomes the order id. A NUL is kept, and bytes outside ASCII are left unchanged.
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
    // The value is none of N, B or D before any lookup.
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

// The realm settings are read once and kept while the configuration is unchanged: a reload
// (a value set anew, one changed in place, the resources put back) or another configuration
// must each be seen by the next login.
TEST(RadiusUser, RealmSettingsFollowTheConfiguration) {
    ApplicationResource res =
        subtest::makeConfig({{"default-realm", "home"}, {"vas-username-prefix", "_order"}});
    RadiusStorage storage;
    RadiusUser user(&res, nullptr, &storage);
    configMgr& manager = res.getManager();
    // save() captures the running values so that restore() can put them all back later.
    const configMgr::Saved running = manager.save();
    auto realmOf = [&](const char* name) {
        user.setUsernameAndRealm(name);
        return std::string(user.getRealm());
    };
    EXPECT_EQ(realmOf("bob"), "HOME");
    // Each change below must be seen by the very next login, without making a new RadiusUser.
    manager.setResourceInt("default-realm", lispObject("away"), PriorityCommandLine);
    EXPECT_EQ(realmOf("bob"), "AWAY");
    // Changed in place through the resource entry, not through setResourceInt.
    manager.getResourceEntry("default-realm")->value = lispObject("aside");
    EXPECT_EQ(realmOf("bob"), "ASIDE");
    manager.setResourceInt("vas-username-prefix", lispObject("_deal"), PriorityCommandLine);
    user.setUsernameAndRealm("_deal7");
    EXPECT_EQ(user.getVasOrderId(), "7");
    // After restore the default realm is HOME again and _deal is no longer the prefix, so _deal7
    // is an ordinary user.
    manager.restore(running);
    EXPECT_EQ(realmOf("bob"), "HOME");
    user.setUsernameAndRealm("_deal7");
    EXPECT_EQ(user.getIsVasUser(), 0);

    ApplicationResource other = subtest::makeConfig({{"default-realm", "elsewhere"}});
    // A second user with another configuration must not change what the first one reads.
    RadiusUser second(&other, nullptr, &storage);
    second.setUsernameAndRealm("bob");
    EXPECT_EQ(second.getRealm(), "ELSEWHERE");
    EXPECT_EQ(realmOf("bob"), "HOME");
}

TEST(RadiusUser, LookupWithoutAStoreFailsAndSaysWhy) {
    ApplicationResource res = subtest::makeConfig({{"vas-username-prefix", "_ORDER"}});
    subtest::CapturedLog log;
    subtest::CapturedCatalogue cat;
    RadiusStorage storage;
    // With no database key, Initialize reports success, but there is nothing to look users up in.
    ASSERT_EQ(storage.Initialize(res, log.log), 1);  // no "database": ready, but no store
    RadiusUser user(&res, &log.log, &storage);
    user.setUsernameAndRealm("bob@west");
    EXPECT_EQ(user.LookupUser(), 0);
    EXPECT_TRUE(log.contains("No database available, incorrect configuration"));
    EXPECT_TRUE(cat.contains("No database available, incorrect configuration"));
    // The order login logs the whole user name and, after the slash, the order id that follows the
    // prefix: 12.
    user.setUsernameAndRealm("_ORDER12");
    EXPECT_EQ(user.LookupUser(), 0);
    EXPECT_TRUE(log.contains("Lookup failed for VAS user and order: _ORDER12/12"));
    EXPECT_EQ(user.getRealmId(), "");  // cleared for the order lookup
    EXPECT_EQ(user.getAuthAttrId(), "");
}

}  // namespace
