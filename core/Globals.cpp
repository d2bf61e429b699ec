#include "Globals.h"

#include <iostream>
#include <string_view>

#include "CoreMessages.h"
#include "DaemonKeys.h"
#include "FLog.h"
#include "IPAllocate.h"
#include "RadiusStorage.h"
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
    if (!alloc)
        alloc = new IPAllocate(settings.ipAllocationServer.c_str(), settings.ipAllocationPort);
    return alloc;
}

bool yesNo(const char* key) { return settingOn(ar, key); }

bool reportUncheckableSessionLimit(logstream& log) {
    if (!yesNo("enforce_concurrent_sessions_limit")) return false;
    if (!usesUsersFile(ar)) return false;
    log.level(300) << "enforce_concurrent_sessions_limit is on, but the users file keeps no "
                      "sessions to count: logins are decided without the concurrent-session limit"
                   << std::endl;
    ml << ml.getLogMessage(msg::core::SessionLimitUnchecked) << std::endl;
    return true;
}

namespace {
// Where each key the table reads once per process lands in the snapshot; its kind says which.
struct SnapshotField {
    const char* key;
    bool CoreSettings::*on = nullptr;
    RWCString CoreSettings::*text = nullptr;
    int CoreSettings::*number = nullptr;
};
const SnapshotField snapshotFields[] = {
    {"trace-reply", &CoreSettings::traceReply},
    {"log-all-packets", &CoreSettings::logAllPackets},
    {"allocate-ip-addresses", &CoreSettings::allocateIp},
    {"record-sessions", &CoreSettings::recordSessions},
    {"create-Active-Session-with-Access", &CoreSettings::createSessionWithAccess},
    {"enforce_concurrent_sessions_limit", &CoreSettings::enforceSessionLimit},
    {"ping_concurrent_users", &CoreSettings::pingConcurrentUsers},
    {"log_concurrent_violations_only", &CoreSettings::logViolationsOnly},
    {"log-proxy-accounting", &CoreSettings::logProxyAccounting},
    {"record-usage-to-db", &CoreSettings::recordUsage},
    {"ping_program", nullptr, &CoreSettings::pingProgram},
    {"ip-allocation-server", nullptr, &CoreSettings::ipAllocationServer},
    {"ip-allocation-port", nullptr, nullptr, &CoreSettings::ipAllocationPort},
};

const SnapshotField* snapshotField(std::string_view key) {
    for (const SnapshotField& f : snapshotFields)
        if (key == f.key) return &f;
    return nullptr;
}
}  // namespace

bool inSnapshot(const DaemonKey& key) {
    const SnapshotField* f = snapshotField(key.name);
    if (!f) return false;
    switch (key.kind) {
    case KeyKind::YesNo: return f->on != nullptr;
    case KeyKind::Text: return f->text != nullptr;
    case KeyKind::Number: return f->number != nullptr;
    default: return false;
    }
}

void loadSettings() {
    for (const DaemonKey& k : daemonKeys) {
        if (k.read != KeyRead::OncePerProcess) continue;
        const SnapshotField* f = snapshotField(k.name);
        if (!f) continue;  // every such key has its field (the key-table test holds it)
        if (f->on)
            settings.*(f->on) = yesNo(k.name);
        else if (f->text)
            settings.*(f->text) = ar.getResource(k.name).asString();
        else if (f->number)
            settings.*(f->number) = ar.getResource(k.name).asInt();
    }
}
