#include "FLog.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "LogWriteLock.h"
#include "etc.h"
#include "log_util.h"

namespace {
// The descriptor under one of the standard streams, or -1 for any other stream.
int standardDescriptor(const std::ostream* os) {
    if (os == &std::cout) return 1;
    if (os == &std::cerr || os == &std::clog) return 2;
    return -1;
}

bool isRegularFile(int fd, struct stat& st) {
    st = {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A report on standard error in one write, after what the stream holds, so that the reports
// of several processes never run into each other.
void report(const std::string& text) {
    std::cerr.flush();
    size_t done = 0;
    writeAll(2, text.data(), text.size(), done);
}
}  // namespace

FLog::FLog(const int owned, const char* fileName, const int minLevel, const int maxLevel,
           const std::ios_base::openmode mode, const unsigned long protection, const long owner,
           const long group, const int lazy, const int buffered)
    : Log(owned, minLevel, maxLevel, standardPrefixHandler, standardIndentHandler, nullptr),
      buffered_(buffered),
      mode_(mode),
      protection_(protection),
      fileOwner_(owner),
      fileGroup_(group),
      lazy_(lazy) {
    copyString(&fileName_, fileName);
}

FLog::FLog(const int owned, std::ostream& stream, const int minLevel, const int maxLevel,
           const int buffered)
    : Log(owned, minLevel, maxLevel, standardPrefixHandler, standardIndentHandler, nullptr),
      os_(&stream),
      isOpen_(1),
      buffered_(buffered) {}

FLog::FLog(const FLog& other) : Log(other) { copyFields(other); }

FLog& FLog::operator=(const FLog& other) {
    if (this != &other) {
        Log::operator=(other);
        close();
        delete[] fileName_;
        fileName_ = nullptr;
        copyFields(other);
    }
    return *this;
}

// A copy writes to the same file (opened anew) or the same given stream.
void FLog::copyFields(const FLog& other) {
    copyString(&fileName_, other.fileName_);
    os_ = other.os_;
    fd_ = -1;
    fdRegular_ = true;
    isOpen_ = os_ ? 1 : 0;
    buffered_ = other.buffered_;
    mode_ = other.mode_;
    protection_ = other.protection_;
    fileOwner_ = other.fileOwner_;
    fileGroup_ = other.fileGroup_;
    lazy_ = other.lazy_;
    openFailed_ = 0;
    lastWriteWhole_ = true;
    writeFailures_ = 0;
    failing_ = false;
    reasonReported_ = false;
    lineBroken_ = false;
}

FLog::~FLog() {
    close();
    delete[] fileName_;
}

void FLog::open() {
    if (!fileName_ || isOpen_ || openFailed_) return;
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    // As an output file stream does: without append the file starts empty.
    if ((mode_ & std::ios_base::trunc) || !(mode_ & std::ios_base::app)) flags |= O_TRUNC;
    int fd = openLogFile(fileName_, flags, static_cast<unsigned>(protection_ & 07777));
    if (fd < 0) {
        int e = errno;
        openFailed_ = 1;
        enabled_ = 0;
        report(std::string("open(") + fileName_ + ") error: " + errnomsg(e) + "\n");
        return;
    }
    fd_ = fd;
    struct stat st {};
    fdRegular_ = isRegularFile(fd, st);
    fileDevice_ = st.st_dev;
    fileInode_ = st.st_ino;
    isOpen_ = 1;
    if (fileOwner_ != -1 || fileGroup_ != -1) {
        if (::chown(fileName_, static_cast<uid_t>(fileOwner_), static_cast<gid_t>(fileGroup_)) !=
            0) {
            int e = errno;
            enabled_ = 0;
            report(std::string("chown(") + fileName_ + "," + std::to_string(fileOwner_) + "," +
                   std::to_string(fileGroup_) + ") error: " + errnomsg(e) + "\n");
        }
    }
}

void FLog::close() {
    if (!isOpen_ || !fileName_) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    isOpen_ = 0;
}

void FLog::manage() {
    if (!lazy_) open();
}

void FLog::unmanage() {
    reset();
    close();
}

Log& FLog::dump(const char* data, const int length, const char* label, const int width) {
    hexDump(*buffer, data, length, label, width);
    return *this;
}

void FLog::printAccessory(std::string& out, BoundedOStream* stream) {
    if (stream) out.append(stream->str(), stream->length());
}

void FLog::processBuffer(std::string& out, const char* text) {
    if (!text || !*text) return;
    printAccessory(out, pfx.get());
    for (const char* p = text; *p; ++p) {
        out += *p;
        if (*p == '\n' && p[1]) {
            printAccessory(out, pfx.get());
            printAccessory(out, ind.get());
        }
    }
}

void FLog::emit(const std::string& text) {
    lastWriteWhole_ = true;
    if (text.empty()) return;
    int fd = fd_;
    bool regular = fdRegular_;
    struct stat st {};
    st.st_dev = fileDevice_;
    st.st_ino = fileInode_;
    if (os_) {
        fd = standardDescriptor(os_);
        if (fd < 0) {
            os_->write(text.data(), static_cast<std::streamsize>(text.size()));
            if (!buffered_) os_->flush();
            return;
        }
        // What the program wrote through the stream itself goes out first. The descriptor may
        // have been pointed elsewhere since the last message, so it is looked at each time.
        os_->flush();
        regular = isRegularFile(fd, st);
    }
    if (regular)
        emitToFile(fd, st, text);
    else
        emitInLines(fd, text);
}

void FLog::emitToFile(const int fd, const struct stat& st, const std::string& text) {
    // The serving processes append to the file through descriptors of their own: the lock
    // keeps each message's write, and the taking back of a cut one, apart from theirs (see
    // LogWriteLock.h for what it covers).
    LogWriteGuard lock(fd, st, fileName_);
    // After a failure, or when the lock's last holder died leaving what could not be taken
    // back, the file may end inside a line someone else cut: the message then starts with a
    // line end (in the same write), so it is whole and the cut line is ended.
    const std::string* out = &text;
    std::string ended;
    if ((failing_ || lock.ownerDied()) && fileEndsInsideALine(fd)) {
        ended.reserve(text.size() + 1);
        ended += '\n';
        ended += text;
        out = &ended;
    }
    // One write per message: with O_APPEND the whole message lands as one piece. Under the
    // lock the rest of a short write follows it (nobody else writes meanwhile) and the failing
    // write names the reason; a write that stops part-way (a full medium, the file-size limit)
    // is taken back, so that no fragment stays for the next line to run into.
    const LogWriteGuard::Result r = lock.write(out->data(), out->size());
    lock.release();
    if (r.whole) {
        failing_ = false;
        lineBroken_ = false;
        return;
    }
    if (r.done > 0) lineBroken_ = !r.takenBack && (*out)[r.done - 1] != '\n';
    writeFailed(static_cast<ssize_t>(r.done), out->size(), r.error);
}

// A line longer than PIPE_BUF cannot reach a pipe in one piece: it goes on as continuation
// lines (the prefix, then the indent), each short enough to be written whole.
std::string FLog::withinPipeBuf(const std::string& text) {
    std::string cont;
    printAccessory(cont, pfx.get());
    printAccessory(cont, ind.get());
    if (cont.size() + 2 > PIPE_BUF) return text;  // no room to go on: left as it is
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        const size_t next = nl == std::string::npos ? text.size() : nl + 1;
        if (next - start <= PIPE_BUF) {
            out.append(text, start, next - start);
        } else {
            size_t at = start, room = PIPE_BUF - 1;
            while (next - at > room + 1) {
                out.append(text, at, room);
                out += '\n';
                out += cont;
                at += room;
                room = PIPE_BUF - 1 - cont.size();
            }
            out.append(text, at, next - at);
        }
        start = next;
    }
    return out;
}

void FLog::emitInLines(const int fd, const std::string& whole) {
    // Only a message longer than PIPE_BUF can hold a line that needs continuation lines.
    std::string split;
    if (whole.size() > PIPE_BUF) split = withinPipeBuf(whole);
    const std::string& text = whole.size() > PIPE_BUF ? split : whole;
    size_t start = 0;
    while (start < text.size()) {
        // At least one line; then more while the piece stays within PIPE_BUF. A line longer
        // than that goes alone (a message ended by the log buffer mid-line ends a piece too).
        size_t end = start;
        while (end < text.size()) {
            const size_t nl = text.find('\n', end);
            const size_t next = nl == std::string::npos ? text.size() : nl + 1;
            if (end > start && next - start > PIPE_BUF) break;
            end = next;
        }
        size_t done = 0;
        if (!writeAll(fd, text.data() + start, end - start, done)) {
            const int e = errno;
            writeFailed(static_cast<ssize_t>(start + done), text.size(), e);
            return;
        }
        start = end;
    }
    failing_ = false;
}

// Whether the file's last octet is not a line end. The descriptor is write-only, so the file
// is read through its name, if that is still the same file. Where it cannot be read back,
// what this sink itself left is all there is to go by.
bool FLog::fileEndsInsideALine(const int fd) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return lineBroken_;
    if (st.st_size == 0) return false;
    if (!fileName_) return lineBroken_;
    const int in = ::open(fileName_, O_RDONLY | O_CLOEXEC);
    if (in < 0) return lineBroken_;
    struct stat named {};
    char last = 0;
    const bool read = ::fstat(in, &named) == 0 && named.st_dev == st.st_dev &&
                      named.st_ino == st.st_ino && ::pread(in, &last, 1, st.st_size - 1) == 1;
    ::close(in);
    return read ? last != '\n' : lineBroken_;
}

// Counts the failure; reports the first of a run and its reason once, each as one write.
void FLog::writeFailed(const ssize_t written, const size_t size, const int error) {
    lastWriteWhole_ = false;
    ++writeFailures_;
    const bool first = !failing_;
    failing_ = true;
    if (first) reasonReported_ = false;
    std::string text;
    if (error != 0 && !reasonReported_) {
        reasonReported_ = true;
        text = std::string("write(") + shownName() + ") error: " + errnomsg(error) + "\n";
    } else if (error == 0 && first) {
        text = std::string("write(") + shownName() + ") error: " + std::to_string(written) +
               " of " + std::to_string(size) + " octets written\n";
    }
    if (!text.empty()) report(text);
}

const char* FLog::shownName() const {
    if (fileName_) return fileName_;
    return standardDescriptor(os_) == 1 ? "standard output" : "standard error";
}

void FLog::write() { writeMessage(buffer->str(), buffer->length()); }

void FLog::writeText(const std::string& text) { writeMessage(text.c_str(), text.size()); }

void FLog::writeMessage(const char* text, size_t length) {
    if (!isOpen_) open();
    if (enabled_ != 1 || !isOpen_) {
        // Not written: the sink is disabled, or its file could not be opened or given away.
        lastWriteWhole_ = os_ != nullptr;
        return;
    }
    runHandlers();
    std::string out;
    out.reserve(length + 256);
    processBuffer(out, del->str());
    processBuffer(out, text);
    // Every message ends its line, also a piece of one the log buffer had to split: a piece
    // left open would be finished by whatever this or another process writes next.
    if (!out.empty() && out.back() != '\n') out += '\n';
    emit(out);
}
