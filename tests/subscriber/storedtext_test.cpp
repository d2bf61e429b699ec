// Texts on their way into the database and onto the log.
#include <gtest/gtest.h>

#include "StoredText.h"

namespace {

TEST(StoredText, WellFormedUtf8) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},      // euro sign
        {"\xf0\x9d\x84\x9e", true},  // four octets
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"caf\xe9", false},          // Latin-1
        {"\xc3", false},             // cut short
        {"\xe2\x82", false},
        {"\xc0\xaf", false},  // overlong
        {"\xe0\x80\xaf", false},
        {"\xf0\x80\x80\xaf", false},
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},                  // lone continuation
        {std::string("a\0b", 3), false},  // NUL
    };
    for (const Case& c : cases)
        EXPECT_EQ(storedtext::isValid(c.text), c.valid) << storedtext::forLog(c.text);
}

TEST(StoredText, StorableTextIsValidAndKeepsValidText) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"BOB", "BOB"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", "caf\xc3\xa9"},  // Latin-1 octet as its character
        {"\xff\x80", "\xc3\xbf\xc2\x80"},
        {std::string("a\0b", 3),
         "a\xef\xbf\xbd"
         "b"},                   // NUL as U+FFFD
        {"\xc3(", "\xc3\x83("},  // a lead octet without its follower
        {"ok\xe2\x82\xac\xe2\x82", "ok\xe2\x82\xac\xc3\xa2\xc2\x82"},
    };
    for (const Case& c : cases) {
        const RWCString got = storedtext::storable(c.in);
        EXPECT_EQ(got, c.out) << storedtext::forLog(c.in);
        EXPECT_TRUE(storedtext::isValid(got));
    }
    // Every octet value alone: never more characters than octets.
    for (int b = 0; b < 256; ++b) {
        const RWCString got = storedtext::storable(std::string(1, char(b)));
        EXPECT_TRUE(storedtext::isValid(got)) << b;
        EXPECT_LE(got.size(), 3u);
    }
}

TEST(StoredText, CutsNeverSplitACharacter) {
    const std::string two = "ab\xc3\xa9\xc3\xa9";  // a b é é
    const std::string four = "\xf0\x9d\x84\x9e\xf0\x9d\x84\x9e";
    struct Case {
        std::string text;
        size_t max, cut;
    } cases[] = {
        {"abcdef", 4, 4}, {"abc", 10, 3}, {two, 6, 6},  {two, 5, 4},  {two, 4, 4},
        {two, 3, 2},      {four, 7, 4},   {four, 4, 4}, {four, 3, 0}, {"ab\xe9\xe9\xe9", 3, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(storedtext::characterCut(c.text, c.max), c.cut) << c.max;
}

TEST(StoredText, LogFormEscapesWhatIsNotPrintable) {
    EXPECT_EQ(storedtext::forLog(std::string("nu\0ll", 5)), "nu\\x00ll");
    EXPECT_EQ(storedtext::forLog("caf\xe9\n"), "caf\\xE9\\x0A");
    EXPECT_EQ(storedtext::forLog("a\"b\\c d"), "a\\x22b\\x5Cc d");
}

}  // namespace
