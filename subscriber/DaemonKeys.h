// The daemon's configuration keys, one row each: what registers them (and so what --help
// lists), the value checks and the report of keys nothing reads, the yes/no reading and the
// per-process snapshot of the request path are all made from this table.
//
// A key is read either once per serving process (the snapshot in core/Globals.h, taken when a
// child starts), once at start-up, or at each use (the subscriber store, the exit calls). A
// reload restarts the serving processes, so every reader sees a reloaded configuration from
// the next request on. The table sits on the subscriber floor, the lowest one that reads keys
// of its own; core builds registration, checks and snapshot from it.
#ifndef SUBSCRIBER_DAEMONKEYS_H
#define SUBSCRIBER_DAEMONKEYS_H

#include <string_view>

enum class KeyKind {
    Text,     // any value
    Number,   // a whole number from low to high
    YesNo,    // yes, no, true, false, on numbers; any other word reads as the default
    Word,     // one of words, case aside
    Checked,  // a check of core's own (an address, a facility, an interval)
};

enum class KeyRead {
    AtStart,         // once, when the daemon starts (files, ports, the store's connection)
    OncePerProcess,  // the request path's snapshot, taken when a serving process starts
    AtEachUse,       // where it is needed, every time
};

struct DaemonKey {
    const char* name;
    // Registered by the daemon with this default (nullptr: not registered; a yes/no key then
    // reads as fallback when unset). Keys of the server framework are registered there.
    const char* registered;
    char letter;  // the short option of a registered key, 0 for none
    KeyKind kind;
    const char* fallback;  // YesNo/Word: the value used for one the key cannot take
    long low, high;        // Number: the range
    const char* words;     // Word: the values it takes, separated by '|' ("" is one)
    bool fatal;            // a value it cannot take stops the start
    const char* note;      // said after the value used instead
    const char* reader;    // who reads it
    KeyRead read;
};

// The reader of the keys the server framework registers; the daemon only checks them.
inline constexpr const char FRAMEWORK[] = "server framework";

// clang-format off
inline constexpr DaemonKey daemonKeys[] = {
    // The server framework's keys (registered by the framework, checked here).
    // A typo never logs more than the installed level.
    {"debug-level", nullptr, 0, KeyKind::Number, "200", 0, 1000, nullptr, false, nullptr, FRAMEWORK, KeyRead::AtStart},
    {"debug-flags", nullptr, 0, KeyKind::Number, nullptr, 0, 2147483647L, nullptr, false, nullptr, FRAMEWORK, KeyRead::AtStart},
    {"daemon", nullptr, 0, KeyKind::Word, "no", 0, 0, "y|t|yes|true|n|f|no|false", false, "(one check run in this process; nothing is served)", FRAMEWORK, KeyRead::AtStart},
    {"detach", nullptr, 0, KeyKind::YesNo, "TRUE", 0, 0, nullptr, false, nullptr, FRAMEWORK, KeyRead::AtStart},
    {"kids", nullptr, 0, KeyKind::Number, nullptr, 0, 4096, nullptr, false, nullptr, FRAMEWORK, KeyRead::AtStart},
    {"spawn-delay", nullptr, 0, KeyKind::Number, nullptr, 0, 86400, nullptr, false, nullptr, FRAMEWORK, KeyRead::AtStart},
    {"error-delay", nullptr, 0, KeyKind::Number, nullptr, 0, 86400, nullptr, false, nullptr, FRAMEWORK, KeyRead::AtStart},
    {"ip-address", nullptr, 0, KeyKind::Checked, nullptr, 0, 0, nullptr, true, nullptr, FRAMEWORK, KeyRead::AtStart},
    {"port", nullptr, 0, KeyKind::Number, nullptr, 0, 65535, nullptr, true, nullptr, FRAMEWORK, KeyRead::AtStart},
    {"KOVAPort", nullptr, 0, KeyKind::Number, nullptr, 0, 65535, nullptr, false, nullptr, FRAMEWORK, KeyRead::AtStart},
    {"syslog", nullptr, 0, KeyKind::Checked, "", 0, 0, nullptr, false, "(no syslog sink)", FRAMEWORK, KeyRead::AtStart},
    {"refresh-interval", nullptr, 0, KeyKind::Checked, "0", 0, 0, nullptr, false, "(no refresh)", FRAMEWORK, KeyRead::AtStart},

    // The daemon's registered keys, in the order --help lists them.
    {"authattr-file", "authattributes", 't', KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "core start-up", KeyRead::AtStart},
    {"dictionary-file", "dictionary", 'r', KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "core start-up", KeyRead::AtStart},
    {"clients-file", "clients", 'c', KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "core start-up", KeyRead::AtStart},
    {"raddb-directory", "/qtr/radiusdb", 'd', KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "core start-up", KeyRead::AtStart},
    {"accounting-log-file", "accounting.log", 'a', KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "core start-up", KeyRead::AtStart},
    {"allocate-ip-addresses", "no", 'l', KeyKind::YesNo, "no", 0, 0, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},
    {"ip-allocation-port", "23000", 0, KeyKind::Number, nullptr, 0, 65535, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},
    {"proxy-list-file", "proxylist", 0, KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "core start-up", KeyRead::AtStart},
    {"log-proxy-accounting", "yes", 0, KeyKind::YesNo, "yes", 0, 0, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},
    {"trace-reply", "no", 'x', KeyKind::YesNo, "no", 0, 0, nullptr, false, nullptr, "core request path; exit calls again at each use", KeyRead::OncePerProcess},
    {"auth-exit-timeout", "5", 0, KeyKind::Number, nullptr, 0, 86400, nullptr, false, nullptr, "core exit calls", KeyRead::AtEachUse},
    {"proxy-pre-auth-exit-timeout", "5", 0, KeyKind::Number, nullptr, 0, 86400, nullptr, false, nullptr, "core exit calls", KeyRead::AtEachUse},
    {"pre-auth-exit-timeout", "5", 0, KeyKind::Number, nullptr, 0, 86400, nullptr, false, nullptr, "core exit calls", KeyRead::AtEachUse},
    {"proxy-post-auth-exit-timeout", "5", 0, KeyKind::Number, nullptr, 0, 86400, nullptr, false, nullptr, "core exit calls", KeyRead::AtEachUse},
    {"pre-acct-exit-timeout", "5", 0, KeyKind::Number, nullptr, 0, 86400, nullptr, false, nullptr, "core exit calls", KeyRead::AtEachUse},
    {"proxy-acct-exit-timeout", "5", 0, KeyKind::Number, nullptr, 0, 86400, nullptr, false, nullptr, "core exit calls", KeyRead::AtEachUse},
    {"acct-start-exit-timeout", "5", 0, KeyKind::Number, nullptr, 0, 86400, nullptr, false, nullptr, "core exit calls", KeyRead::AtEachUse},
    {"acct-stop-exit-timeout", "5", 0, KeyKind::Number, nullptr, 0, 86400, nullptr, false, nullptr, "core exit calls", KeyRead::AtEachUse},
    {"encrypt", "yes", 'x', KeyKind::YesNo, "yes", 0, 0, nullptr, false, nullptr, "subscriber store", KeyRead::AtEachUse},
    {"allow-ISDN-dual-session", "no", 'x', KeyKind::YesNo, "no", 0, 0, nullptr, false, nullptr, "subscriber store", KeyRead::AtEachUse},
    {"vas-username-prefix", "_ORDER", 'v', KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "subscriber store", KeyRead::AtEachUse},
    {"create-Active-Session-with-Access", "no", 0, KeyKind::YesNo, "no", 0, 0, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},

    // Keys the daemon reads without registering them.
    {"database", nullptr, 0, KeyKind::Word, "", 0, 0, "|sqv|BerkeleyDB|oracle", true, nullptr, "subscriber store", KeyRead::AtEachUse},
    {"log-all-packets", nullptr, 0, KeyKind::YesNo, "no", 0, 0, nullptr, false, nullptr, "core request path; exit calls again at each use", KeyRead::OncePerProcess},
    {"record-sessions", nullptr, 0, KeyKind::YesNo, "no", 0, 0, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},
    {"record-usage-to-db", nullptr, 0, KeyKind::YesNo, "no", 0, 0, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},
    {"enforce_concurrent_sessions_limit", nullptr, 0, KeyKind::YesNo, "no", 0, 0, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},
    {"ping_concurrent_users", nullptr, 0, KeyKind::YesNo, "no", 0, 0, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},
    {"log_concurrent_violations_only", nullptr, 0, KeyKind::YesNo, "no", 0, 0, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},
    {"db-service", nullptr, 0, KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "subscriber store", KeyRead::AtEachUse},
    {"db-username", nullptr, 0, KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "subscriber store", KeyRead::AtEachUse},
    {"db-password", nullptr, 0, KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "subscriber store", KeyRead::AtEachUse},
    {"users-db-file", nullptr, 0, KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "subscriber store", KeyRead::AtStart},
    {"default-realm", nullptr, 0, KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "subscriber store", KeyRead::AtEachUse},
    {"ping_program", nullptr, 0, KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},
    {"ip-allocation-server", nullptr, 0, KeyKind::Text, nullptr, 0, 0, nullptr, false, nullptr, "core request path", KeyRead::OncePerProcess},
};
// clang-format on

// The exit points; each has the keys <point>-exit-timeout (above), <point>-exit-dll-name and
// <point>-exit-function-name (any text, read by the exit calls at each use).
inline constexpr const char* exitPoints[] = {"pre-auth",        "proxy-pre-auth", "auth",
                                             "proxy-post-auth", "pre-acct",       "proxy-acct",
                                             "acct-start",      "acct-stop"};

// The row of a key, or null for a key the table does not hold.
const DaemonKey* daemonKey(std::string_view name);

#endif
