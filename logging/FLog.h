// The file sink: writes each accepted message, decorated line by line, to a file or to a
// given output stream. A file is opened with O_APPEND and each message reaches it in one
// write(2) under a lock (LogWriteLock.h), so lines of several processes sharing the file never
// interleave; a write that stops part-way is taken back (the file cut to where it ended), so
// each message is in the file whole or not at all. The standard
// streams (std::cout, std::cerr, std::clog) are written the same way, straight to descriptor
// 1 or 2: their stream buffer would cut a long message at its own size. Where the descriptor
// is a pipe, a socket or a terminal, a message larger than PIPE_BUF goes out as several writes
// of whole lines, each at most PIPE_BUF (the most the kernel keeps together on a pipe). A
// write that fails or falls short (a full medium, the file-size limit) is reported on standard
// error once per run of failures; the next write that gets through first ends a line left cut
// by a writer that does not take the lock.
#ifndef LOGGING_FLOG_H
#define LOGGING_FLOG_H

#include <sys/stat.h>
#include <sys/types.h>

#include <ios>
#include <ostream>
#include <string>

#include "Log.h"

class FLog : public Log {
public:
    // A sink on a file. mode: std::ios::app appends; without it (or with trunc) the file is
    // emptied when opened. owner/group -1 both: no chown. lazy: open at the first write.
    FLog(const int owned, const char* fileName, const int minLevel, const int maxLevel,
         const std::ios_base::openmode mode, const unsigned long protection, const long owner,
         const long group, const int lazy, const int buffered);
    // A sink on a stream the caller keeps; it is never closed or deleted here.
    FLog(const int owned, std::ostream& stream, const int minLevel, const int maxLevel,
         const int buffered);
    FLog(const FLog& other);
    FLog& operator=(const FLog& other);
    ~FLog() override;

    void open() override;
    void close() override;
    void manage() override;
    void unmanage() override;
    Log& dump(const char* data, const int length, const char* label, const int width) override;
    void write() override;
    // Writes text as one message, as write() does the buffer's, without the buffer's bound: a
    // file gets it in one write, or (cut short) none of it.
    void writeText(const std::string& text);

    void setBufferedMode(const int buffered) { buffered_ = buffered; }
    int isOpen() const { return isOpen_; }
    const char* getFileName() const { return fileName_; }
    // Whether the last message handed to write() reached the file whole (a stream sink:
    // always), and how many messages failed to since the sink was made.
    bool lastWriteWhole() const { return lastWriteWhole_; }
    unsigned long writeFailures() const { return writeFailures_; }

    // Appends text to out: each line starts with the prefix text, every line after the first
    // also with the indent text. Nothing for a null or empty text.
    void processBuffer(std::string& out, const char* text);
    void printAccessory(std::string& out, BoundedOStream* stream);

private:
    void writeMessage(const char* text, size_t length);
    void copyFields(const FLog& other);
    void emit(const std::string& text);
    // One write of the whole text to a regular file.
    void emitToFile(int fd, const struct stat& st, const std::string& text);
    // Whole lines, at most PIPE_BUF per write, to a pipe, socket or terminal.
    void emitInLines(int fd, const std::string& text);
    std::string withinPipeBuf(const std::string& text);
    bool fileEndsInsideALine(int fd) const;
    void writeFailed(ssize_t written, size_t size, int error);
    // The file name, or the standard stream's name, for reports.
    const char* shownName() const;

    char* fileName_ = nullptr;
    std::ostream* os_ = nullptr;  // the given stream; null for a file sink
    int fd_ = -1;                 // the file, O_APPEND
    bool fdRegular_ = true;       // the file is a regular file (not a FIFO or a device)
    dev_t fileDevice_ = 0;        // the open file's device and inode: its write lock
    ino_t fileInode_ = 0;
    int isOpen_ = 0;
    int buffered_ = 0;
    std::ios_base::openmode mode_ = std::ios_base::app;
    unsigned long protection_ = 0644;
    long fileOwner_ = -1;
    long fileGroup_ = -1;
    int lazy_ = 0;
    int openFailed_ = 0;  // reported once; the sink stays disabled
    bool lastWriteWhole_ = true;
    unsigned long writeFailures_ = 0;
    bool failing_ = false;         // the last write failed: a run of failures is reported once
    bool reasonReported_ = false;  // the run's errno text has been reported
    bool lineBroken_ = false;      // a short write left a line without its end
};

#endif
