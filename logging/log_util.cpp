#include "log_util.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "etc.h"
#include "logstream.h"

namespace {
std::string serverName;

unsigned ownerLevel(logstream* owner) { return owner ? owner->getLevel() : 0; }
}  // namespace

void standardPrefixHandler(BoundedOStream* out, const char*, logstream* owner) {
    out->rewind();
    unsigned level = ownerLevel(owner);
    const char* word = logbuf::levelWord(level);
    *out << "[" << logclock::pid() << " " << getDateTime() << " ";
    if (word) *out << word;
    else *out << level;
    *out << "] ";
}

void standardIndentHandler(BoundedOStream* out, const char*, logstream*) {
    out->rewind();
    *out << "+   ";
}

void serverPrefixHandler(BoundedOStream* out, const char*, logstream* owner) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    out->rewind();
    time_t t = logclock::now();
    struct tm tm {};
    localtime_r(&t, &tm);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d ", months[tm.tm_mon % 12], tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    *out << stamp << serverName << " [" << logclock::pid() << "]:[" << ownerLevel(owner)
         << "] ";
}

void setServerPrefixName(const char* applicationName) {
    serverName = applicationName ? applicationName : "";
}

const char* getServerPrefixName() { return serverName.c_str(); }

const char* getDateTime() { return timeStamp(1); }

void copyString(char** dst, const char* src) {
    if (!dst || !src) return;
    size_t n = strlen(src);
    char* copy = new char[n + 1];
    memcpy(copy, src, n + 1);
    delete[] *dst;
    *dst = copy;
}

void flushAllStreams(std::ostream* log, std::ostream* messages) {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    fflush(nullptr);
    if (log) log->flush();
    if (messages) messages->flush();
}
