// The rows of the keys are the one place a key is declared: the framework's (ServerKeys.h),
// core's (CoreKeys.h) and the store's (StorageSettings.h) say what registers each, what checks
// it, how it reads as yes/no and where the request path's snapshot holds it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "ApplicationResource.h"
#include "ConfigCheck.h"
#include "CoreKeys.h"
#include "Globals.h"
#include "ServerHooks.h"
#include "ServerKeys.h"
#include "StorageSettings.h"
#include "UDPServerMgr.h"
#include "configMgr.h"

namespace {

std::map<std::string, const defaultListElement*> defaultsOf(const configMgr& manager) {
    std::map<std::string, const defaultListElement*> found;
    for (RWCollectable* c : manager.getDefaults()) {
        const auto* d = static_cast<const defaultListElement*>(c);
        found[d->name.c_str()] = d;
    }
    return found;
}

std::vector<const ConfigKey*> everyRow() {
    std::vector<const ConfigKey*> rows;
    for (const ConfigKey& k : serverKeys()) rows.push_back(&k);
    for (std::span<const ConfigKey> table : daemonKeyTables())
        for (const ConfigKey& k : table) rows.push_back(&k);
    return rows;
}

const ConfigKey* rowOf(const std::string& name) {
    for (const ConfigKey* k : everyRow())
        if (name == k->name) return k;
    return nullptr;
}

}  // namespace

// Each key the daemon registers, the framework's and its own, is one row with that default,
// option letter and kind of option; each row is registered or checked, so no key is declared
// anywhere else.
TEST(DaemonKeys, EveryRegisteredKeyIsOneRowWithOneDefault) {
    std::set<std::string> names;
    for (const ConfigKey* k : everyRow()) EXPECT_TRUE(names.insert(k->name).second) << k->name;

    const std::map<std::string, const defaultListElement*> builtIn =
        defaultsOf(ApplicationResource().getManager());
    UDPServerMgr server("radiusd", "radiusd-session", 1812);
    ApplicationResource& resources = server.Resources();
    const size_t framework = defaultsOf(resources.getManager()).size() - builtIn.size();
    registerRadiusDefaults(resources);
    std::set<std::string> registered;
    for (const auto& [name, d] : defaultsOf(resources.getManager())) {
        if (builtIn.count(name)) continue;
        registered.insert(name);
        const ConfigKey* k = rowOf(name);
        ASSERT_NE(k, nullptr) << name << " is registered but has no row";
        if (name == "port") {
            EXPECT_EQ(k->registered, nullptr);  // UDPServerMgr's, with the port it is made for
        } else {
            ASSERT_NE(k->registered, nullptr) << name;
            EXPECT_EQ(std::string(d->value.asString().c_str()), k->registered) << name;
        }
        EXPECT_EQ(d->shortOption, k->letter) << name;
        EXPECT_EQ(d->takesArgument == 0, k->toggle) << name;
    }
    EXPECT_EQ(framework, 24u);
    EXPECT_EQ(registered.size(), 24u + 22u);
    for (const std::string name : {"log-file", "pid-path", "KOVAHost"})
        EXPECT_TRUE(registered.count(name)) << name;

    std::set<std::string> checked;
    for (const KeyRule& r : radiusKeyRules()) {
        EXPECT_TRUE(checked.insert(r.key).second) << r.key << " has two rules";
        const bool exitKey = r.key.find("-exit-dll-name") != std::string::npos ||
                             r.key.find("-exit-function-name") != std::string::npos;
        EXPECT_TRUE(exitKey || rowOf(r.key)) << r.key << " is checked but has no row";
    }
    for (const ConfigKey* k : everyRow()) {
        EXPECT_TRUE(registered.count(k->name) || checked.count(k->name)) << k->name;
        // A key with a default and a rule falls back to that default on a bad value.
        if (k->kind == KeyKind::YesNo && k->registered) {
            EXPECT_STREQ(k->fallback, k->registered) << k->name;
        }
    }
}

// The yes/no reading takes each key's default from its row when the key is unset or holds no
// yes/no word; the keys read once per process are exactly those with a field, of their kind,
// and the snapshot reads each into it.
TEST(DaemonKeys, YesNoReadingAndSnapshotFollowTheRows) {
    const CoreSettings saved = settings;
    for (std::span<const ConfigKey> table : daemonKeyTables()) {
        for (const ConfigKey& k : table) {
            SCOPED_TRACE(k.name);
            const bool once = k.read == KeyRead::OncePerProcess;
            EXPECT_EQ(k.on != nullptr, once && k.kind == KeyKind::YesNo);
            EXPECT_EQ(k.text != nullptr, once && k.kind == KeyKind::Text);
            EXPECT_EQ(k.number != nullptr, once && k.kind == KeyKind::Number);
            EXPECT_TRUE(!once || k.on || k.text || k.number);
            if (k.kind != KeyKind::YesNo) continue;
            const bool on = std::string(k.fallback) == "yes";
            ApplicationResource unset;
            EXPECT_EQ(keyOn(unset, k), on);
            ApplicationResource typo;
            typo.getManager().setResourceGuessInt(k.name, RWCString("enabled"), 1);
            EXPECT_EQ(keyOn(typo, k), on);
            ApplicationResource empty;
            empty.getManager().setResourceGuessInt(k.name, RWCString(""), 1);
            EXPECT_EQ(keyOn(empty, k), on);
            ApplicationResource flipped;
            flipped.getManager().setResourceGuessInt(k.name, RWCString(on ? "no" : "yes"), 1);
            EXPECT_EQ(keyOn(flipped, k), !on);
            if (table.data() == storeKeys().data()) {
                EXPECT_EQ(settingOn(flipped, k.name), !on);
            }
            if (k.on) {
                loadKeys(flipped, table);
                EXPECT_EQ(*k.on, !on);
                EXPECT_EQ(&keyInto(*k.on), &k);
            }
        }
    }
    settings = saved;
}

// The refresh interval is read once: what the check takes and what the timer is set to.
TEST(DaemonKeys, RefreshIntervalIsCheckedAsItIsRead) {
    struct Case {
        const char* text;
        bool wellFormed;
        long seconds;
    } cases[] = {
        {"", true, 0},        {"0", true, 0},        {"90m", true, 5400},   {"1h30m", true, 5400},
        {"1W", true, 604800}, {"300", false, 0},     {"5q", false, 0},      {"h", false, 0},
        {"00", false, 0},     {"2h30", false, 7200}, {"3x2h", false, 7200},
    };
    for (const Case& c : cases) {
        const RefreshInterval r = readRefreshInterval(c.text);
        EXPECT_EQ(r.wellFormed, c.wellFormed) << c.text;
        EXPECT_EQ(r.seconds, c.seconds) << c.text;
        EXPECT_EQ(ruleOf(*rowOf("refresh-interval")).accepts(lispObject(c.text)), c.wellFormed)
            << c.text;
    }
}
