#include "VStream.h"

#include <cstring>
#include <istream>
#include <ostream>

RWvostream& RWvostream::putUint32(uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    os_->write(b, 4);
    return *this;
}

RWvostream& RWvostream::putInt64(int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    putUint32(static_cast<uint32_t>(u >> 32));
    return putUint32(static_cast<uint32_t>(u));
}

RWvostream& RWvostream::putDouble(double v) {
    int64_t bits;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof bits);
    return putInt64(bits);
}

RWvostream& RWvostream::putChar(char c) {
    os_->put(c);
    return *this;
}

RWvostream& RWvostream::putString(const RWCString& s) {
    putUint32(static_cast<uint32_t>(s.size()));
    os_->write(s.data(), static_cast<std::streamsize>(s.size()));
    return *this;
}

bool RWvostream::good() const { return os_ && os_->good(); }

bool RWvistream::getUint32(uint32_t& v) {
    unsigned char b[4];
    if (failed_ || !is_->read(reinterpret_cast<char*>(b), 4)) return !(failed_ = true);
    v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return true;
}

bool RWvistream::getInt32(int32_t& v) {
    uint32_t u;
    if (!getUint32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
}

bool RWvistream::getInt64(int64_t& v) {
    uint32_t hi, lo;
    if (!getUint32(hi) || !getUint32(lo)) return false;
    v = static_cast<int64_t>(uint64_t(hi) << 32 | lo);
    return true;
}

bool RWvistream::getDouble(double& v) {
    int64_t bits;
    if (!getInt64(bits)) return false;
    std::memcpy(&v, &bits, sizeof v);
    return true;
}

bool RWvistream::getChar(char& c) {
    if (failed_ || !is_->get(c)) return !(failed_ = true);
    return true;
}

bool RWvistream::getString(RWCString& s) {
    uint32_t n;
    if (!getUint32(n)) return false;
    if (n > limit_) return !(failed_ = true);
    s.assign(n, '\0');
    if (n && !is_->read(s.data(), n)) return !(failed_ = true);
    return true;
}

bool RWvistream::good() const { return is_ && !failed_ && !is_->bad(); }

RWFile::RWFile(const char* path, Mode mode)
    : file_(path,
            std::ios::binary | (mode == Read ? std::ios::in : std::ios::out | std::ios::trunc)) {
    os_ = &file_;
    is_ = &file_;
}
