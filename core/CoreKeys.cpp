/*
 * Lays out, as constexpr tables, the configuration keys the daemon defines apart from the store's,
 * and hands them out as spans. Each row gives a key's name, its registered default text, an
 * optional option letter, its kind and bounds, which part reads it and when, and for request-path
 * keys the settings field its value is read into. daemonKeyTables fixes the order core, store,
 * sessions, and keyInto walks that order to map a bool field of settings back to its row.
 */
#include "CoreKeys.h"

#include <cstdlib>

#include "Globals.h"
#include "StorageSettings.h"

namespace {

constexpr const char START[] = "core start-up";
constexpr const char REQUEST[] = "core request path";
constexpr const char TRACE[] = "core request path; exit calls again at each use";
constexpr const char EXITS[] = "core exit calls";

// Every exit timeout row has this one shape; unlike the request-path rows it is marked AtEachUse
// and has no fallback, no option letter and no settings field.
constexpr ConfigKey exitTimeout(const char* name) {
    return {.name = name,
            .registered = "5",
            .kind = KeyKind::Number,
            .low = 0,
            .high = 86400,
            .reader = EXITS,
            .read = KeyRead::AtEachUse};
}

// Only the rows with a settings pointer are read once per process into the snapshot; the start-up
// rows carry just a name, a default and, all but proxy-list-file, a letter. The eight timeout rows
// match the eight names in exitPoints.
constexpr ConfigKey core[] = {
    {.name = "authattr-file", .registered = "authattributes", .letter = 't', .reader = START},
    {.name = "dictionary-file", .registered = "dictionary", .letter = 'r', .reader = START},
    {.name = "clients-file", .registered = "clients", .letter = 'c', .reader = START},
    {.name = "raddb-directory", .registered = "/qtr/radiusdb", .letter = 'd', .reader = START},
    {.name = "accounting-log-file", .registered = "accounting.log", .letter = 'a', .reader = START},
    {.name = "allocate-ip-addresses",
     .registered = "no",
     .letter = 'l',
     .kind = KeyKind::YesNo,
     .fallback = "no",
     .reader = REQUEST,
     .read = KeyRead::OncePerProcess,
     .on = &settings.allocateIp},
    {.name = "ip-allocation-port",
     .registered = "23000",
     .kind = KeyKind::Number,
     .low = 0,
     .high = 65535,
     .reader = REQUEST,
     .read = KeyRead::OncePerProcess,
     .number = &settings.ipAllocationPort},
    {.name = "proxy-list-file", .registered = "proxylist", .reader = START},
    {.name = "log-proxy-accounting",
     .registered = "yes",
     .kind = KeyKind::YesNo,
     .fallback = "yes",
     .reader = REQUEST,
     .read = KeyRead::OncePerProcess,
     .on = &settings.logProxyAccounting},
    {.name = "trace-reply",
     .registered = "no",
     .letter = 'x',
     .kind = KeyKind::YesNo,
     .fallback = "no",
     .reader = TRACE,
     .read = KeyRead::OncePerProcess,
     .on = &settings.traceReply},
    exitTimeout("auth-exit-timeout"),
    exitTimeout("proxy-pre-auth-exit-timeout"),
    exitTimeout("pre-auth-exit-timeout"),
    exitTimeout("proxy-post-auth-exit-timeout"),
    exitTimeout("pre-acct-exit-timeout"),
    exitTimeout("proxy-acct-exit-timeout"),
    exitTimeout("acct-start-exit-timeout"),
    exitTimeout("acct-stop-exit-timeout"),
};

// The fallback is "no" whatever registered holds, and reader is REQUEST unless given.
constexpr ConfigKey onceYesNo(const char* name, const char* registered, bool* field,
                              const char* reader = REQUEST) {
    return {.name = name,
            .registered = registered,
            .kind = KeyKind::YesNo,
            .fallback = "no",
            .reader = reader,
            .read = KeyRead::OncePerProcess,
            .on = field};
}

// Only the first row here has a registered default; ping_program and ip-allocation-server set no
// kind and point at text fields, not bool ones.
constexpr ConfigKey sessions[] = {
    onceYesNo("create-Active-Session-with-Access", "no", &settings.createSessionWithAccess),
    // Read without registering them.
    onceYesNo("log-all-packets", nullptr, &settings.logAllPackets, TRACE),
    onceYesNo("record-sessions", nullptr, &settings.recordSessions),
    onceYesNo("record-usage-to-db", nullptr, &settings.recordUsage),
    onceYesNo("enforce_concurrent_sessions_limit", nullptr, &settings.enforceSessionLimit),
    onceYesNo("ping_concurrent_users", nullptr, &settings.pingConcurrentUsers),
    onceYesNo("log_concurrent_violations_only", nullptr, &settings.logViolationsOnly),
    {.name = "ping_program",
     .reader = REQUEST,
     .read = KeyRead::OncePerProcess,
     .text = &settings.pingProgram},
    {.name = "ip-allocation-server",
     .reader = REQUEST,
     .read = KeyRead::OncePerProcess,
     .text = &settings.ipAllocationServer},
};

}  // namespace

std::span<const ConfigKey> coreKeys() { return core; }
std::span<const ConfigKey> sessionKeys() { return sessions; }

// keyInto searches the tables in this order and returns the first row that matches.
std::array<std::span<const ConfigKey>, 3> daemonKeyTables() {
    return {coreKeys(), storeKeys(), sessionKeys()};
}

// Matches by address, so field must be the member of settings itself; a bool copied out of it
// finds no row and ends in the abort below.
const ConfigKey& keyInto(const bool& field) {
    for (std::span<const ConfigKey> table : daemonKeyTables())
        for (const ConfigKey& k : table)
            if (k.on == &field) return k;
    std::abort();  // every field of the snapshot has its row (the key-table test holds it)
}
