// The daemon's table of keys is the one place a key is declared: what registers it, what
// checks it, how it reads as yes/no and whether the request path's snapshot holds it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ApplicationResource.h"
#include "ConfigCheck.h"
#include "DaemonKeys.h"
#include "Globals.h"
#include "ServerHooks.h"
#include "StorageSettings.h"
#include "configMgr.h"

namespace {

std::set<std::string> defaultNames(const configMgr& manager) {
    std::set<std::string> names;
    for (RWCollectable* c : manager.getDefaults())
        names.insert(static_cast<const defaultListElement*>(c)->name.c_str());
    return names;
}

}  // namespace

// Each key the daemon registers is one row of the table with that default and option letter,
// and each row is registered or checked, so no key is declared anywhere else.
TEST(DaemonKeys, EveryRegisteredKeyIsOneRowWithOneDefault) {
    std::set<std::string> names;
    for (const DaemonKey& k : daemonKeys) EXPECT_TRUE(names.insert(k.name).second) << k.name;

    ApplicationResource resources;
    configMgr& manager = resources.getManager();
    const std::set<std::string> before = defaultNames(manager);
    registerRadiusDefaults(resources);
    std::set<std::string> registered;
    for (const std::string& name : defaultNames(manager))
        if (!before.count(name)) registered.insert(name);
    EXPECT_EQ(registered.size(), 22u);
    for (const std::string& name : registered) {
        const DaemonKey* k = daemonKey(name);
        ASSERT_NE(k, nullptr) << name << " is registered but not in the table";
        ASSERT_NE(k->registered, nullptr) << name;
        const defaultListElement* d = manager.getDefaultByName(name.c_str());
        EXPECT_EQ(std::string(d->value.asString().c_str()), k->registered) << name;
        EXPECT_EQ(d->shortOption, k->letter) << name;
    }

    std::set<std::string> checked;
    for (const KeyRule& r : radiusKeyRules()) {
        EXPECT_TRUE(checked.insert(r.key).second) << r.key << " has two rules";
        const bool exitKey = r.key.find("-exit-dll-name") != std::string::npos ||
                             r.key.find("-exit-function-name") != std::string::npos;
        EXPECT_TRUE(exitKey || daemonKey(r.key)) << r.key << " is checked but not in the table";
    }
    for (const DaemonKey& k : daemonKeys) {
        EXPECT_TRUE(registered.count(k.name) || checked.count(k.name)) << k.name;
        // A key with a default and a rule falls back to that default on a bad value.
        if (k.kind == KeyKind::YesNo && k.registered) {
            EXPECT_STREQ(k.fallback, k.registered) << k.name;
        }
    }
}

// The yes/no reading takes each key's default from the table when the key is unset or holds
// no yes/no word; keys read once per process are exactly the snapshot's.
TEST(DaemonKeys, YesNoReadingAndSnapshotFollowTheTable) {
    for (const DaemonKey& k : daemonKeys) {
        if (k.reader == FRAMEWORK) continue;
        if (k.kind == KeyKind::YesNo) {
            const bool on = std::string(k.fallback) == "yes";
            ApplicationResource unset;
            EXPECT_EQ(settingOn(unset, k.name), on) << k.name;
            ApplicationResource typo;
            typo.getManager().setResourceGuessInt(k.name, RWCString("enabled"), 1);
            EXPECT_EQ(settingOn(typo, k.name), on) << k.name;
            ApplicationResource empty;
            empty.getManager().setResourceGuessInt(k.name, RWCString(""), 1);
            EXPECT_EQ(settingOn(empty, k.name), on) << k.name;
            ApplicationResource flipped;
            flipped.getManager().setResourceGuessInt(k.name, RWCString(on ? "no" : "yes"), 1);
            EXPECT_EQ(settingOn(flipped, k.name), !on) << k.name;
        }
        EXPECT_EQ(inSnapshot(k), k.read == KeyRead::OncePerProcess) << k.name;
    }
}
