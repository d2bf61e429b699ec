// The string type of every interface: a std::string with the few extra operations the system
// calls. Binary-safe: the length is explicit, embedded NULs are kept.
#ifndef PLATFORM_RWCSTRING_H
#define PLATFORM_RWCSTRING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Ascii.h"

class RWCString : public std::string {
public:
    enum caseCompare { exact, ignoreCase };

    using std::string::string;
    RWCString() = default;
    RWCString(const std::string& s) : std::string(s) {}
    RWCString(std::string&& s) : std::string(std::move(s)) {}
    RWCString(std::string_view s) : std::string(s) {}
    // A null pointer gives the empty text, as the class library's string did.
    RWCString(const char* s) : std::string(s ? s : "") {}

    bool isNull() const { return empty(); }

    // In-place ASCII case change; the locale plays no part.
    RWCString& toLower() {
        for (char& c : *this) c = ascii::toLower(c);
        return *this;
    }
    RWCString& toUpper() {
        for (char& c : *this) c = ascii::toUpper(c);
        return *this;
    }

    // <0, 0, >0 like memcmp over the whole texts.
    int compareTo(std::string_view other, caseCompare cmp = exact) const {
        return cmp == exact ? std::string_view(*this).compare(other)
                            : ascii::compareIgnoreCase(*this, other);
    }
    bool equals(std::string_view other, caseCompare cmp = exact) const {
        return compareTo(other, cmp) == 0;
    }

    // Position of the first occurrence of pat at or after start, or npos.
    size_t index(std::string_view pat, size_t start = 0, caseCompare cmp = exact) const;
    bool contains(std::string_view pat, caseCompare cmp = exact) const {
        return index(pat, 0, cmp) != npos;
    }

    // Hash of the octets (FNV-1a); equal texts hash alike.
    unsigned hash() const;
};

#endif
