#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Ascii.h"

namespace {

// The one escaper of log values: every octet on its own, and what is there already kept.
TEST(AsciiEscape, EveryOctetIsItselfOrItsHexForm) {
    for (int b = 0; b < 256; ++b) {
        const char c = char(b);
        std::string out = "k=";
        ascii::appendEscaped(out, std::string(1, c));
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(b));
        const bool plain = b >= 0x20 && b <= 0x7E && c != '"' && c != '\\';
        EXPECT_EQ(out, "k=" + (plain ? std::string(1, c) : std::string(hex))) << b;
    }
    std::string out;
    ascii::appendEscaped(out, std::string("a\0\"b\xff", 5));
    EXPECT_EQ(out, "a\\x00\\x22b\\xFF");
}

}  // namespace
