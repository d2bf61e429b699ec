// A point in time with one-second resolution.
#ifndef PLATFORM_RWTIME_H
#define PLATFORM_RWTIME_H

#include <cstdint>
#include <ctime>

#include "RWCString.h"

class RWTime {
public:
    RWTime() : seconds_(static_cast<int64_t>(::time(nullptr))) {}  // now
    explicit RWTime(int64_t secondsSinceEpoch) : seconds_(secondsSinceEpoch) {}
    int64_t seconds() const { return seconds_; }
    bool isZero() const { return seconds_ == 0; }
    // The default text form: local "mm/dd/yy hh:mm:ss".
    RWCString asString() const;
    bool operator==(const RWTime& o) const { return seconds_ == o.seconds_; }

private:
    int64_t seconds_;
};

#endif
