#include "LogClock.h"

#include <unistd.h>

#include <cstdio>

namespace logclock {
namespace {
time_t realNow() { return ::time(nullptr); }
pid_t realPid() { return ::getpid(); }
NowFn nowFn = realNow;
PidFn pidFn = realPid;
}  // namespace

NowFn setNow(NowFn fn) {
    NowFn old = nowFn;
    nowFn = fn ? fn : realNow;
    return old;
}
PidFn setPid(PidFn fn) {
    PidFn old = pidFn;
    pidFn = fn ? fn : realPid;
    return old;
}
time_t now() { return nowFn(); }
pid_t pid() { return pidFn(); }
}  // namespace logclock

// Every form fits the buffer, so no snprintf here can cut.
const char* timeStamp(int form) {
    static char text[80];
    if (form < 1 || form > 4) return text;
    time_t t = logclock::now();
    struct tm tm {};
    localtime_r(&t, &tm);
    int y = tm.tm_year + 1900, mo = tm.tm_mon + 1;
    switch (form) {
    case 1:
        (void)snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", mo, tm.tm_mday, y,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
        break;
    case 2:
        (void)snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        break;
    case 3: (void)snprintf(text, sizeof text, "%04d%02d%02d", y, mo, tm.tm_mday); break;
    default:
        (void)snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", y, mo, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
        break;
    }
    return text;
}
