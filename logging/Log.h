// The base of every log sink. A sink accepts a message by level range (or as a broadcast),
// collects its text in a bounded message stream and decorates each line with the texts of
// three handlers (prefix, indent, delimiter). Concrete sinks supply open/close/manage/
// unmanage/dump/write.
#ifndef LOGGING_LOG_H
#define LOGGING_LOG_H

#include <cstddef>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>

class logstream;

// An output stream over a fixed char array. It holds at most size - 1 characters; what
// does not fit is dropped and the stream goes bad until rewind(). str() is always terminated.
class BoundedOStream : public std::ostream {
public:
    BoundedOStream(char* area, size_t size);
    BoundedOStream(const BoundedOStream&) = delete;
    BoundedOStream& operator=(const BoundedOStream&) = delete;

    void rewind();  // empty the text and clear the stream's state
    const char* str() const;
    size_t length() const { return buf_.length(); }
    size_t capacity() const { return buf_.capacity(); }

private:
    class Buf : public std::streambuf {
    public:
        Buf(char* area, size_t size);
        void rewind() { setp(area_, area_ + cap_); }
        size_t length() const { return static_cast<size_t>(pptr() - pbase()); }
        size_t capacity() const { return cap_; }
        const char* str() const;

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        char* area_;
        size_t cap_;
    };
    Buf buf_;
};

// A decoration handler: rewrites out from its start with the decoration text. handlerString
// is the text stored with the handler; owner (may be null) gives the current message level.
using LogHandler = void (*)(BoundedOStream* out, const char* handlerString, logstream* owner);

class Log {
public:
    static constexpr size_t MAXBUF = 20480;
    static constexpr size_t DELBUF = 1024;
    static constexpr size_t INDBUF = 512;
    static constexpr size_t PFXBUF = 512;

    Log(const int owned, const int minLevel, const int maxLevel, LogHandler prefixHandler,
        LogHandler indentHandler, LogHandler delimHandler);
    // A copy takes the range, flags and handlers, with empty streams of its own and no owner.
    Log(const Log& other);
    Log& operator=(const Log& other);
    virtual ~Log();

    virtual Log& operator<<(const char* text);
    virtual Log& operator<<(const unsigned char* text);
    virtual Log& operator<<(const signed char* text);
    virtual Log& operator<<(Log& (*manip)(Log&));
    virtual Log& operator<<(std::ios_base& (*manip)(std::ios_base&));
    virtual Log& operator<<(std::ostream& (*manip)(std::ostream&));
    virtual Log& operator<<(std::stringstream& text);

    virtual BoundedOStream* getDelimStream() { return del.get(); }
    virtual BoundedOStream* getIndentStream() { return ind.get(); }
    virtual BoundedOStream* getPrefixStream() { return pfx.get(); }

    virtual int doPrint(const unsigned level);

    virtual void open() = 0;
    virtual void close() = 0;
    virtual void manage() = 0;
    // Rewinds the message stream and leaves hex-dump mode.
    virtual void reset();
    virtual void unmanage() = 0;
    virtual Log& dump(const char* data, const int length, const char* label, const int width) = 0;
    virtual void write() = 0;

    // Each returns the handler it replaced; the string is copied bounded by its field.
    LogHandler setPrefixHandler(LogHandler handler, const char* handlerString);
    LogHandler setIndentHandler(LogHandler handler, const char* handlerString);
    LogHandler setDelimHandler(LogHandler handler, const char* handlerString);
    int setIgnoreBroadcast(const int ignore);

    void setOwner(logstream* owner) { owner_ = owner; }
    logstream* getOwner() const { return owner_; }
    int isOwned() const { return owned_; }
    int isEnabled() const { return enabled_; }
    void setEnabled(int enabled) { enabled_ = enabled; }
    unsigned getMinLevel() const { return minLevel_; }
    unsigned getMaxLevel() const { return maxLevel_; }
    // The collected message text, terminated, and its length.
    const char* messageText() const { return buffer->str(); }
    size_t messageLength() const { return buffer->length(); }

protected:
    void copyLog(const Log& other);
    // Runs the handlers that are set, each over its own stream.
    void runHandlers();

    int ignoreBroadcast_ = 0;
    unsigned minLevel_;
    unsigned maxLevel_;
    logstream* owner_ = nullptr;
    int enabled_ = 1;
    int hexDumpMode_ = 0;
    int owned_;

    char bufferbuf[MAXBUF] = {};
    char delbuf[DELBUF] = {};
    char delString[DELBUF] = {};
    char indbuf[INDBUF] = {};
    char indString[INDBUF] = {};
    char pfxbuf[PFXBUF] = {};
    char pfxString[PFXBUF] = {};
    LogHandler delimHandler_;
    LogHandler indentHandler_;
    LogHandler prefixHandler_;

    std::unique_ptr<BoundedOStream> buffer;
    std::unique_ptr<BoundedOStream> del;
    std::unique_ptr<BoundedOStream> ind;
    std::unique_ptr<BoundedOStream> pfx;
};

#endif
