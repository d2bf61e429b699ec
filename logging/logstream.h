// The log stream: an output stream over a logbuf. A message is written as
//     log.level(400) << "text" << std::endl;
// Text written without level() keeps the previous message's level and mask.
#ifndef LOGGING_LOGSTREAM_H
#define LOGGING_LOGSTREAM_H

#include <ostream>

#include "logbuf.h"

class Log;

namespace detail {
// Builds the buffer before the ostream base is given it.
struct logbufHolder {
    logbuf lbuf_;
};
}  // namespace detail

class logstream : private detail::logbufHolder, public std::ostream {
public:
    logstream();
    ~logstream() override;
    logstream(const logstream&) = delete;
    logstream& operator=(const logstream&) = delete;

    // Starts a message: sets its level and a mask of all ones.
    logstream& level(unsigned lvl);
    // The level a message that ends returns the stream to, until noBaseLevel (logbuf.h).
    void baseLevel(unsigned lvl) { lbuf_.setBaseLevel(lvl); }
    void noBaseLevel() { lbuf_.clearBaseLevel(); }
    // Attaches a sink and records this stream as its owner.
    void manage(Log* sink);
    void unmanage(Log* sink) { lbuf_.unmanage(sink); }
    // Drops all sinks, deleting the owned ones.
    void resetLogLists() { lbuf_.resetLogLists(); }

    logbuf* rdbuf() { return &lbuf_; }
    const logbuf* rdbuf() const { return &lbuf_; }
    void setFlags(int flags) { lbuf_.setFlags(flags); }
    void setMask(int mask) { lbuf_.setMask(mask); }
    unsigned getLevel() const { return lbuf_.getLevel(); }
    const char* getMsgLevel() const { return lbuf_.getMsgLevel(); }

    static int isLogstreamIosDefined() { return init_; }
    static int init_;
    static int logstream_index;
};

#endif
