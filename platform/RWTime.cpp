#include "RWTime.h"

RWCString RWTime::asString() const {
    const time_t t = static_cast<time_t>(seconds_);
    struct tm tm {};
    char buf[64];
    if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%m/%d/%y %H:%M:%S", &tm) == 0)
        return RWCString();
    return RWCString(buf);
}
