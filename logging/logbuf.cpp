#include "logbuf.h"

#include "Log.h"

logbuf::logbuf() {
    area_[AREA_SIZE] = '\0';
    setp(area_, area_ + AREA_SIZE);
}

logbuf::~logbuf() { resetLogLists(); }

const char* logbuf::levelWord(unsigned level) {
    switch (level) {
    case 100: return "DIG";
    case 200: return "INF";
    case 300: return "WRN";
    case 400: return "ERR";
    case 500: return "SER";
    case LOG_BROADCAST_LEVEL: return "BRD";
    default: return nullptr;
    }
}

void logbuf::manage(Log* sink) {
    if (!sink) return;
    if (unmanaged_.SetListPtr(sink)) unmanaged_.RemoveThisElement();
    managed_.InsertHeadElement(sink);
    sink->manage();
}

void logbuf::unmanage(Log* sink) {
    if (!sink) return;
    if (managed_.SetListPtr(sink)) managed_.RemoveThisElement();
    unmanaged_.InsertHeadElement(sink);
    sink->unmanage();
}

void logbuf::dropAll(List& list) {
    while (list.NumberOfElements() > 0) {
        auto* sink = static_cast<Log*>(list.RemoveHeadElement());
        // The same sink may be in a list twice (managed twice); delete it only once.
        if (sink && sink->isOwned() == 1 && !managed_.SetListPtr(sink) &&
            !unmanaged_.SetListPtr(sink))
            delete sink;
    }
}

void logbuf::resetLogLists() {
    sync();
    dropAll(managed_);
    dropAll(unmanaged_);
}

int logbuf::sync() {
    emit();
    if (hasBase_) {
        level_ = base_;
        mask_ = -1;
    }
    return 0;
}

void logbuf::emit() {
    if (pptr() == pbase()) return;
    *pptr() = '\0';
    const char* text = pbase();
    for (void* p = managed_.FirstElement() ? managed_.SetListPtr(managed_.FirstElement()) : nullptr;
         p; p = managed_.NextElement()) {
        auto* sink = static_cast<Log*>(p);
        if (sink->doPrint(level_) && (mask_ & debugFlags_) != 0) {
            *sink << text;
            sink->write();
            sink->reset();
        }
    }
    setp(area_, area_ + AREA_SIZE);
}

logbuf::int_type logbuf::overflow(int_type c) {
    // A full area is handed on; the rest of the message keeps its level.
    if (pptr() > pbase()) emit();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streambuf* logbuf::setbuf(char_type* s, std::streamsize n) {
    return std::streambuf::setbuf(s, n);
}

logbuf::int_type logbuf::underflow() { return 0; }
