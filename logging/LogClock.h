// The clock of the log decorations: the time and process id they print, and the time stamp
// texts made from that time. timeStamp returns a static buffer that the next call overwrites.
#ifndef LOGGING_LOGCLOCK_H
#define LOGGING_LOGCLOCK_H

#include <sys/types.h>

#include <ctime>

// The time and process id every log decoration prints. Tests install fixed ones; a null
// function restores the real one (time(), getpid()). Each setter returns the previous function.
namespace logclock {
using NowFn = time_t (*)();
using PidFn = pid_t (*)();
NowFn setNow(NowFn fn);
PidFn setPid(PidFn fn);
time_t now();
pid_t pid();
}  // namespace logclock

// The present local time: 1 "mm/dd/yyyy hh:mm:ss", 2 "hhmmss", 3 "yyyymmdd",
// 4 "yyyymmddhhmmss". Any other form gives the previous text unchanged.
const char* timeStamp(int form);

#endif
