// The catalogue message logger: an output stream on the catalogue log file that stamps each
// message with the time, the process name and the pid, and fetches numbered message texts
// from a message catalogue (the default text when the catalogue or the message is missing).
// A fault said on a log stream too is written with both lines by one call (Report.h):
//     logReport(serverLog(), 400, msg::server::CannotBind, "Cannot bind port {}: {}", "{}",
//               port, std::strerror(e));
// A message with no free-text twin is written on its own:
//     ml << ml.getLogMessage(msg::core::ServerInitializing) << std::endl;
// Each line reaches the file in one write(2) on an O_APPEND descriptor, under the log-write
// lock (LogWriteLock.h): whole, or taken back.
#ifndef LOGGING_MESSAGELOGGER_H
#define LOGGING_MESSAGELOGGER_H

#include <concepts>
#include <ostream>
#include <streambuf>
#include <string>
#include <type_traits>

#include "CatalogueMessage.h"
#include "vkr_cat.h"

template <class T>
concept MessageArg = std::same_as < std::decay_t<T>,
char* > || std::same_as<std::decay_t<T>, const char*> || std::same_as<std::decay_t<T>, int> ||
    std::same_as<std::decay_t<T>, long>;

class MessageLogger : public std::ostream {
public:
    static constexpr size_t TEXT_SIZE = 300;
    static constexpr size_t FORMAT_SIZE = 200;
    static constexpr size_t NAME_SIZE = 50;

    MessageLogger();
    explicit MessageLogger(const char* catalogue);
    MessageLogger(const char* catalogue, const char* logFile);
    ~MessageLogger() override;
    MessageLogger(const MessageLogger&) = delete;
    MessageLogger& operator=(const MessageLogger&) = delete;

    // Name (at most 49 characters) and pid shown in the stamp; pid 0 shows neither. A process
    // forked after setpid shows its own pid: every line names the process that wrote it.
    void setpname(const char* name);
    const char* getpname() const { return pname_; }
    void setpid(int pid);
    int getpid() const;

    // 0 on success, -1 on failure (reported on standard error unless the path names
    // dev/null). Opening again closes the previous catalogue or file first.
    int openCatalog(const char* path);
    void closeCatalog();
    int openLogfile(const char* path);
    void closeLogfile();
    bool isLogfileOpen() const { return lbuf_.fd() >= 0; }
    vkr_catd getCatalog() const { return catd_; }

    // "[mm.dd.yyyy hh:mm:ss]" and, with a pid, "[name][pid]", in the text buffer.
    const char* getTimeStamp();
    void setTimeStamp() { getTimeStamp(); }
    // The stamp and the catalogue (or default) text, in the text buffer the next call reuses.
    const char* getLogMessage(int set, int number, const char* defaultText);
    // The stamp, "[tag]" and the text.
    const char* getLogMessage(int set, int number, const char* tag, const char* defaultText);
    const char* getLogMessage(const CatalogueMessage& m) {
        return getLogMessage(m.set, m.number, m.text);
    }
    const char* getLogMessage(const CatalogueMessage& m, const char* tag) {
        return getLogMessage(m.set, m.number, tag, m.text);
    }

    // Writes stamp, text and a line end.
    void message(int set, int number, const char* defaultText);
    void message(const CatalogueMessage& m) { message(m.set, m.number, m.text); }
    void message(const char* text);
    // The catalogue text is used as the format only when its conversions match the default's.
    template <MessageArg... A>
    requires(sizeof...(A) >= 1 && sizeof...(A) <= 2) void message(int set, int number,
                                                                  const char* defaultFormat,
                                                                  A... args) {
        const char* text = getMessage(set, number, defaultFormat, args...);
        writeLine(getTimeStamp(), text);
    }
    template <MessageArg... A>
    requires(sizeof...(A) >= 1 && sizeof...(A) <= 2) const
        char* getMessage(int set, int number, const char* defaultFormat, A... args) {
        std::string kinds;
        ((kinds += argKind(args), kinds += ','), ...);
        return format(set, number, defaultFormat, kinds.c_str(), args...);
    }
    // The plain catalogue (or default) text.
    const char* getMessage(int set, int number, const char* defaultText);
    const char* getMessage(const CatalogueMessage& m) {
        return getMessage(m.set, m.number, m.text);
    }

    // The conversions of a printf format as "kind," items ("I," int, "lI," long, "s," text);
    // false when it holds one the logger does not format (%n, '*', floating point, ...).
    static bool formatConversions(const char* fmt, std::string& kinds);

private:
    // Collects a line and writes it whole when the stream is flushed (endl).
    class LineBuf : public std::streambuf {
    public:
        ~LineBuf() override;
        int fd() const { return fd_; }
        void attach(int fd, const char* path) {
            fd_ = fd;
            path_ = path ? path : "";
            broken_ = false;
        }
        void detach();

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        std::string pending_;
        int fd_ = -1;
        std::string path_;     // the file's name, to read back what a cut write left
        bool broken_ = false;  // a cut write could not be taken back: the file ends mid-line
    };

    static const char* argKind(int) { return "I"; }
    static const char* argKind(long) { return "lI"; }
    static const char* argKind(const char*) { return "s"; }
    // kinds: the conversions the arguments need, each followed by a comma.
    const char* format(int set, int number, const char* defaultFormat, const char* kinds, ...);
    void writeLine(const char* stamp, const char* text);
    const char* catalogueText(int set, int number, const char* defaultText) const;

    LineBuf lbuf_;
    vkr_catd catd_ = 0;
    char text_[TEXT_SIZE] = {};
    char format_[FORMAT_SIZE] = {};
    char pname_[NAME_SIZE] = {};
    int pid_ = 0;
    int setBy_ = 0;  // the process that called setpid
};

extern MessageLogger ml;

#endif
