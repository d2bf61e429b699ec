/*
 * Hands each accepted log message to the system logger through a sender that can be replaced,
 * after translating the owning stream's level to a priority. The constructor stores the ident and
 * facility and enables the sink; open and manage call openlog with the stored ident, unmanage
 * resets the message buffer and closes the connection, and dump writes nothing.
 */
#include "SysLog.h"

#include <syslog.h>

#include <cstring>

#include "Ascii.h"
#include "log_util.h"
#include "logstream.h"

namespace {

// The text is data, never a format: a "%" in a message reaches the logger unchanged.
void systemSender(int priority, const char* text) { syslog(priority, "%s", text); }

// One sender is shared by every SysLog in the process; setSender swaps it for all of them at once.
SysLog::Sender sender = systemSender;

constexpr size_t IDENT_CHARS = 18;

}  // namespace

SysLog::Sender SysLog::setSender(Sender s) {
    Sender old = sender;
    // A null sender puts systemSender back, so write() always has a function to call.
    sender = s ? s : systemSender;
    return old;
}

SysLog::SysLog(const int owned, const int minLevel, const int maxLevel, const char* ident_,
               const int facility_, Translate translate_)
    : Log(owned, minLevel, maxLevel, standardPrefixHandler, standardIndentHandler, nullptr),
      facility(facility_),
      translate(translate_ ? translate_ : translateLogLevel) {
    memset(ident, 0, sizeof ident);
    // The zeroed array is 20 characters and at most 18 are copied, so ident always stays
    // terminated, even when the given name is longer.
    if (ident_) strncpy(ident, ident_, IDENT_CHARS);
    // The sink takes messages from construction on, with no separate enable call.
    enabled_ = 1;
}

SysLog::~SysLog() { close(); }

void SysLog::open() {
    // Without a name the system logger uses the program's.
    openlog(ident[0] ? ident : nullptr, LOG_PID | LOG_CONS, facility);
}

void SysLog::close() { closelog(); }

void SysLog::manage() { open(); }

void SysLog::unmanage() {
    reset();
    closelog();
}

Log& SysLog::dump(const char*, const int, const char*, const int) { return *this; }

void SysLog::write() {
    // A sink without a stream has no message level; that counts as "any other" level.
    int level = getOwner() ? static_cast<int>(getOwner()->getLevel()) : -1;
    // For example, owner level 450 gives LOG_ERR; a sink without an owner passes -1, which the
    // default translation maps to LOG_INFO.
    sender(translate(level), messageText());
}

int SysLog::translateLogLevel(int level) {
    // The ranges are half-open, so 200 is already info. Negative levels and levels of 600 or more
    // fall through to info.
    if (level >= 0 && level < 200) return LOG_DEBUG;
    if (level >= 200 && level < 300) return LOG_INFO;
    if (level >= 300 && level < 400) return LOG_WARNING;
    if (level >= 400 && level < 500) return LOG_ERR;
    if (level >= 500 && level < 600) return LOG_ALERT;
    return LOG_INFO;
}

int SysLog::facilityByName(const char* name) {
    static const struct {
        const char* name;
        int facility;
    } table[] = {
        {"kern", LOG_KERN},     {"user", LOG_USER},     {"mail", LOG_MAIL},
        {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},     {"syslog", LOG_SYSLOG},
        {"lpr", LOG_LPR},       {"news", LOG_NEWS},     {"uucp", LOG_UUCP},
        {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
        {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
        {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
    };
    // The name is compared ignoring case, and the first matching entry wins. A null or unknown
    // name gives -1.
    if (!name) return -1;
    for (const auto& e : table)
        if (ascii::equalsIgnoreCase(name, e.name)) return e.facility;
    return -1;
}
