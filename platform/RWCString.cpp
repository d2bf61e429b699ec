#include "RWCString.h"

#include <algorithm>

int ascii::compareIgnoreCase(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = static_cast<unsigned char>(toLower(a[i]));
        const unsigned char y = static_cast<unsigned char>(toLower(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

void ascii::appendEscaped(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (char c : text) {
        if (isPrint(c) && c != '"' && c != '\\') {
            out += c;
        } else {
            const unsigned char u = static_cast<unsigned char>(c);
            out += '\\';
            out += 'x';
            out += digits[u >> 4];
            out += digits[u & 0xF];
        }
    }
}

size_t RWCString::index(std::string_view pat, size_t start, caseCompare cmp) const {
    if (cmp == exact) return find(pat, start);
    if (pat.size() > size()) return npos;
    for (size_t i = start; i + pat.size() <= size(); ++i) {
        if (ascii::compareIgnoreCase(std::string_view(data() + i, pat.size()), pat) == 0) return i;
    }
    return npos;
}

unsigned RWCString::hash() const {
    uint32_t h = 2166136261u;
    for (unsigned char c : *this) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}
