#include "MessageLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "LogClock.h"
#include "LogWriteLock.h"
#include "etc.h"
#include "log_util.h"

MessageLogger ml;

namespace {
// A line longer than this without a line end goes out in pieces rather than growing forever.
constexpr size_t MAX_PENDING = 65536;

// Appends at most what fits into the buffer of the given size, keeping it terminated.
void appendBounded(char* buf, size_t size, const char* text) {
    if (!text) return;
    size_t used = strnlen(buf, size - 1);
    safestrncpy(buf + used, text, static_cast<int>(size - used));
}

// A path naming the null device is the configured way of saying "none" for the catalogue and
// the log file: nothing to warn about.
bool namesNullDevice(const char* path) { return path && strstr(path, "dev/null"); }

}  // namespace

bool MessageLogger::formatConversions(const char* fmt, std::string& out) {
    if (!fmt) return false;
    out.clear();
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && strchr("-+ #0'", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        bool wide = false;
        while (*p && strchr("hlLqjzt", *p)) {
            if (*p != 'h') wide = true;
            ++p;
        }
        if (!*p) return false;
        if (strchr("diouxXc", *p)) {
            out += wide ? "lI," : "I,";
        } else if (*p == 's' && !wide) {
            out += "s,";
        } else {
            return false;
        }
    }
    return true;
}

MessageLogger::LineBuf::~LineBuf() { detach(); }

void MessageLogger::LineBuf::detach() {
    sync();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

MessageLogger::LineBuf::int_type MessageLogger::LineBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_ += traits_type::to_char_type(c);
    if (pending_.size() >= MAX_PENDING) sync();
    return c;
}

std::streamsize MessageLogger::LineBuf::xsputn(const char* s, std::streamsize n) {
    pending_.append(s, static_cast<size_t>(n));
    if (pending_.size() >= MAX_PENDING) sync();
    return n;
}

int MessageLogger::LineBuf::sync() {
    // Until a log file is open, messages are dropped.
    if (fd_ < 0 || pending_.empty()) {
        pending_.clear();
        return 0;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        size_t done = 0;
        writeAll(fd_, pending_.data(), pending_.size(), done);
        pending_.clear();
        return 0;
    }
    // Shared with the other processes' lines: whole or taken back, as the server log's.
    if (broken_) pending_.insert(pending_.begin(), '\n');
    LogWriteGuard lock(fd_, st, path_.empty() ? nullptr : path_.c_str());
    const LogWriteGuard::Result r = lock.write(pending_.data(), pending_.size());
    lock.release();
    if (r.whole)
        broken_ = false;
    else if (r.done > 0)
        broken_ = !r.takenBack && pending_[r.done - 1] != '\n';
    pending_.clear();
    return 0;
}

MessageLogger::MessageLogger() : std::ostream(nullptr) { init(&lbuf_); }

MessageLogger::MessageLogger(const char* catalogue) : MessageLogger() { openCatalog(catalogue); }

MessageLogger::MessageLogger(const char* catalogue, const char* logFile)
    : MessageLogger(catalogue) {
    openLogfile(logFile);
}

MessageLogger::~MessageLogger() {
    closeLogfile();
    closeCatalog();
}

void MessageLogger::setpname(const char* name) { safestrncpy(pname_, name, sizeof pname_); }

void MessageLogger::setpid(int pid) {
    pid_ = pid;
    setBy_ = static_cast<int>(::getpid());
}

int MessageLogger::getpid() const {
    if (pid_ == 0) return 0;
    // The pid given belongs to the process that gave it; a forked copy of the logger (the
    // supervisor after detaching, each child) is another process.
    const int self = static_cast<int>(::getpid());
    return self == setBy_ ? pid_ : self;
}

int MessageLogger::openCatalog(const char* path) {
    closeCatalog();
    // No catalogue: built-in texts, and no warning from the reader about a file that is not a
    // catalogue.
    if (namesNullDevice(path)) return 0;
    catd_ = path ? vkr_catopen(path, 0) : -1;
    if (catd_ != -1) return 0;
    std::cerr << "Cannot open NLS catalog file '" << (path ? path : "") << "'" << std::endl;
    return -1;
}

void MessageLogger::closeCatalog() {
    if (catd_ != 0 && catd_ != -1) vkr_catclose(catd_);
    catd_ = 0;
}

int MessageLogger::openLogfile(const char* path) {
    closeLogfile();
    int fd = path ? openLogFile(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666) : -1;
    if (fd >= 0) {
        lbuf_.attach(fd, path);
        clear();
        return 0;
    }
    if (!namesNullDevice(path))
        std::cerr << "Cannot open NLS log file '" << (path ? path : "") << "'" << std::endl;
    return -1;
}

void MessageLogger::closeLogfile() {
    flush();
    lbuf_.detach();
}

const char* MessageLogger::getTimeStamp() {
    time_t t = logclock::now();
    struct tm tm {};
    localtime_r(&t, &tm);
    if (strftime(text_, sizeof text_, "[%m.%d.%Y %H:%M:%S]", &tm) == 0) text_[0] = '\0';
    if (int pid = getpid(); pid != 0) {
        size_t used = strlen(text_);
        // A name too long for the rest of the buffer is cut; the stamp stays terminated.
        (void)snprintf(text_ + used, sizeof text_ - used, "[%s][%d]", pname_, pid);
    }
    return text_;
}

const char* MessageLogger::catalogueText(int set, int number, const char* defaultText) const {
    const char* text = vkr_catgets(catd_, set, number, defaultText);
    return text ? text : (defaultText ? defaultText : "");
}

const char* MessageLogger::getLogMessage(int set, int number, const char* defaultText) {
    getTimeStamp();
    appendBounded(text_, sizeof text_, catalogueText(set, number, defaultText));
    return text_;
}

const char* MessageLogger::getLogMessage(int set, int number, const char* tag,
                                         const char* defaultText) {
    getTimeStamp();
    appendBounded(text_, sizeof text_, "[");
    appendBounded(text_, sizeof text_, tag);
    appendBounded(text_, sizeof text_, "]");
    appendBounded(text_, sizeof text_, catalogueText(set, number, defaultText));
    return text_;
}

void MessageLogger::writeLine(const char* stamp, const char* text) {
    *this << stamp << text << std::endl;
}

void MessageLogger::message(int set, int number, const char* defaultText) {
    // Stamp and text are copied before the stamp buffer could be reused.
    std::string stamp = getTimeStamp();
    writeLine(stamp.c_str(), catalogueText(set, number, defaultText));
}

void MessageLogger::message(const char* text) { writeLine(getTimeStamp(), text ? text : ""); }

const char* MessageLogger::getMessage(int set, int number, const char* defaultText) {
    return catalogueText(set, number, defaultText);
}

const char* MessageLogger::format(int set, int number, const char* defaultFormat, const char* kinds,
                                  ...) {
    std::string wanted;
    if (!defaultFormat || !formatConversions(defaultFormat, wanted) || wanted != kinds) {
        // The code's own format does not fit its arguments: show it unformatted.
        safestrncpy(format_, defaultFormat, sizeof format_);
        return format_;
    }
    const char* fmt = catalogueText(set, number, defaultFormat);
    std::string found;
    if (fmt != defaultFormat && (!formatConversions(fmt, found) || found != wanted))
        fmt = defaultFormat;
    va_list ap;
    va_start(ap, kinds);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(format_, sizeof format_, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    if (n < 0) format_[0] = '\0';
    return format_;
}
