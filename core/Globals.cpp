#include "Globals.h"

#include <iostream>

#include "CoreMessages.h"
#include "FLog.h"
#include "IPAllocate.h"
#include "StorageSettings.h"

ApplicationResource ar;
RadiusStorage rs;
logstream acctlog;
std::vector<RWCString> vPingIPs = [] {
    std::vector<RWCString> v;
    v.reserve(64);
    return v;
}();
logstream* errlog = nullptr;
AuthAttr* authattr = nullptr;
RadiusExit* rexit = nullptr;
IPAllocate* alloc = nullptr;
CoreSettings settings;

logstream& serverLog() {
    if (errlog) return *errlog;
    static logstream* fallback = [] {
        auto* s = new logstream;
        s->manage(new FLog(1, std::cerr, 0, 1000, 0));
        return s;
    }();
    return *fallback;
}

IPAllocate* allocationClient() {
    if (!alloc) alloc = new IPAllocate(settings.ipAllocationServer.c_str(), settings.ipAllocationPort);
    return alloc;
}

bool yesNo(const char* key) { return settingOn(ar, key); }

int reportBadYesNoKeys(logstream& log) {
    int bad = 0;
    for (const YesNoKey& k : yesNoKeys) {
        const lispObject v = ar.getResource(k.key);
        if (v.isNull() || v.asInt() >= 0) continue;
        ++bad;
        const RWCString text = v.asString();
        log.level(300) << "Configuration key " << k.key << " has value \"" << text
            << "\", which is no yes/no word; using " << (k.fallback ? "yes" : "no") << std::endl;
        ml << ml.getLogMessage(msg::core::NotYesNo) << k.key
           << "/ " << text.c_str() << std::endl;
    }
    return bad;
}

bool reportUncheckableSessionLimit(logstream& log) {
    if (!yesNo("enforce_concurrent_sessions_limit")) return false;
    if (!usesUsersFile(ar)) return false;
    log.level(300) << "enforce_concurrent_sessions_limit is on, but the users file keeps no "
                      "sessions to count: logins are decided without the concurrent-session limit"
                   << std::endl;
    ml << ml.getLogMessage(msg::core::SessionLimitUnchecked) << std::endl;
    return true;
}

void loadSettings() {
    settings.traceReply = yesNo("trace-reply");
    settings.logAllPackets = yesNo("log-all-packets");
    settings.allocateIp = yesNo("allocate-ip-addresses");
    settings.recordSessions = yesNo("record-sessions");
    settings.createSessionWithAccess = yesNo("create-Active-Session-with-Access");
    settings.enforceSessionLimit = yesNo("enforce_concurrent_sessions_limit");
    settings.pingConcurrentUsers = yesNo("ping_concurrent_users");
    settings.logViolationsOnly = yesNo("log_concurrent_violations_only");
    settings.logProxyAccounting = yesNo("log-proxy-accounting");
    settings.recordUsage = yesNo("record-usage-to-db");
    settings.pingProgram = ar.getResource("ping_program").asString();
    settings.ipAllocationServer = ar.getResource("ip-allocation-server").asString();
    settings.ipAllocationPort = ar.getResource("ip-allocation-port").asInt();
}
