// The log sink that hands each accepted message to the system logger. The system logger adds
// time, ident and pid itself, so no line prefix is written.
#ifndef LOGGING_SYSLOG_H
#define LOGGING_SYSLOG_H

#include <cstdint>

#include "Log.h"

class SysLog : public Log {
public:
    using Translate = int (*)(int level);
    // What write() hands each message to: a priority and the text. Tests install their own;
    // a null function restores the system logger. Gives the previous function.
    using Sender = void (*)(int priority, const char* text);

    // ident: its first 18 characters are kept (the system logger uses the sink's copy).
    // A null translate means translateLogLevel.
    SysLog(const int owned, const int minLevel, const int maxLevel, const char* ident,
           const int facility, Translate translate);
    SysLog(const SysLog&) = delete;
    SysLog& operator=(const SysLog&) = delete;
    ~SysLog() override;

    void open() override;
    void close() override;
    void manage() override;
    void unmanage() override;
    Log& dump(const char* data, const int length, const char* label, const int width) override;
    void write() override;

    // Log level to system logger priority: below 200 debug, 200s info, 300s warning,
    // 400s error, 500s alert, anything else info.
    static int translateLogLevel(int level);
    // The facility a "syslog" setting names (kern, user, mail, daemon, auth, syslog, lpr,
    // news, uucp, local0 to local7, in any case); -1 for any other text, empty or null.
    static int facilityByName(const char* name);
    static Sender setSender(Sender sender);

    int getFacility() const { return facility; }
    const char* getIdent() const { return ident; }

private:
    int32_t facility;
    char ident[20];
    Translate translate;
};

#endif
