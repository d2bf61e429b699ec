// Converters: the from-UTF-8 direction the catalogue reader uses, then the rest of the
// family, and whole charmaps against iconv.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "cs_support.h"
#include "qel_conv.h"

using namespace cstest;

namespace {

struct CsDeleter {
    void operator()(qel_cs_t* cs) const { qel_cs_free(cs); }
};
using CsPtr = std::unique_ptr<qel_cs_t, CsDeleter>;

CsPtr fromImage(const std::string& img) {
    return CsPtr(qel_cs_from_image(reinterpret_cast<const unsigned char*>(img.data()), img.size()));
}

// Probing iconv takes a moment; each charset is probed once per run.
const Charset& charset(const std::string& name, uint16_t kind) {
    static std::map<std::string, Charset> cache;
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(name, probeIconv(name, kind)).first;
    return it->second;
}

CsPtr table(const std::string& name, uint16_t kind, uint8_t subByte, uint16_t subValue) {
    Charset cs = charset(name, kind);
    cs.subByte = subByte;
    cs.subValue = subValue;
    return fromImage(buildTable(cs));
}

// Latin-1 whose substitution byte 0xBF really stands for U+00BF.
CsPtr latin1() { return table("ISO-8859-1", 1, 0xBF, 0x00BF); }

std::string fromUtf8(qel_cs_t* cs, const std::string& in, int dstSize = 64) {
    std::vector<char> buf(size_t(dstSize) + 1, '\x55');
    int n = qel_from_utf8(cs, in.data(), int(in.size()), buf.data(), dstSize);
    return std::string(buf.data(), size_t(n));
}

std::string toUtf8(qel_cs_t* cs, const std::string& in) {
    char buf[64];
    int n = qel_to_utf8(cs, in.data(), int(in.size()), buf, sizeof buf);
    return std::string(buf, size_t(n));
}

std::string hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) snprintf(b, sizeof b, "%02X ", c), out += b;
    return out;
}

}  // namespace

TEST(FromUtf8, TerminatedSourceWritesTextAndNul) {
    CsPtr cs = latin1();
    ASSERT_TRUE(cs);
    char out[8];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(qel_from_utf8(cs.get(), "\xC3\xA9", -1, out, sizeof out), 2);
    EXPECT_EQ(std::string(out, 2), std::string("\xE9\0", 2));

    // No room: nothing written at all.
    EXPECT_EQ(qel_from_utf8(cs.get(), "abc", -1, out, 0), 0);
    EXPECT_EQ(out[2], 'x');

    // A short destination cuts the text at a character and still terminates it.
    EXPECT_EQ(qel_from_utf8(cs.get(), "ab\xC3\xA9z", -1, out, 3), 3);
    EXPECT_STREQ(out, "ab");
}

TEST(FromUtf8, MalformedInputBecomesQuestionMarks) {
    CsPtr cs = latin1();
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"stray continuation", "a\x85z", "a?z"},
        {"overlong NUL", std::string("a\xC0\x80z"), "a?z"},
        {"overlong three-byte slash", "a\xE0\x80\xAFz", "a?z"},
        {"four-byte character", "a\xF0\x9F\x98\x80z", "a?z"},
        {"invalid lead", "a\xFFz", "a?z"},
        {"unmappable in Latin-1", "a\xE2\x82\xACz", "a?z"},
        {"substitution byte's own value", "\xC2\xBF", "\xBF"},
        {"plain ASCII", "Hello, world", "Hello, world"},
    };
    for (const Case& c : cases) EXPECT_EQ(fromUtf8(cs.get(), c.in), c.out) << c.what;
}

TEST(FromUtf8, ResumableConverterStopsAtIncompleteOrFullOutput) {
    CsPtr cs = latin1();
    // The source ends after the first byte of a two-byte character.
    const qel_byte in[] = {'a', 0xC3};
    const qel_byte* s = in;
    qel_byte out[8];
    qel_byte* d = out;
    EXPECT_EQ(ascii_sbcs_from_utf8_r(cs.get(), &s, in + 2, &d, out + sizeof out), 2);
    EXPECT_EQ(s, in + 1);
    EXPECT_EQ(d, out + 1);

    // Output full with input left: the position stays at the first character not written.
    const qel_byte in2[] = {0xC3, 0xA9, 0xC3, 0xA8};
    s = in2;
    d = out;
    EXPECT_EQ(ascii_sbcs_from_utf8_r(cs.get(), &s, in2 + 4, &d, out + 1), 1);
    EXPECT_EQ(s, in2 + 2);
    EXPECT_EQ(out[0], 0xE9);

    // The dispatcher counts down both remainders.
    const char* src = "\xC3\xA9t\xC3\xA9";
    size_t srcLeft = 5, dstLeft = 8;
    char buf[8];
    char* dst = buf;
    EXPECT_EQ(qel_from_utf8_r(cs.get(), &src, &srcLeft, &dst, &dstLeft), 0);
    EXPECT_EQ(srcLeft, 0u);
    EXPECT_EQ(dstLeft, 5u);
    EXPECT_EQ(std::string(buf, 3), "\xE9t\xE9");
}

TEST(FromUtf8, EbcdicDoubleByteShiftsAroundDoubleByteRuns) {
    CsPtr cs = table("IBM939", 4, 0x6F, 0x003F);
    ASSERT_TRUE(cs);
    std::string nichi = *iconvConvert("IBM939", "UTF-8", "\xE6\x97\xA5");  // SO hi lo SI
    ASSERT_EQ(nichi.size(), 4u);
    std::string dbcs = nichi.substr(1, 2);
    EXPECT_EQ(fromUtf8(cs.get(),
                       "\xE6\x97\xA5"
                       "A"),
              "\x0E" + dbcs + "\x0F\xC1");
    EXPECT_EQ(fromUtf8(cs.get(), "A\xE6\x97\xA5\xE6\x97\xA5"), "\xC1\x0E" + dbcs + dbcs + "\x0F");

    // Whatever the room, a terminated result never ends shifted out and keeps its NUL.
    std::string in =
        "A\xE6\x97\xA5\xE6\x97\xA5"
        "B\xE6\x97\xA5";
    for (int size = 1; size <= 14; ++size) {
        std::vector<char> buf(static_cast<size_t>(size));
        int n = qel_from_utf8(cs.get(), in.c_str(), -1, buf.data(), size);
        ASSERT_GE(n, 1) << size;
        ASSERT_LE(n, size);
        EXPECT_EQ(buf[size_t(n) - 1], '\0') << size;
        bool shifted = false;
        for (int i = 0; i + 1 < n; ++i)
            if (buf[size_t(i)] == 0x0E)
                shifted = true;
            else if (buf[size_t(i)] == 0x0F)
                shifted = false;
        EXPECT_FALSE(shifted) << "size " << size << ": " << hex(std::string(buf.data(), size_t(n)));
    }

    // The closing call writes SI only when there is room, and then resets the state.
    qel_cs_t work = *cs;
    work.outShift = 1;
    qel_byte out[1];
    qel_byte* d = out;
    EXPECT_EQ(ebcdic_dbcs_from_utf8_r(&work, nullptr, nullptr, &d, out), 1);
    EXPECT_EQ(work.outShift, 1);
    EXPECT_EQ(ebcdic_dbcs_from_utf8_r(&work, nullptr, nullptr, &d, out + 1), 0);
    EXPECT_EQ(out[0], 0x0F);
    EXPECT_EQ(work.outShift, 0);
}

// Room is held back for a closing SI only when the text really ends shifted out.
TEST(FromUtf8, EbcdicDoubleByteUsesAllRoomWhenNoShiftIsOpen) {
    CsPtr cs = table("IBM939", 4, 0x6F, 0x003F);
    ASSERT_TRUE(cs);
    std::string nichi = *iconvConvert("IBM939", "UTF-8", "\xE6\x97\xA5");
    ASSERT_EQ(nichi.size(), 4u);
    const std::string dbcs = nichi.substr(1, 2);
    struct Case {
        std::string in;
        int size;
        std::string want;
    } cases[] = {
        {"ABC", 3, "\xC1\xC2\xC3"},
        {"ABC", 2, "\xC1\xC2"},
        {"\xE6\x97\xA5"
         "A",
         5, "\x0E" + dbcs + "\x0F\xC1"},
        {"A\xE6\x97\xA5", 5, "\xC1\x0E" + dbcs + "\x0F"},
        {"A\xE6\x97\xA5", 4, "\xC1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(fromUtf8(cs.get(), c.in, c.size)), hex(c.want)) << hex(c.in) << c.size;
    // Terminated: the NUL takes its octet, the text all the rest.
    char out[4];
    ASSERT_EQ(qel_from_utf8(cs.get(), "ABC", -1, out, 4), 4);
    EXPECT_EQ(std::string(out, 4), std::string("\xC1\xC2\xC3\0", 4));
}

TEST(FromUtf8, CorruptTablesGiveQuestionMarksNotReadsOutside) {
    std::string img = buildTable(charset("ISO-8859-1", 1));
    struct Case {
        const char* what;
        size_t off;
        std::string bytes;
    } cases[] = {
        {"page index past the table", 224 + 2 * 0x00, "\xFF\xFF"},
        {"mapping area past the table", 0, "\xF0\xFF\xFF\x7F"},
    };
    for (const Case& c : cases) {
        std::string bad = img;
        bad.replace(c.off, c.bytes.size(), c.bytes);
        CsPtr cs = fromImage(bad);
        ASSERT_TRUE(cs) << c.what;
        EXPECT_EQ(fromUtf8(cs.get(), "x\xC3\xA9y"), "x?y") << c.what;
        // The direction to Unicode does not use the pages.
        EXPECT_EQ(toUtf8(cs.get(), "x\xE9y"), "x\xC3\xA9y") << c.what;
    }
    // Multi-byte: a prefix length beyond the 14 bytes of a prefix record.
    CsPtr euc = table("EUC-JP", 3, 0x1A, 0x001A);
    std::string img3(reinterpret_cast<const char*>(euc->table), euc->tableSize);
    std::string three = *iconvConvert("EUC-JP", "UTF-8", "\xE4\xB8\x82");  // JIS X 0212 kanji
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(fromUtf8(euc.get(), "\xE4\xB8\x82"), three);
    for (size_t n = 0; n < 4; ++n) img3[1760 + 16 * n + 14] = char(200);
    CsPtr bad = fromImage(img3);
    EXPECT_EQ(fromUtf8(bad.get(), "\xE4\xB8\x82"), "?");
}

TEST(FromUtf8, NotATableIsRefused) {
    std::string img = buildTable(charset("ISO-8859-1", 1));
    EXPECT_FALSE(fromImage(img.substr(0, 1759)));
    std::string noMagic = img;
    noMagic[9] = 'x';
    EXPECT_FALSE(fromImage(noMagic));
}

// Every UCS-2 value through our table and through iconv. Unmappable values are "?" here
// (0x6F in EBCDIC) where iconv refuses them.
struct Charmap {
    const char* name;
    uint16_t kind;
    uint8_t subByte;
    uint16_t subValue;
    std::vector<uint32_t> knownFrom;   // values that differ by design
    std::vector<std::string> knownTo;  // local characters that differ by design
};

void PrintTo(const Charmap& m, std::ostream* os) { *os << m.name; }

class CharmapVsIconv : public ::testing::TestWithParam<Charmap> {};

TEST_P(CharmapVsIconv, WholeCharmapMatches) {
    const Charmap& m = GetParam();
    CsPtr cs = table(m.name, m.kind, m.subByte, m.subValue);
    ASSERT_TRUE(cs);
    bool ebcdic = m.kind == 4 || m.kind == 8;
    std::string repl = ebcdic ? "\x6F" : "?";
    std::vector<uint32_t> diffFrom;
    for (uint32_t v = 1; v <= 0xFFFF; ++v) {
        if (v >= 0xD800 && v <= 0xDFFF) continue;
        std::string in = utf8(v);
        auto want = iconvConvert(m.name, "UTF-8", in);
        std::string got = fromUtf8(cs.get(), in);
        if (got != (want ? *want : repl)) {
            diffFrom.push_back(v);
            if (diffFrom.size() < 10 &&
                std::find(m.knownFrom.begin(), m.knownFrom.end(), v) == m.knownFrom.end())
                ADD_FAILURE() << m.name << " U+" << std::hex << v << ": ours " << hex(got)
                              << " iconv " << (want ? hex(*want) : "refused");
        }
    }
    EXPECT_EQ(diffFrom, m.knownFrom) << m.name;

    // The other direction, for every local character iconv knows and every single byte.
    std::set<std::string> inputs;
    for (const auto& [in, v] : charset(m.name, m.kind).toUcs)
        inputs.insert(m.kind == 4 && in.size() == 2 ? "\x0E" + in + "\x0F" : in);
    for (int b = 1; b < 256; ++b)
        if (!(m.kind == 4 && (b == 0x0E || b == 0x0F))) inputs.insert(std::string(1, char(b)));
    std::vector<std::string> diffTo;
    for (const std::string& in : inputs) {
        auto want = iconvConvert("UTF-8", m.name, in);
        if (!want && in.size() == 1 && m.kind != 1 && m.kind != 8) continue;  // a lead byte alone
        std::string got = toUtf8(cs.get(), in);
        if (got != (want ? *want : "?")) {
            diffTo.push_back(in);
            if (diffTo.size() < 10 &&
                std::find(m.knownTo.begin(), m.knownTo.end(), in) == m.knownTo.end())
                ADD_FAILURE() << m.name << " " << hex(in) << ": ours " << hex(got) << " iconv "
                              << (want ? hex(*want) : "refused");
        }
    }
    EXPECT_EQ(diffTo, m.knownTo) << m.name;
}

INSTANTIATE_TEST_SUITE_P(
    Charmaps, CharmapVsIconv,
    ::testing::Values(
        Charmap{"ISO-8859-1", 1, 0xBF, 0x00BF, {}, {}},
        Charmap{"ISO-8859-15", 1, 0x1A, 0x001A, {}, {}},
        // 0x81 stands for nothing in CP1252.
        Charmap{"CP1252", 1, 0x81, 0xFFFF, {}, {}},
        // U+000A is the EBCDIC new line 0x15 here by design, so 0x15 also reads as U+000A.
        Charmap{"IBM037", 8, 0x3F, 0x001A, {0x000A}, {"\x15"}},
        // U+000E and U+000F are the shift characters themselves: they switch the mode here,
        // where iconv refuses them.
        Charmap{"IBM939", 4, 0x6F, 0x003F, {0x000A, 0x000E, 0x000F}, {"\x15"}},
        // Bytes below 0x80 stay ASCII here; iconv reads 0x5C and 0x7E as yen and overline.
        Charmap{"SJIS", 2, 0x1A, 0x001A, {}, {"\\", "~"}},
        Charmap{"EUC-JP", 3, 0x1A, 0x001A, {}, {}}),
    [](const ::testing::TestParamInfo<Charmap>& info) {
        std::string n;
        for (const char* p = info.param.name; *p; ++p)
            if (isalnum(static_cast<unsigned char>(*p))) n += *p;
        return n;
    });

TEST(EbcdicInvariants, MatchCodePage037ExceptNewLine) {
    int flagged = 0;
    for (uint32_t v = 0; v < 256; ++v) {
        if (!invar_ucs_to_eb[v]) continue;
        ++flagged;
        std::string want = *iconvConvert("IBM037", "UTF-8", utf8(v));
        uint8_t eb = def_ucs_to_eb[v];
        if (v == 0x0A)
            EXPECT_EQ(eb, 0x15);
        else
            EXPECT_EQ(std::string(1, char(eb)), want) << std::hex << v;
        EXPECT_TRUE(invar_eb_to_ucs[eb]);
        EXPECT_EQ(def_eb_to_ucs[eb], v);
    }
    EXPECT_EQ(flagged, 114);
}

TEST(ToUnicode, TableKindsDecodeLocalText) {
    CsPtr l1 = latin1();
    EXPECT_EQ(toUtf8(l1.get(), "caf\xE9"), "caf\xC3\xA9");
    qel_wchar w[8];
    EXPECT_EQ(qel_to_ucs2(l1.get(), "\xE9t\xE9", -1, w, 8), 4);
    EXPECT_EQ(w[0], 0xE9);
    EXPECT_EQ(w[1], 't');
    EXPECT_EQ(w[3], 0);

    // EBCDIC double-byte input switches state on SO and SI.
    CsPtr eb = table("IBM939", 4, 0x6F, 0x003F);
    std::string nichi = *iconvConvert("IBM939", "UTF-8", "\xE6\x97\xA5");
    EXPECT_EQ(toUtf8(eb.get(), "\xC1" + nichi + "\xC2"),
              "A\xE6\x97\xA5"
              "B");
    // A pair cut in half is incomplete: the resumable converter keeps its first byte.
    std::string half = "\x0E" + nichi.substr(1, 1);
    qel_cs_t work = *eb;
    const qel_byte* s = reinterpret_cast<const qel_byte*>(half.data());
    qel_byte out[8];
    qel_byte* d = out;
    EXPECT_EQ(ebcdic_dbcs_to_utf8_r(&work, &s, s + 2, &d, out + 8), 2);
    EXPECT_EQ(work.inShift, 1);
    EXPECT_EQ(ebcdic_dbcs_to_utf8_r(&work, nullptr, nullptr, &d, out + 8), 0);
    EXPECT_EQ(work.inShift, 0);

    // Shift_JIS: a lead byte at the end of the input is incomplete.
    CsPtr sj = table("SJIS", 2, 0x1A, 0x001A);
    const qel_byte lead[] = {'a', 0x93};
    s = lead;
    d = out;
    EXPECT_EQ(ascii_dbcs_to_utf8_r(sj.get(), &s, lead + 2, &d, out + 8), 2);
    EXPECT_EQ(s, lead + 1);
}

TEST(ToUnicode, Ucs2Family) {
    CsPtr l1 = latin1();
    const qel_wchar text[] = {'n', 0xE9, 0x20AC, 0};
    char out[8];
    EXPECT_EQ(qel_from_ucs2(l1.get(), text, -1, out, sizeof out), 4);
    EXPECT_STREQ(out, "n\xE9?");

    qel_cs_t* u = qel_cs_new("UTF8");
    ASSERT_TRUE(u);
    EXPECT_EQ(qel_from_ucs2(u, text, 3, out, sizeof out), 6);
    EXPECT_EQ(std::string(out, 6), "n\xC3\xA9\xE2\x82\xAC");
    qel_wchar w[8];
    EXPECT_EQ(qel_to_ucs2(u, "n\xC3\xA9\xE2\x82\xAC", 6, w, 8), 3);
    EXPECT_EQ(w[2], 0x20AC);
    // UTF-8 to UTF-8 re-encodes: stray bytes and four-byte characters become "?".
    EXPECT_EQ(fromUtf8(u, "a\x85\xF0\x9F\x98\x80\xC3\xA9"), "a??\xC3\xA9");
    qel_cs_free(u);

    // The pass-through object copies bytes and widens or narrows them.
    EXPECT_EQ(fromUtf8(os_cs, "\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(qel_to_ucs2(os_cs, "\xE9", 1, w, 8), 1);
    EXPECT_EQ(w[0], 0xE9);
    EXPECT_EQ(qel_from_ucs2(os_cs, text, 3, out, sizeof out), 3);
    EXPECT_EQ(std::string(out, 3), "n\xE9\xAC");
}

// Each side of the points where UTF-8 changes its length, in both directions through the
// UTF-8 code set; a character beyond UCS-2 and the overlong forms of the boundary values
// decode to "?" over their whole length.
TEST(ToUnicode, Utf8LengthBoundaries) {
    CsPtr u(qel_cs_new("UTF8"));
    ASSERT_TRUE(u);
    struct Case {
        qel_wchar value;
        std::string utf8;
    } cases[] = {
        {0x007F, "\x7F"},         {0x0080, "\xC2\x80"},     {0x07FF, "\xDF\xBF"},
        {0x0800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const qel_wchar in[] = {'<', c.value, '>'};
        char out[16];
        const int n = qel_from_ucs2(u.get(), in, 3, out, sizeof out);
        EXPECT_EQ(hex(std::string(out, size_t(std::max(n, 0)))), hex("<" + c.utf8 + ">"));
        const std::string text = "<" + c.utf8 + ">";
        qel_wchar w[8] = {};
        EXPECT_EQ(qel_to_ucs2(u.get(), text.data(), int(text.size()), w, 8), 3);
        EXPECT_EQ(w[1], c.value);
        EXPECT_EQ(w[2], '>');
    }
    struct Undecodable {
        const char* what;
        std::string utf8;
    } refused[] = {
        {"U+10000", "\xF0\x90\x80\x80"},
        {"overlong U+007F", "\xC1\xBF"},
        {"overlong U+07FF", "\xE0\x9F\xBF"},
    };
    for (const Undecodable& c : refused) {
        SCOPED_TRACE(c.what);
        const std::string text = "<" + c.utf8 + ">";
        qel_wchar w[8] = {};
        EXPECT_EQ(qel_to_ucs2(u.get(), text.data(), int(text.size()), w, 8), 3);
        EXPECT_EQ(w[1], '?');
        EXPECT_EQ(w[2], '>');
    }
}

TEST(ToUnicode, AllocatingForms) {
    CsPtr l1 = latin1();
    unsigned n = 0;
    char* a = qel_fromu_alloc(l1.get(), "caf\xC3\xA9", 5, &n);
    ASSERT_TRUE(a);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(a, "caf\xE9");
    qel_free(a);
    char* b = qel_tou_alloc(l1.get(), "caf\xE9", 4, &n);
    ASSERT_TRUE(b);
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(b, "caf\xC3\xA9");
    qel_free(b);
    EXPECT_EQ(qel_fromu_alloc(l1.get(), "x", -1, &n), nullptr);
}

// Each kind of code set goes through its own converters in all four directions: the result
// matches iconv for text that needs the kind's own encoding.
TEST(Dispatch, EveryKindReachesItsOwnConverters) {
    struct Case {
        const char* name;
        uint16_t kind;
        uint8_t subByte;
        uint16_t subValue;
        std::string text;              // UTF-8
        std::vector<qel_wchar> units;  // the same text in UCS-2
    };
    const std::string kanji =
        "A\xE6\x97\xA5"
        "B";  // A, U+65E5, B
    const std::string cafe = "caf\xC3\xA9";
    const std::vector<qel_wchar> kanjiUnits = {'A', 0x65E5, 'B'};
    const std::vector<qel_wchar> cafeUnits = {'c', 'a', 'f', 0xE9};
    const Case cases[] = {
        {"ISO-8859-1", 1, 0xBF, 0x00BF, cafe, cafeUnits},
        {"SJIS", 2, 0x1A, 0x001A, kanji, kanjiUnits},
        {"EUC-JP", 3, 0x1A, 0x001A, kanji, kanjiUnits},
        {"IBM939", 4, 0x6F, 0x003F, kanji, kanjiUnits},
        {"IBM037", 8, 0x3F, 0x001A, cafe, cafeUnits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CsPtr cs = table(c.name, c.kind, c.subByte, c.subValue);
        ASSERT_TRUE(cs);
        ASSERT_EQ(cs->kind, c.kind);
        const std::string local = *iconvConvert(c.name, "UTF-8", c.text);
        EXPECT_EQ(hex(fromUtf8(cs.get(), c.text)), hex(local));
        EXPECT_EQ(toUtf8(cs.get(), local), c.text);

        qel_wchar w[16];
        const int n = qel_to_ucs2(cs.get(), local.data(), int(local.size()), w, 16);
        EXPECT_EQ(std::vector<qel_wchar>(w, w + std::max(n, 0)), c.units);
        char out[32];
        const int m =
            qel_from_ucs2(cs.get(), c.units.data(), int(c.units.size()), out, int(sizeof out));
        EXPECT_EQ(hex(std::string(out, size_t(std::max(m, 0)))), hex(local));
    }
}

// The allocating forms leave room for the widest result: three octets of UTF-8 for a local
// octet, two local octets for an octet of UTF-8.
TEST(Dispatch, AllocatingFormsHoldTheWidestResult) {
    CsPtr cp = table("CP1252", 1, 0x81, 0xFFFF);
    const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC";  // U+20AC twice
    unsigned n = 0;
    char* a = qel_tou_alloc(cp.get(), "\x80\x80", 2, &n);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a, n), euros);
    qel_free(a);

    CsPtr eb = table("IBM939", 4, 0x6F, 0x003F);
    const std::string kanji = "\xE6\x97\xA5";  // one U+65E5: SO, two octets, SI
    char* b = qel_fromu_alloc(eb.get(), kanji.data(), int(kanji.size()), &n);
    ASSERT_TRUE(b);
    EXPECT_EQ(hex(std::string(b, n)), hex(*iconvConvert("IBM939", "UTF-8", kanji)));
    qel_free(b);
}
