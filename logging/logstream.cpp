#include "logstream.h"

#include "Log.h"

int logstream::init_ = 0;
int logstream::logstream_index = 0;

logstream::logstream() : std::ostream(&lbuf_) {
    if (!init_) {
        init_ = 1;
        logstream_index = std::ios_base::xalloc();
        pword(logstream_index) = this;
    }
    lbuf_.setMask(-1);
    lbuf_.setLevel(0);
}

// The sinks are dropped while the whole stream still exists: their handlers read the level
// through it.
logstream::~logstream() { lbuf_.resetLogLists(); }

logstream& logstream::level(unsigned lvl) {
    lbuf_.setLevel(lvl);
    lbuf_.setMask(-1);
    return *this;
}

void logstream::manage(Log* sink) {
    if (!sink) return;
    lbuf_.manage(sink);
    sink->setOwner(this);
}
