// ASCII-only character classes and case folding. Nothing here depends on the process locale,
// and every function takes any char value, negative ones included.
#ifndef PLATFORM_ASCII_H
#define PLATFORM_ASCII_H

#include <string>
#include <string_view>

namespace ascii {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlpha(char c) { return isUpper(c) || isLower(c); }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
constexpr bool isXDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Blank, tab, newline, vertical tab, form feed, carriage return.
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isPrint(char c) { return c >= 0x20 && c < 0x7f; }
constexpr char toLower(char c) { return isUpper(c) ? char(c - 'A' + 'a') : c; }
constexpr char toUpper(char c) { return isLower(c) ? char(c - 'a' + 'A') : c; }

// <0, 0, >0 comparing the texts with ASCII letters folded to lower case.
int compareIgnoreCase(std::string_view a, std::string_view b);
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && compareIgnoreCase(a, b) == 0;
}

// Appends text with every octet outside 0x20-0x7E, and the quote and backslash (so a value
// cannot forge fields of a log line), written as \xHH.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace ascii

#endif
