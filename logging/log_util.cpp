#include "log_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "FLog.h"
#include "LogClock.h"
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
    if (word)
        *out << word;
    else
        *out << level;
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
    (void)snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d ", months[tm.tm_mon % 12],
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);  // at most 16 characters
    *out << stamp << serverName << " [" << logclock::pid() << "]:[" << ownerLevel(owner) << "] ";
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
    delete[] * dst;
    *dst = copy;
}

void flushAllStreams(std::ostream* log, std::ostream* messages) {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    // Only the standard streams use stdio here; one that cannot be written has no one to tell.
    (void)fflush(nullptr);
    if (log) log->flush();
    if (messages) messages->flush();
}

bool writeWholeLine(logstream& log, const std::string& line) {
    // A line longer than a sink's buffer is cut there for every sink alike, and says so.
    const size_t room = Log::MAXBUF - 2;
    if (line.size() <= room) return writeWholeLines(log, line);
    const std::string note = " ...[cut, " + std::to_string(line.size()) + " characters]";
    return writeWholeLines(log, line.substr(0, room - note.size()) + note);
}

bool writeWholeLines(logstream& log, const std::string& lines) {
    // Whatever an earlier writer left unfinished goes out first, on its own.
    log.flush();
    const std::string message = lines + '\n';
    logbuf* buffer = log.rdbuf();
    if ((buffer->getMask() & buffer->getFlags()) == 0) return true;
    bool whole = true;
    const List& sinks = buffer->managedList();
    for (unsigned i = 0; i < sinks.NumberOfElements(); ++i) {
        auto* sink = static_cast<Log*>(sinks.NthElement(i));
        if (!sink) continue;
        auto* file = dynamic_cast<FLog*>(sink);
        // A file sink is only ever disabled by a failure (its file could not be opened or
        // given its owner): a line it skips is a line lost.
        if (file && sink->isEnabled() != 1) {
            whole = false;
            continue;
        }
        if (!sink->doPrint(buffer->getLevel())) continue;
        if (file) {
            file->writeText(message);
            whole = whole && file->lastWriteWhole();
            continue;
        }
        // Any other sink takes them one message a line, each within its buffer.
        for (size_t at = 0; at < message.size();) {
            const size_t end = message.find('\n', at);
            *sink << message.substr(at, end - at + 1).c_str();
            sink->write();
            sink->reset();
            at = end + 1;
        }
    }
    return whole;
}

int openLogFile(const char* path, int flags, unsigned mode) {
    const int fd = ::open(path, flags | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    const int now = ::fcntl(fd, F_GETFL);
    if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    return fd;
}

bool writeAll(int fd, const char* data, size_t size, size_t& done) {
    done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
