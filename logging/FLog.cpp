#include "FLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "etc.h"
#include "log_util.h"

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
    int fd = ::open(fileName_, flags, static_cast<mode_t>(protection_ & 07777));
    if (fd < 0) {
        int e = errno;
        openFailed_ = 1;
        enabled_ = 0;
        std::cerr << "open(" << fileName_ << ") error: " << errnomsg(e) << std::endl;
        return;
    }
    fd_ = fd;
    isOpen_ = 1;
    if (fileOwner_ != -1 || fileGroup_ != -1) {
        if (::chown(fileName_, static_cast<uid_t>(fileOwner_), static_cast<gid_t>(fileGroup_)) !=
            0) {
            int e = errno;
            enabled_ = 0;
            std::cerr << "chown(" << fileName_ << "," << fileOwner_ << "," << fileGroup_
                      << ") error: " << errnomsg(e) << std::endl;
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
    if (os_) {
        os_->write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!buffered_) os_->flush();
        return;
    }
    // After a failure the file may end inside a line, cut by this or another process: the
    // message then starts with a line end (in the same write), so it is whole and the cut
    // line is ended. Nothing is ever truncated: other processes append to the same file.
    const std::string* out = &text;
    std::string ended;
    if (failing_ && fileEndsInsideALine()) {
        ended.reserve(text.size() + 1);
        ended += '\n';
        ended += text;
        out = &ended;
    }
    // One write per message: with O_APPEND the whole message lands as one piece. The rest of
    // a short write is not sent after it, since another process may have appended meanwhile.
    ssize_t n;
    do n = ::write(fd_, out->data(), out->size());
    while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) == out->size()) {
        failing_ = false;
        lineBroken_ = false;
        return;
    }
    const int e = n < 0 ? errno : 0;
    if (n > 0) lineBroken_ = (*out)[static_cast<size_t>(n) - 1] != '\n';
    writeFailed(n, out->size(), e);
}

// Whether the file's last octet is not a line end. The descriptor is write-only, so the file
// is read through its name, if that is still the same file. Where it cannot be read back,
// what this sink itself left is all there is to go by.
bool FLog::fileEndsInsideALine() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return lineBroken_;
    if (st.st_size == 0) return false;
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
    std::string report;
    if (error != 0 && !reasonReported_) {
        reasonReported_ = true;
        report = std::string("write(") + fileName_ + ") error: " + errnomsg(error) + "\n";
    } else if (error == 0 && first) {
        report = std::string("write(") + fileName_ + ") error: " + std::to_string(written) +
                 " of " + std::to_string(size) + " octets written\n";
    }
    if (!report.empty()) std::cerr << report << std::flush;
}

void FLog::write() {
    if (!isOpen_) open();
    if (enabled_ != 1 || !isOpen_) {
        // Not written: the sink is disabled, or its file could not be opened or given away.
        lastWriteWhole_ = os_ != nullptr;
        return;
    }
    runHandlers();
    std::string out;
    out.reserve(buffer->length() + 256);
    processBuffer(out, del->str());
    processBuffer(out, buffer->str());
    emit(out);
}
