/*
 * Declares the server framework's configuration keys as a constant table of rows, and parses
 * refresh intervals. serverKeys hands out the rows in declaration order. The three predicates are
 * the accepts test of the Checked rows: ip-address, refresh-interval and syslog. isInterval and
 * the refresh-interval timer both use readRefreshInterval, so whatever the check accepts is what
 * the timer later reads.
 */
#include "ServerKeys.h"

#include <algorithm>

#include "Ascii.h"
#include "InetText.h"
#include "SysLog.h"

namespace {

// The reader of every row in the table.
constexpr const char FRAMEWORK[] = "server framework";

// Accepts empty text, the literal INADDR_ANY, or anything ipv4FromText parses; the parsed address
// itself is discarded.
bool isAddress(const lispObject& v) {
    const RWCString t = v.asString();
    uint32_t address = 0;
    return t.empty() || t == "INADDR_ANY" || inet::ipv4FromText(t.c_str(), address);
}

// Empty text passes, so leaving syslog unset is never a finding; otherwise the name must map to a
// facility number of 0 or more.
bool isFacility(const lispObject& v) {
    const RWCString t = v.asString();
    return t.empty() || SysLog::facilityByName(t.c_str()) >= 0;
}

// Accepts exactly the texts that readRefreshInterval marks well formed, for example "", "0" and
// "1h30m", but not "90".
bool isInterval(const lispObject& v) {
    return readRefreshInterval(v.asString().c_str()).wellFormed;
}

// A typo in debug-level never logs more than the installed level.
constexpr ConfigKey rows[] = {
    {.name = "debug-level",
     .registered = "1",
     .letter = 'l',
     .kind = KeyKind::Number,
     .fallback = "200",
     .low = 0,
     .high = 1000,
     .reader = FRAMEWORK},
    {.name = "debug-flags",
     .registered = "255",
     .letter = 'f',
     .kind = KeyKind::Number,
     .low = 0,
     .high = 2147483647L,
     .reader = FRAMEWORK},
    {.name = "log-file", .registered = "/dev/null", .letter = 'o', .reader = FRAMEWORK},
    {.name = "nls-log-file", .registered = "/dev/null", .letter = 'o', .reader = FRAMEWORK},
    {.name = "nls-catalog-file", .registered = "/dev/null", .letter = 'o', .reader = FRAMEWORK},
    {.name = "daemon",
     .registered = "YES",
     .letter = 'd',
     .kind = KeyKind::Word,
     .fallback = "no",
     .words = "y|t|yes|true|n|f|no|false",
     .note = "(one check run in this process; nothing is served)",
     .reader = FRAMEWORK},
    {.name = "detach",
     .registered = "TRUE",
     .letter = 'b',
     .toggle = true,
     .kind = KeyKind::YesNo,
     .fallback = "TRUE",
     .reader = FRAMEWORK},
    {.name = "kids",
     .registered = "5",
     .letter = 'k',
     .kind = KeyKind::Number,
     .low = 0,
     .high = 4096,
     .reader = FRAMEWORK},
    {.name = "spawn-delay",
     .registered = "2",
     .letter = 's',
     .kind = KeyKind::Number,
     .low = 0,
     .high = 86400,
     .reader = FRAMEWORK},
    {.name = "error-delay",
     .registered = "30",
     .letter = 'e',
     .kind = KeyKind::Number,
     .low = 0,
     .high = 86400,
     .reader = FRAMEWORK},
    {.name = "ip-address",
     .registered = "INADDR_ANY",
     .letter = 'i',
     .kind = KeyKind::Checked,
     .accepts = isAddress,
     .takes = "INADDR_ANY or an IPv4 address",
     .fatal = true,
     .reader = FRAMEWORK},
    // Registered by UDPServerMgr, with the port it is made for.
    {.name = "port",
     .letter = 'p',
     .kind = KeyKind::Number,
     .low = 0,
     .high = 65535,
     .fatal = true,
     .reader = FRAMEWORK},
    {.name = "KOVAHost", .registered = "", .letter = '1', .reader = FRAMEWORK},
    {.name = "KOVAPort",
     .registered = "8517",
     .letter = '2',
     .kind = KeyKind::Number,
     .low = 0,
     .high = 65535,
     .reader = FRAMEWORK},
    {.name = "pid-path", .registered = "/tmp", .letter = '3', .reader = FRAMEWORK},
    {.name = "refresh-interval",
     .registered = "0",
     .letter = '5',
     .kind = KeyKind::Checked,
     .fallback = "0",
     .accepts = isInterval,
     .takes = "an interval such as 90m or 1h30m",
     .note = "(no refresh)",
     .reader = FRAMEWORK},
    {.name = "syslog",
     .registered = "",
     .letter = '6',
     .kind = KeyKind::Checked,
     .fallback = "",
     .accepts = isFacility,
     .takes = "a syslog facility (daemon, local0 ... local7)",
     .note = "(no syslog sink)",
     .reader = FRAMEWORK},
    {.name = "access-exempt", .registered = "", .letter = '7', .reader = FRAMEWORK},
    {.name = "access-allow", .registered = "*", .letter = '8', .reader = FRAMEWORK},
    {.name = "access-deny", .registered = "", .letter = '9', .reader = FRAMEWORK},
    {.name = "dump-defaults",
     .registered = "FALSE",
     .letter = 'D',
     .toggle = true,
     .reader = FRAMEWORK},
    {.name = "dump-resources",
     .registered = "FALSE",
     .letter = 'R',
     .toggle = true,
     .reader = FRAMEWORK},
    {.name = "snmp-api", .registered = "NO", .toggle = true, .reader = FRAMEWORK},
    {.name = "instance", .registered = "", .letter = 'I', .reader = FRAMEWORK},
};

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const ConfigKey> serverKeys() { return rows; }

// Example "1h30m": the 1 is taken, h adds 1×3600, then 30 is read and m adds 30×60, giving 5400
// seconds. The text is well formed.
RefreshInterval readRefreshInterval(std::string_view text) {
    // Both the running number and the total are clamped here, so no product or sum can grow past
    // it.
    constexpr long long cap = 0x7fffffff;
    RefreshInterval r;
    r.wellFormed = true;
    long long total = 0;
    long long number = 0;
    bool digits = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // From index 39 on, characters change neither number nor total, but they are still checked
        // for form.
        const bool counted = i < 39;
        if (c >= '0' && c <= '9') {
            digits = true;
            if (counted) number = std::min(number * 10 + (c - '0'), cap);
            continue;
        }
        long long unit = 0;
        switch (ascii::toLower(c)) {
        case 'w': unit = 7LL * 24 * 3600; break;
        case 'd': unit = 86400; break;
        case 'h': unit = 3600; break;
        case 'm': unit = 60; break;
        case 's': unit = 1; break;
        default: break;
        }
        // A letter that is not a unit, or a unit with no digits before it, makes the text ill
        // formed. Its pending number is then multiplied by zero and dropped: "5x" adds nothing.
        if (unit == 0 || !digits) r.wellFormed = false;
        digits = false;
        if (!counted) continue;
        total = std::min(total + number * unit, cap);
        number = 0;
    }
    // Trailing digits without a unit are never added and make the text ill formed, except the
    // exact text "0". So "90" yields 0 seconds and "00" is refused.
    if (digits && text != "0") r.wellFormed = false;
    r.seconds = static_cast<long>(total);
    return r;
}
