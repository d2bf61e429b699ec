#include "Log.h"

#include <cstring>

#include "etc.h"

BoundedOStream::Buf::Buf(char* area, size_t size) : area_(area), cap_(size ? size - 1 : 0) {
    if (size) area_[0] = '\0';
    rewind();
}

const char* BoundedOStream::Buf::str() const {
    // The byte after the last character always exists: the area is one longer than cap_.
    *pptr() = '\0';
    return area_;
}

BoundedOStream::Buf::int_type BoundedOStream::Buf::overflow(int_type) { return traits_type::eof(); }

std::streamsize BoundedOStream::Buf::xsputn(const char* s, std::streamsize n) {
    std::streamsize room = epptr() - pptr();
    std::streamsize take = n < room ? n : room;
    if (take > 0) {
        memcpy(pptr(), s, static_cast<size_t>(take));
        pbump(static_cast<int>(take));
    }
    return take;
}

BoundedOStream::BoundedOStream(char* area, size_t size) : std::ostream(nullptr), buf_(area, size) {
    init(&buf_);
}

void BoundedOStream::rewind() {
    buf_.rewind();
    clear();
}

const char* BoundedOStream::str() const { return buf_.str(); }

Log::Log(const int owned, const int minLevel, const int maxLevel, LogHandler prefixHandler,
         LogHandler indentHandler, LogHandler delimHandler)
    : minLevel_(static_cast<unsigned>(minLevel)),
      maxLevel_(static_cast<unsigned>(maxLevel)),
      owned_(owned),
      delimHandler_(delimHandler),
      indentHandler_(indentHandler),
      prefixHandler_(prefixHandler),
      buffer(std::make_unique<BoundedOStream>(bufferbuf, MAXBUF)),
      del(std::make_unique<BoundedOStream>(delbuf, DELBUF)),
      ind(std::make_unique<BoundedOStream>(indbuf, INDBUF)),
      pfx(std::make_unique<BoundedOStream>(pfxbuf, PFXBUF)) {}

Log::Log(const Log& other)
    : minLevel_(other.minLevel_),
      maxLevel_(other.maxLevel_),
      owned_(other.owned_),
      delimHandler_(other.delimHandler_),
      indentHandler_(other.indentHandler_),
      prefixHandler_(other.prefixHandler_),
      buffer(std::make_unique<BoundedOStream>(bufferbuf, MAXBUF)),
      del(std::make_unique<BoundedOStream>(delbuf, DELBUF)),
      ind(std::make_unique<BoundedOStream>(indbuf, INDBUF)),
      pfx(std::make_unique<BoundedOStream>(pfxbuf, PFXBUF)) {
    copyLog(other);
}

Log& Log::operator=(const Log& other) {
    if (this != &other) {
        copyLog(other);
        buffer->rewind();
        del->rewind();
        ind->rewind();
        pfx->rewind();
    }
    return *this;
}

void Log::copyLog(const Log& other) {
    minLevel_ = other.minLevel_;
    maxLevel_ = other.maxLevel_;
    enabled_ = other.enabled_;
    ignoreBroadcast_ = other.ignoreBroadcast_;
    hexDumpMode_ = 0;
    delimHandler_ = other.delimHandler_;
    indentHandler_ = other.indentHandler_;
    prefixHandler_ = other.prefixHandler_;
    memcpy(delString, other.delString, sizeof delString);
    memcpy(indString, other.indString, sizeof indString);
    memcpy(pfxString, other.pfxString, sizeof pfxString);
}

Log::~Log() = default;

Log& Log::operator<<(const char* text) {
    if (!text) return *this;
    if (hexDumpMode_)
        hexDump(*buffer, text, static_cast<int>(strlen(text)), nullptr, 16);
    else
        *buffer << text;
    return *this;
}

Log& Log::operator<<(const unsigned char* text) {
    return *this << reinterpret_cast<const char*>(text);
}

Log& Log::operator<<(const signed char* text) {
    return *this << reinterpret_cast<const char*>(text);
}

Log& Log::operator<<(Log& (*manip)(Log&)) { return manip(*this); }

Log& Log::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    *buffer << manip;
    return *this;
}

Log& Log::operator<<(std::ostream& (*manip)(std::ostream&)) {
    *buffer << manip;
    return *this;
}

Log& Log::operator<<(std::stringstream& text) { return *this << text.str().c_str(); }

int Log::doPrint(const unsigned level) {
    if (enabled_ != 1) return 0;
    if (minLevel_ <= level && level <= maxLevel_) return 1;
    return (level == 0xFFFFFFFFu && ignoreBroadcast_ == 0) ? 1 : 0;
}

void Log::reset() {
    buffer->rewind();
    hexDumpMode_ = 0;
}

LogHandler Log::setPrefixHandler(LogHandler handler, const char* handlerString) {
    LogHandler old = prefixHandler_;
    prefixHandler_ = handler;
    safestrncpy(pfxString, handlerString, sizeof pfxString);
    return old;
}

LogHandler Log::setIndentHandler(LogHandler handler, const char* handlerString) {
    LogHandler old = indentHandler_;
    indentHandler_ = handler;
    safestrncpy(indString, handlerString, sizeof indString);
    return old;
}

LogHandler Log::setDelimHandler(LogHandler handler, const char* handlerString) {
    LogHandler old = delimHandler_;
    delimHandler_ = handler;
    safestrncpy(delString, handlerString, sizeof delString);
    return old;
}

int Log::setIgnoreBroadcast(const int ignore) {
    int old = ignoreBroadcast_;
    ignoreBroadcast_ = ignore;
    return old;
}

// A decoration without a handler is empty, also after its handler was taken away.
void Log::runHandlers() {
    if (prefixHandler_)
        prefixHandler_(pfx.get(), pfxString, owner_);
    else
        pfx->rewind();
    if (indentHandler_)
        indentHandler_(ind.get(), indString, owner_);
    else
        ind->rewind();
    if (delimHandler_)
        delimHandler_(del.get(), delString, owner_);
    else
        del->rewind();
}
