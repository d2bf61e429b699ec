/*
 * Defines the process-wide objects and the helpers that reach them lazily: a standard-error log
 * until errlog is set, and an IP-allocation client built from settings on first call.
 */
#include "Globals.h"

#include <iostream>

#include "CoreKeys.h"
#include "CoreMessages.h"
#include "FLog.h"
#include "IPAllocate.h"
#include "RadiusStorage.h"
#include "Report.h"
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
    // Made on the first call that finds no errlog, and reused by every later one.
    static logstream* fallback = [] {
        auto* s = new logstream;
        s->manage(new FLog(1, std::cerr, 0, 1000, 0));
        return s;
    }();
    return *fallback;
}

IPAllocate* allocationClient() {
    // The server and port are read from settings only at this first call.
    if (!alloc)
        alloc = new IPAllocate(settings.ipAllocationServer.c_str(), settings.ipAllocationPort);
    return alloc;
}

// Logs nothing and returns false unless the limit is switched on and the users file is the store.
bool reportUncheckableSessionLimit(logstream& log) {
    if (!keyOn(ar, keyInto(settings.enforceSessionLimit))) return false;
    if (!usesUsersFile(ar)) return false;
    logReport(log, 300, msg::core::SessionLimitUnchecked,
              "enforce_concurrent_sessions_limit is on, but the users file keeps no sessions to "
              "count: logins are decided without the concurrent-session limit",
              "");
    return true;
}

void loadSettings() {
    for (std::span<const ConfigKey> table : daemonKeyTables()) loadKeys(ar, table);
}
