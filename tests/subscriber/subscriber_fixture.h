// Shared pieces of the subscriber tests: a configuration built from key/value pairs, the
// server log and the catalogue log captured as text, and what a lookup gives back.
#ifndef TESTS_SUBSCRIBER_FIXTURE_H
#define TESTS_SUBSCRIBER_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "ApplicationResource.h"
#include "FLog.h"
#include "MessageLogger.h"
#include "RadiusStorage.h"
#include "logstream.h"
#include "odbc_fixture.h"
#include "text.h"

namespace subtest {

// A configuration holding exactly the given keys (as registered defaults, then loaded).
inline ApplicationResource makeConfig(const std::map<std::string, std::string>& keys) {
    ApplicationResource res;
    res.addDefault("config-file", "/nonexistent/radius-test.cf");
    res.addDefault("defaults-file", "/nonexistent/radius-test.defaults");
    for (const auto& [k, v] : keys) res.addDefault(k.c_str(), v.c_str());
    char name[] = "tests_subscriber";
    char* argv[] = {name, nullptr};
    res.loadConfig(1, argv);
    return res;
}

// The server log stream with a sink that keeps every line in memory.
class CapturedLog {
public:
    CapturedLog() { log.manage(new FLog(1, out_, 0, 1000, 0)); }
    ~CapturedLog() { log.resetLogLists(); }
    std::string text() const { return out_.str(); }
    void clear() { out_.str(""); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

    logstream log;

private:
    std::ostringstream out_;
};

// The catalogue log (the global ml) written to a private file while the object lives.
class CapturedCatalogue {
public:
    CapturedCatalogue() : dir_(radtest::makeTempDir("catalogue")) {
        ml.openLogfile((dir_ + "/catalogue.log").c_str());
    }
    ~CapturedCatalogue() {
        ml.closeLogfile();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string text() const { return radtest::readFile(dir_ + "/catalogue.log"); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    std::string dir_;
};

// What LookupUser gives back; the out values start as markers, so that a value the lookup
// leaves alone shows.
struct UserLookup {
    int rc = -9;
    RWCString user, password, attr, userId = "-1", realmId = "-1", deal;
    int status = -5, sessions = -5;
    char use = '?';
};

inline UserLookup lookupUser(RadiusStorage& rs, const char* user, const char* realm) {
    UserLookup l;
    l.user = user;
    l.rc = rs.LookupUser(l.user, realm, l.password, l.status, l.attr, l.sessions, l.userId,
                         l.realmId, l.deal, l.use);
    return l;
}

using testsupport::countOf;

}  // namespace subtest

// Reaches the storage's internal steps for the tests.
class RadiusStorageTestAccess {
public:
    static int checkErr(RadiusStorage& rs, int line, SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc) {
        return rs.SQVCheckErr(line, type, h, rc);
    }
    static int checkErr(RadiusStorage& rs, SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc) {
        return rs.SQVCheckErr(type, h, rc);
    }
    static int decrypt(RadiusStorage& rs, const RWCString& userId, RWCString& password) {
        return rs.DecryptPassword(userId, password);
    }
    static void* context() { return RadiusStorage::context; }
    // As if the table of recorded requests was last looked for a while ago.
    static void lookedForRequestTableLongAgo(RadiusStorage& rs) {
        rs.requestTableProbed -= RadiusStorage::REQUEST_TABLE_PROBE_SECONDS;
    }
};

#endif
