/*
 * Checks the helper routines in etc.h: the errno text, a bounded string copy, the stream and FILE
 * hex dumps, and the namespace-level string, number and boolean helpers. Most tests run a table of
 * cases through one function and compare exact output text. The hex-dump tests also check that the
 * caller's stream formatting is unchanged afterwards. The guard-page test places a string right
 * before an unreadable page, so a copy that reads too far stops the process.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "etc.h"

namespace {

// Zero, negative and unknown numbers give only the number; a known errno adds " = " and its text.
TEST(Etc, ErrnoMessage) {
    struct Case {
        int e;
        std::string text;
    } cases[] = {
        {0, "errno: 0"},
        {EACCES, "errno: 13 = Permission denied"},
        {ENOENT, "errno: 2 = No such file or directory"},
        {-4, "errno: -4"},
        {100000, "errno: 100000"},
    };
    for (const Case& c : cases) EXPECT_EQ(errnomsg(c.e), c.text) << c.e;
}

// n counts the terminating NUL, so n = 4 copies three characters and n = 1 gives "". A null source
// gives "", and n ≤ 0 writes nothing. The call returns the destination.
TEST(Etc, SafeStrncpy) {
    struct Case {
        const char* src;
        int n;
        std::string want;
    } cases[] = {
        {"abcdef", 4, "abc"},
        {"abcdef", 7, "abcdef"},
        {"abcdef", 1, ""},
        {"ab", 10, "ab"},
        {nullptr, 5, ""},
        {"abcdef", 0, "untouched"},
        {"abcdef", -3, "untouched"},
    };
    for (const Case& c : cases) {
        char buf[16] = "untouched";
        // Bytes 10–14 act as a guard. buf[14] must still be 'Z' after every copy.
        memset(buf + 10, 'Z', 5);
        EXPECT_EQ(safestrncpy(buf, c.src, c.n), buf);
        EXPECT_EQ(std::string(buf), c.want) << c.n;
        EXPECT_EQ(buf[14], 'Z');  // nothing written past n
    }
}

// Offsets are inclusive six-digit decimal ranges. The short last line is padded with 12 blank
// three-character cells so its text column lines up with the full line above. Non-printable bytes
// show as '.'.
TEST(Etc, HexDumpTwentyBytesLinesUpTheShortLine) {
    std::string data = "ABCDEFGHIJKLMNOP";
    data += std::string("\x00\x7f\xff", 3);
    data += 'z';
    std::ostringstream os;
    hexDump(os, data.data(), static_cast<int>(data.size()), nullptr, 16);
    std::string want =
        "-- Dumping 20 Bytes --\n"
        "000000 - 000015:  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50    ABCDEFGHIJKLMNOP\n"
        "000016 - 000019:  00 7F FF 7A " +
        std::string(12 * 3, ' ') + "   ...z\n";
    EXPECT_EQ(os.str(), want);
}

// Widths 0 and −2 both fall back to 16: two bytes are padded with 14 blank cells. A label appears
// as " <name> --". Empty data gives only the header. A tab shows as '.'.
TEST(Etc, HexDumpLabelWidthAndFormatState) {
    struct Case {
        std::string data;
        const char* label;
        int width;
        std::string want;
    } cases[] = {
        {"", "pkt", 16, "-- Dumping 0 Bytes -- <pkt> --\n"},
        {"ab", nullptr, 0,
         "-- Dumping 2 Bytes --\n000000 - 000001:  61 62 " + std::string(14 * 3, ' ') + "   ab\n"},
        {"abc", "x", -2,
         "-- Dumping 3 Bytes -- <x> --\n000000 - 000002:  61 62 63 " + std::string(13 * 3, ' ') +
             "   abc\n"},
        {"abcd", nullptr, 2,
         "-- Dumping 4 Bytes --\n000000 - 000001:  61 62    ab\n000002 - 000003:  63 64    cd\n"},
        {"a\tb", nullptr, 3, "-- Dumping 3 Bytes --\n000000 - 000002:  61 09 62    a.b\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        os << std::hex << std::uppercase;
        hexDump(os, c.data.data(), static_cast<int>(c.data.size()), c.label, c.width);
        EXPECT_EQ(os.str(), c.want) << c.width;
        // The caller's format comes back.
        os.str("");
        os << 255;
        // 255 printing as FF shows the caller's hex and uppercase flags survived the dump.
        EXPECT_EQ(os.str(), "FF");
    }
}

TEST(Etc, HexDumpOfADecimalStreamWritesDecimalCounts) {
    std::ostringstream os;
    os << std::oct;
    std::string data(1000, 'q');
    hexDump(os, data.data(), 1000, nullptr, 500);
    EXPECT_EQ(os.str().substr(0, 24), "-- Dumping 1000 Bytes --");
    // Even on an octal stream, counts and offsets are decimal and bytes are hex ('q' is 71).
    EXPECT_NE(os.str().find("000500 - 000999:  71"), std::string::npos);
}

// A trailing slash is dropped, so "dir/sub/" gives "sub". "/" stays "/", and both empty and null
// give ".".
TEST(EtcUnused, Basename) {
    struct Case {
        const char* in;
        std::string want;
    } cases[] = {{"/usr/lib/x.so", "x.so"},
                 {"dir/sub/", "sub"},
                 {"plain", "plain"},
                 {"/", "/"},
                 {"", "."},
                 {"/top", "top"}};
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(std::string(etc::basename(s.data())), c.want) << c.in;
    }
    EXPECT_STREQ(etc::basename(nullptr), ".");
}

// Exact words only, in any case. Anything else, including empty and null, gives -1.
TEST(EtcUnused, Boolify) {
    struct Case {
        const char* in;
        int want;
    } cases[] = {{"y", 1},     {"T", 1}, {"1", 1},  {"YeS", 1},    {"tRUE", 1},
                 {"n", 0},     {"F", 0}, {"0", 0},  {"No", 0},     {"FALSE", 0},
                 {"yess", -1}, {"", -1}, {"2", -1}, {nullptr, -1}, {"nil", -1}};
    for (const Case& c : cases) EXPECT_EQ(etc::boolify(c.in), c.want) << (c.in ? c.in : "null");
}

// ": text" is added only for non-empty text, and a lone newline is appended without the colon.
// With a 16-byte buffer the result is cut to 15 characters plus the NUL.
TEST(EtcUnused, Emsg) {
    char buf[16];
    EXPECT_STREQ(etc::emsg("f.c", 12, nullptr), "f.c/12");
    EXPECT_STREQ(etc::emsg("f.c", 12, ""), "f.c/12");
    EXPECT_STREQ(etc::emsg("f.c", 12, "\n"), "f.c/12\n");
    EXPECT_STREQ(etc::emsg("f.c", 12, "bad thing"), "f.c/12: bad thing");
    EXPECT_EQ(etc::emsg("f.c", 12, "a long text that is cut", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "f.c/12: a long ");
}

TEST(EtcUnused, FixedLengthNumbers) {
    // At most n characters are read, and reading stops at the first non-digit. Null, empty or n =
    // 0 give 0.
    EXPECT_EQ(etc::fls2i("12345", 3), 123);
    EXPECT_EQ(etc::fls2i("-42xyz", 10), -42);
    EXPECT_EQ(etc::fls2i(nullptr, 3), 0);
    EXPECT_EQ(etc::fls2i("", 3), 0);
    EXPECT_EQ(etc::fls2i("99", 0), 0);
    // At most 64 characters are read.
    std::string wide = std::string(63, '0') + "7" + std::string(36, '9');
    EXPECT_EQ(etc::fls2i(wide.c_str(), 100), 7);
    EXPECT_DOUBLE_EQ(etc::fls2f("2.5e1zz", 5), 25.0);
    // With n = 2 only "3." is read, giving 3.0.
    EXPECT_DOUBLE_EQ(etc::fls2f("3.75", 2), 3.0);
    EXPECT_DOUBLE_EQ(etc::fls2f(nullptr, 2), 0.0);
}

// Control characters such as \x01 and \x02 are stripped like spaces. Case folding changes only
// ASCII letters.
TEST(EtcUnused, StripAndFold) {
    struct Case {
        std::string in, front, back, lower, upper;
    } cases[] = {
        {"  \tAbC x \r\n", "AbC x \r\n", "  \tAbC x", "  \tabc x \r\n", "  \tABC X \r\n"},
        {"", "", "", "", ""},
        {"\x01\x02 ", "", "", "\x01\x02 ", "\x01\x02 "},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(std::string(etc::frontstrip(s.data())), c.front);
        s = c.in;
        EXPECT_EQ(std::string(etc::strip(s.data())), c.back);
        s = c.in;
        EXPECT_EQ(std::string(etc::str2lower(s.data())), c.lower);
        s = c.in;
        EXPECT_EQ(std::string(etc::str2upper(s.data())), c.upper);
    }
    EXPECT_STREQ(etc::nts2l("MiXeD\xc4"), "mixed\xc4");
    EXPECT_STREQ(etc::nts2u("MiXeD"), "MIXED");
    const char* empty = "";
    // Empty input comes back as the same pointer, and null as null.
    EXPECT_EQ(etc::nts2l(empty), empty);
    EXPECT_EQ(etc::nts2u(nullptr), nullptr);
    std::string longer(5000, 'A');
    EXPECT_EQ(std::string(etc::nts2l(longer.c_str())), std::string(5000, 'a'));
}

TEST(EtcUnused, NewStrdup) {
    // Copies are allocated with new[] and released here with delete[]. Null input or n = 0 gives
    // nullptr.
    char* a = etc::newStrdup("hello");
    EXPECT_STREQ(a, "hello");
    delete[] a;
    char* b = etc::newStrdup("hello", 3);
    EXPECT_STREQ(b, "hel");
    delete[] b;
    EXPECT_EQ(etc::newStrdup(nullptr), nullptr);
    EXPECT_EQ(etc::newStrdup("x", 0), nullptr);
    EXPECT_EQ(etc::newStrdup(nullptr, 4), nullptr);
}

// A short string placed right before an unreadable page: a copy that reads n octets instead
// of stopping at the NUL faults.
TEST(EtcUnused, NewStrdupStopsAtTheStringsEnd) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* base = static_cast<char*>(map);
    // The second page is made unreadable, and "ab" with its NUL fills the last three bytes of the
    // first page. A copy with n = 64 only passes if it stops at the NUL.
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    char* s = base + page - 3;
    std::memcpy(s, "ab", 3);
    struct Case {
        int n;
        const char* want;
    } cases[] = {{64, "ab"}, {3, "ab"}, {2, "ab"}, {1, "a"}};
    for (const Case& c : cases) {
        char* copy = etc::newStrdup(s, c.n);
        EXPECT_STREQ(copy, c.want) << c.n;
        delete[] copy;
    }
    munmap(map, 2 * page);
}

TEST(EtcUnused, PrintBinString) {
    std::ostringstream os;
    etc::printBinString(os, "a\"\x01\xff\n b", 7);
    // Output is wrapped in quotes, and control and high bytes become three-digit octal escapes.
    // The inner '"' is written as is.
    EXPECT_EQ(os.str(), "\"a\"\\001\\377\\012 b\"");
}

TEST(EtcUnused, ErrorTexts) {
    errno = 0;
    // errno 0 gives "", a known errno gives its text in parentheses and an unknown one "(errno =
    // N)". syserrmsg gives "" for unknown or negative numbers.
    EXPECT_STREQ(etc::host_err_str(), "");
    errno = EPERM;
    EXPECT_STREQ(etc::host_err_str(), "(Operation not permitted)");
    errno = 99999;
    EXPECT_STREQ(etc::host_err_str(), "(errno = 99999)");
    // errno is reset so code after the test does not see the value set here.
    errno = 0;
    EXPECT_STREQ(etc::syserrmsg(ENOENT), "No such file or directory");
    EXPECT_STREQ(etc::syserrmsg(99999), "");
    EXPECT_STREQ(etc::syserrmsg(-1), "");
}

TEST(EtcUnused, HexdumpToFile) {
    char* text = nullptr;
    size_t size = 0;
    FILE* fp = open_memstream(&text, &size);
    ASSERT_NE(fp, nullptr);
    // Width 0 falls back to 16. Without a label the header ends with a space.
    etc::hexdump(fp, "AB", 2, 0);
    fclose(fp);
    // open_memstream's buffer and size are valid only after fclose, and the buffer is released
    // with free.
    EXPECT_EQ(std::string(text, size), "-- Dumping 2 Bytes -- \n000000 - 000001:  41 42 " +
                                           std::string(14 * 3, ' ') + "   AB\n");
    free(text);
}

}  // namespace
