// The stream buffer of a logstream: collects one message in a 4096-character put area and,
// when the message ends (endl, flush, or a full area), hands it as one NUL-terminated text to
// every attached sink that accepts it.
#ifndef LOGGING_LOGBUF_H
#define LOGGING_LOGBUF_H

#include <cstdint>
#include <streambuf>

#include "List.h"

class Log;

// The broadcast level: printed by every sink that does not ignore broadcasts.
constexpr uint32_t LOG_BROADCAST_LEVEL = 0xFFFFFFFFu;

class logbuf : public std::streambuf {
public:
    static constexpr int AREA_SIZE = 4096;

    logbuf();
    ~logbuf() override;
    logbuf(const logbuf&) = delete;
    logbuf& operator=(const logbuf&) = delete;

    void setFlags(int flags) { debugFlags_ = flags; }
    int getFlags() const { return debugFlags_; }
    void setLevel(unsigned level) { level_ = level; }
    void setMask(int mask) { mask_ = mask; }
    int getMask() const { return mask_; }
    unsigned getLevel() const { return level_; }
    // "DIG", "INF", "WRN", "ERR", "SER", "BRD", or null for a level without a word.
    const char* getMsgLevel() const { return levelWord(level_); }
    static const char* levelWord(unsigned level);

    // While a base level is set, a message that ends with endl or flush returns the stream to
    // it (and to a mask of all ones): a line that names its level does not pass it on to the
    // plain lines after it. Without one the level stays until it is set again.
    void setBaseLevel(unsigned level) {
        base_ = level;
        hasBase_ = true;
        level_ = level;
        mask_ = -1;
    }
    void clearBaseLevel() { hasBase_ = false; }

    // Attach a sink (most recently attached is served first) and call its manage().
    void manage(Log* sink);
    // Detach a sink (kept as known) and call its unmanage().
    void unmanage(Log* sink);
    // Flush, then drop every sink, deleting those whose owned flag is 1.
    void resetLogLists();

    const List& managedList() const { return managed_; }
    const List& unmanagedList() const { return unmanaged_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;
    std::streambuf* setbuf(char_type* s, std::streamsize n) override;
    int_type underflow() override;

private:
    void dropAll(List& list);
    // Hands the text collected so far to the sinks.
    void emit();

    // One byte beyond the area for the NUL that ends a full message.
    char area_[AREA_SIZE + 1];
    List managed_;
    List unmanaged_;
    int mask_ = -1;
    int debugFlags_ = -1;
    uint32_t level_ = 0;
    uint32_t base_ = 0;
    bool hasBase_ = false;
};

#endif
