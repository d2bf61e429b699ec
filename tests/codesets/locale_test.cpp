// Locale names for the catalogue search, the locale setter and the wide-string functions.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <vector>

#include "cs_support.h"
#include "qel_locale.h"

using namespace cstest;

// With LANG unset or empty the process language reads as "C". Otherwise the output size bounds the
// result.
TEST(LocaleNames, ProcessLanguage) {
    char out[16];
    {
        // EnvGuard with nullopt removes LANG for this block and puts back the earlier value when
        // the block closes.
        EnvGuard lang("LANG", std::nullopt);
        qel_os_lang_name(out, sizeof out);
        EXPECT_STREQ(out, "C");
    }
    {
        // A LANG that is set but empty is treated like one that is absent.
        EnvGuard lang("LANG", "");
        qel_os_lang_name(out, sizeof out);
        EXPECT_STREQ(out, "C");
    }
    EnvGuard lang("LANG", "de_DE.ISO8859-15@euro");
    // Six bytes hold exactly "de_DE" and its terminating NUL, so this call shows the result
    // filling the buffer.
    qel_os_lang_name(out, 6);
    EXPECT_STREQ(out, "de_DE");
    // Marks the buffer so the next call can show that a size of zero writes nothing, not even a
    // NUL.
    out[0] = 'x';
    qel_os_lang_name(out, 0);
    EXPECT_EQ(out[0], 'x');
}

// Each name maps two ways. The locale form fixes case, turns '-' into '_', drops the codeset after
// '.' and replaces aliases such as "japanese" or "cz". The language form is the language table's
// value, which may differ from the locale, as with "pt_PT" to "pt_BR" or "en_US" to "C".
TEST(LocaleNames, CanonicalLocaleAndLanguage) {
    struct Case {
        const char* name;
        const char* loc;
        const char* lang;
    } cases[] = {
        {"japanese", "ja_JP", "ja_JP"},
        {"de-CH.ISO8859-1", "de_CH", "de"},
        {"fr.UTF-8", "fr", "fr_FR"},
        {"EN_us", "en_US", "C"},
        {"en_US", "en_US", "C"},
        {"POSIX", "POSIX", "POSIX"},
        {"pt_PT", "pt_PT", "pt_BR"},
        {"de_DE", "de_DE", "de"},
        {"zh_TW.BIG5", "zh_TW", "zh_TW"},
        {"C", "C", "C"},
        {"cz", "cs", "cs"},
        {"de_DE1", "de_DE1", "de"},
        {"d", "d", "d"},
        {"", "", ""},
    };
    char loc[32], lang[32];
    for (const Case& c : cases) {
        qel_canonical_loc(c.name, loc, sizeof loc);
        qel_canonical_lang(c.name, lang, sizeof lang);
        EXPECT_STREQ(loc, c.loc) << c.name;
        EXPECT_STREQ(lang, c.lang) << c.name;
    }
    // Outputs are bounded and terminated by the size given.
    char small[3] = {'x', 'x', 'x'};
    // The language of "pt_PT" is "pt_BR", but three bytes keep only "pt" and the NUL.
    qel_canonical_lang("pt_PT", small, sizeof small);
    EXPECT_STREQ(small, "pt");
    // The locale form is cut the same way: "verylonglocalename" keeps "ve".
    qel_canonical_loc("verylonglocalename", small, sizeof small);
    EXPECT_STREQ(small, "ve");
    // Lookups in the language table compare case-sensitively, so "fr" finds "fr_FR" and "FR" finds
    // nothing.
    EXPECT_EQ(qel_lookup_pair(qel_lang_tab, "fr"), std::string("fr_FR"));
    EXPECT_EQ(qel_lookup_pair(qel_lang_tab, "FR"), nullptr);
}

// A null name only queries the current setting. An accepted name comes back unchanged. An
// unaccepted one falls back through the language table and ends at "C".
TEST(LocaleNames, SetterFallsBackThroughTable) {
    // Kept as a std::string because the buffer setlocale returns may be overwritten by the next
    // call. It is restored at the end so later tests see the original LC_MESSAGES.
    std::string before = setlocale(LC_MESSAGES, nullptr);
    EXPECT_STREQ(qel_setlocale(LC_MESSAGES, nullptr), before.c_str());
    EXPECT_STREQ(qel_setlocale(LC_MESSAGES, "C.UTF-8"), "C.UTF-8");
    // No installed locale of the run "xx" exists: "C".
    EXPECT_STREQ(qel_setlocale(LC_MESSAGES, "xx_YY"), "C");
    // "en" is in the table with the value "C", which is always accepted.
    EXPECT_STREQ(qel_setlocale(LC_MESSAGES, "english.bogus"), "C");
    // "en_GB" is refused, but its language part "en" leads through the table to "C".
    EXPECT_STREQ(qel_setlocale(LC_MESSAGES, "en_GB.bogus"), "C");
    setlocale(LC_MESSAGES, before.c_str());
}

namespace {
// Widens each byte through uint8_t, so bytes above 0x7F become 0x80 to 0xFF rather than
// sign-extended values. A zero is appended as terminator.
std::vector<qel_wchar> w(const char* s) {
    std::vector<qel_wchar> v;
    for (; *s; ++s) v.push_back(qel_wchar(uint8_t(*s)));
    v.push_back(0);
    return v;
}
}  // namespace

// Each function is checked against the meaning of its standard C wide-string counterpart. In
// "hello, world" the first 'o' is at index 4, the last at 8, and the terminator at 12.
TEST(WideStrings, StandardMeanings) {
    auto hello = w("hello, world");
    EXPECT_EQ(qel_wcslen(hello.data()), 12u);
    EXPECT_EQ(qel_wcsnlen(hello.data(), 5), 5u);
    EXPECT_EQ(qel_wcsnlen(hello.data(), 50), 12u);
    EXPECT_EQ(qel_wcschr(hello.data(), 'o'), hello.data() + 4);
    EXPECT_EQ(qel_wcschr(hello.data(), 0), hello.data() + 12);
    EXPECT_EQ(qel_wcschr(hello.data(), 'z'), nullptr);
    EXPECT_EQ(qel_wcsrchr(hello.data(), 'o'), hello.data() + 8);
    // "hello" comes before the first ' ' or ',', giving 5.
    EXPECT_EQ(qel_wcscspn(hello.data(), w(" ,").data()), 5u);
    // "hell" is made only of characters from "leh", and 'o' ends the span at 4.
    EXPECT_EQ(qel_wcsspn(hello.data(), w("leh").data()), 4u);
    EXPECT_EQ(qel_wcspbrk(hello.data(), w("wr").data()), hello.data() + 7);
    EXPECT_EQ(qel_wcspbrk(hello.data(), w("xyz").data()), nullptr);
    EXPECT_EQ(qel_wcswcs(hello.data(), w("world").data()), hello.data() + 7);
    // An empty needle matches at the very start.
    EXPECT_EQ(qel_wcswcs(hello.data(), w("").data()), hello.data());
    EXPECT_EQ(qel_wcswcs(hello.data(), w("worlds").data()), nullptr);
    EXPECT_EQ(qel_wcsncmp(w("abc").data(), w("abd").data(), 0), 0);
    EXPECT_EQ(qel_wcsncmp(w("abc").data(), w("abd").data(), 2), 0);
    EXPECT_LT(qel_wcsncmp(w("abc").data(), w("abd").data(), 3), 0);
    const qel_wchar hi[] = {0xFFFF, 0}, lo[] = {1, 0};
    EXPECT_GT(qel_wcsncmp(hi, lo, 1), 0);  // values compare as unsigned

    qel_wchar buf[16];
    qel_wcscpy(buf, w("ab").data());
    qel_wcscat(buf, w("cd").data());
    // Appends at most two characters, "ef", and terminates, so buf becomes "abcdef".
    qel_wcsncat(buf, w("efgh").data(), 2);
    EXPECT_EQ(qel_wcsncmp(buf, w("abcdef").data(), 16), 0);
    qel_wchar pad[6] = {9, 9, 9, 9, 9, 9};
    // Copies "xy" and pads with zeros up to five characters. pad[5], past the count, keeps its 9.
    qel_wcsncpy(pad, w("xy").data(), 5);
    EXPECT_EQ(pad[1], 'y');
    EXPECT_EQ(pad[4], 0);
    EXPECT_EQ(pad[5], 9);
}

// Leading and repeated delimiters are skipped, so ",,a,bc,,d," yields "a", "bc" and "d". The
// position between calls lives in state.
TEST(WideStrings, Tokens) {
    auto text = w(",,a,bc,,d,");
    auto delims = w(",");
    qel_wchar* state = nullptr;
    std::vector<size_t> lens;
    for (qel_wchar* t = qel_wcstok(text.data(), delims.data(), &state); t;
         t = qel_wcstok(nullptr, delims.data(), &state))
        lens.push_back(qel_wcslen(t));
    EXPECT_EQ(lens, (std::vector<size_t>{1, 2, 1}));
    // Once the tokens are used up, further calls with a null string keep returning null.
    EXPECT_EQ(qel_wcstok(nullptr, delims.data(), &state), nullptr);

    auto only = w(",,,");
    // A string made only of delimiters yields no token.
    EXPECT_EQ(qel_wcstok(only.data(), delims.data(), &state), nullptr);
    // A null state pointer is accepted in this case and still gives null.
    EXPECT_EQ(qel_wcstok(only.data(), delims.data(), nullptr), nullptr);
}
