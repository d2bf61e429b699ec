/*
 * Checks UTF-8 for database rows, repairs it and escapes text for the log. sequenceLength() is the
 * one decoder, and isValid() walks it over the whole text. storable() uses it to keep well-formed
 * sequences and to encode each stray octet as two. characterCut() calls isValid() before it backs
 * off over continuation octets.
 */
#include "StoredText.h"

#include "Ascii.h"

namespace storedtext {

size_t sequenceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = at(0);
    if (b0 < 0x80) return 1;
    size_t n;
    // Only the second octet's range depends on the lead octet; later octets must always be 0x80 to
    // 0xBF. Example: E0 80 80 fails, because 0x80 is below lo, which is 0xA0 for E0.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second octet
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut short by the end of s is not well formed.
    if (s.size() < n) return 0;
    if (at(1) < lo || at(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    return n;
}

bool isValid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = sequenceLength(s.substr(i));
        // NUL is a well-formed one-octet sequence, but it still makes the text invalid.
        if (n == 0 || s[i] == '\0') return false;
        i += n;
    }
    return true;
}

bool isSearchable(std::string_view text) { return text.find('\0') == std::string_view::npos; }

RWCString storable(const RWCString& text) {
    const std::string_view s(text);
    if (isValid(s)) return text;
    RWCString out;
    out.reserve(s.size() * 2);
    for (size_t i = 0; i < s.size();) {
        const size_t n = sequenceLength(s.substr(i));
        if (s[i] == '\0') {
            out += "\xEF\xBF\xBD";
            ++i;
        } else if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // A stray octet b becomes the two-octet encoding of U+00b, so 0xE9 gives C3 A9, and
            // the output never holds more characters than the input had octets.
            const unsigned char b = static_cast<unsigned char>(s[i++]);
            out += char(0xC0 | (b >> 6));
            out += char(0x80 | (b & 0x3F));
        }
    }
    return out;
}

size_t characterCut(std::string_view text, size_t max) {
    if (text.size() <= max) return text.size();
    if (!isValid(text)) return max;
    size_t n = max;
    // Back off over continuation octets to the start of the character that max splits.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

RWCString forLog(std::string_view text) {
    RWCString out;
    out.reserve(text.size());
    ascii::appendEscaped(out, text);
    return out;
}

}  // namespace storedtext
