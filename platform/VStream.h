// Virtual streams for persisting model objects: fixed-width big-endian integers, doubles as
// their IEEE bits, strings as a 32-bit length and the octets. RWFile is the same over a file.
#ifndef PLATFORM_VSTREAM_H
#define PLATFORM_VSTREAM_H

#include <cstdint>
#include <fstream>
#include <iosfwd>

#include "RWCString.h"

class RWvostream {
public:
    explicit RWvostream(std::ostream& os) : os_(&os) {}
    virtual ~RWvostream() = default;
    RWvostream& putInt32(int32_t v) { return putUint32(static_cast<uint32_t>(v)); }
    RWvostream& putUint32(uint32_t v);
    RWvostream& putInt64(int64_t v);
    RWvostream& putDouble(double v);
    RWvostream& putChar(char c);
    RWvostream& putString(const RWCString& s);
    bool good() const;

protected:
    RWvostream() = default;
    std::ostream* os_ = nullptr;
};

class RWvistream {
public:
    // limit caps a string's length, so a corrupt length cannot ask for gigabytes.
    explicit RWvistream(std::istream& is, uint32_t limit = 1u << 24) : is_(&is), limit_(limit) {}
    virtual ~RWvistream() = default;
    bool getInt32(int32_t& v);
    bool getUint32(uint32_t& v);
    bool getInt64(int64_t& v);
    bool getDouble(double& v);
    bool getChar(char& c);
    bool getString(RWCString& s);
    bool good() const;

protected:
    RWvistream() = default;
    std::istream* is_ = nullptr;
    uint32_t limit_ = 1u << 24;
    bool failed_ = false;
};

// A binary file opened for reading or writing, with the stream operations of both kinds.
class RWFile : public RWvostream, public RWvistream {
public:
    enum Mode { Read, Write };
    RWFile(const char* path, Mode mode);
    bool isValid() const { return file_.is_open() && !file_.fail(); }
    bool good() const { return isValid(); }

private:
    std::fstream file_;
};

#endif
