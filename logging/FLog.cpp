#include "FLog.h"

#include <fcntl.h>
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
    if (text.empty()) return;
    if (os_) {
        os_->write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!buffered_) os_->flush();
        return;
    }
    // One write per message: with O_APPEND the whole message lands as one piece.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a failing log file
        }
        done += static_cast<size_t>(n);
    }
}

void FLog::write() {
    if (!isOpen_) open();
    if (enabled_ != 1 || !isOpen_) return;
    runHandlers();
    std::string out;
    out.reserve(buffer->length() + 256);
    processBuffer(out, del->str());
    processBuffer(out, buffer->str());
    emit(out);
}
