/*
 * Turns locale names into canonical forms for the catalogue search and sets a locale with
 * fallbacks, all through pair tables ended by a null key and searched linearly. qel_canonical_loc
 * reduces a name to "ll" or "ll_CC", or to an alias. qel_canonical_lang maps that form through the
 * language table. qel_setlocale uses the form's first two letters to pick a run of the OS locale
 * table to try. The remaining functions mirror the C wide-string functions on 16-bit values;
 * qel_wcstok keeps its position in the caller's state pointer.
 */
#include "qel_locale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "Ascii.h"
#include "copy_cut.h"

// Consulted before any reshaping, so these names map exactly as written: "american" gives "C".
const qel_pair_t qel_loc_alias_tab[] = {
    {"C", "C"},         {"american", "C"}, {"ar_AA", "ar"},
    {"Ar_AA", "ar"},    {"cz", "cs"},      {"japanese", "ja_JP"},
    {"Jp_JP", "ja_JP"}, {"su", "fi"},      {nullptr, nullptr},
};

// Keys are canonical names; qel_canonical_lang retries with just the two-letter language when the
// full key misses.
const qel_pair_t qel_lang_tab[] = {
    {"C", "C"},         {"en", "C"},     {"fr", "fr_FR"},    {"ja", "ja_JP"},    {"pt", "pt_BR"},
    {"pt_BR", "pt_BR"}, {"zh", "zh_CN"}, {"zh_TW", "zh_TW"}, {nullptr, nullptr},
};

// Sorted by the first two characters of the key: the setter scans runs of equal prefixes.
const qel_pair_t qel_os_locale_tab[] = {
    {"cs", "cz"},
    {"da", "da"},
    {"de", "de"},
    {"de_AT", "de_AT"},
    {"de_CH", "de_CH"},
    {"el", "el"},
    {"en", "C"},
    {"en_AU", "en_AU"},
    {"en_CA", "en_CA"},
    {"en_IE", "en_IE"},
    {"en_NZ", "en_NZ"},
    {"en_UK", "en_UK"},
    {"en_US", "en_US"},
    {"en_US", "en_US.UTF-8"},
    {"es", "es"},
    {"es_AR", "es_AR"},
    {"es_BO", "es_BO"},
    {"es_CL", "es_CL"},
    {"es_CO", "es_CO"},
    {"es_CR", "es_CR"},
    {"es_EC", "es_EC"},
    {"es_GT", "es_GT"},
    {"es_MX", "es_MX"},
    {"es_NI", "es_NI"},
    {"es_PA", "es_PA"},
    {"es_PE", "es_PE"},
    {"es_PY", "es_PY"},
    {"es_SV", "es_SV"},
    {"es_UY", "es_UY"},
    {"es_VE", "es_VE"},
    {"et", "et"},
    {"fi", "su"},
    {"fr", "fr"},
    {"fr_BE", "fr_BE"},
    {"fr_CA", "fr_CA"},
    {"fr_CH", "fr_CH"},
    {"hu", "hu"},
    {"it", "it"},
    {"ja", "ja"},
    {"ja", "ja_JP.PCK"},
    {"ja", "ja_JP.SJIS"},
    {"ko", "ko"},
    {"ko", "ko.UTF-8"},
    {"lt", "lt"},
    {"lv", "lv"},
    {"nl", "nl"},
    {"nl_BE", "nl_BE"},
    {"no", "no"},
    {"pl", "pl"},
    {"pt", "pt"},
    {"pt_BR", "pt_BR"},
    {"ru", "ru"},
    {"sv", "sv"},
    {"tr", "tr"},
    {"zh", "zh"},
    {"zh", "zh_CN"},
    {"zh_TW", "zh_TW"},
    {"zh_TW", "zh_TW.big5"},
    {"zh_TW", "zh_TW.BIG5"},
    {nullptr, nullptr},
};

// A size of 0 or less writes nothing; the result is 0 either way.
int qel_os_lang_name(char* out, int size) {
    if (size <= 0) return 0;
    const char* lang = getenv("LANG");
    copyCut(out, size, lang && *lang ? lang : "C");
    return 0;
}

// The first match wins. A null table or null key gives null.
const char* qel_lookup_pair(const qel_pair_t* table, const char* key) {
    if (!table || !key) return nullptr;
    for (; table->key; ++table)
        if (strcmp(table->key, key) == 0) return table->value;
    return nullptr;
}

// Traces: "en-us.utf8" reads "en-us."; the '-' becomes '_', 'u' and 's' are letters and '.' is not
// alphanumeric, so the result is "en_US". "fr" gives "fr". "english" has a letter in third place,
// leaves canon empty and is copied unchanged.
int qel_canonical_loc(const char* name, char* out, int size) {
    if (size <= 0) return 0;
    if (!name) name = "";
    if (const char* alias = qel_lookup_pair(qel_loc_alias_tab, name)) {
        copyCut(out, size, alias);
        return 0;
    }
    // The first six characters, stopping at the terminator; a '-' after two letters is a '_'.
    char c[6] = {};
    // Stopping at the terminator leaves the rest of c zero, so a short name is never read past its
    // end.
    for (int i = 0; i < 6 && name[i]; ++i) c[i] = name[i];
    if (c[2] == '-') c[2] = '_';
    // canon[5] is never written, so a filled canon is always terminated.
    char canon[6] = {};
    if (ascii::isAlpha(c[0]) && ascii::isAlpha(c[1])) {
        if (c[2] != '_' && !ascii::isAlnum(c[2])) {
            canon[0] = ascii::toLower(c[0]);
            canon[1] = ascii::toLower(c[1]);
        } else if (c[2] == '_' && ascii::isAlpha(c[3]) && ascii::isAlpha(c[4]) &&
                   !ascii::isAlnum(c[5])) {
            canon[0] = ascii::toLower(c[0]);
            canon[1] = ascii::toLower(c[1]);
            canon[2] = '_';
            canon[3] = ascii::toUpper(c[3]);
            canon[4] = ascii::toUpper(c[4]);
        }
    }
    copyCut(out, size, canon[0] ? canon : name);
    return 0;
}

// Example: "fr_CA" is not a key, so its first two letters are tried, and "fr" gives "fr_FR".
// "de_AT" finds nothing either way and gives "de", the shortened key, not the full name.
int qel_canonical_lang(const char* name, char* out, int size) {
    if (size <= 0) return 0;
    char loc[32];
    qel_canonical_loc(name, loc, sizeof loc);
    char key[6];
    copyCut(key, sizeof key, loc);
    const char* hit = qel_lookup_pair(qel_lang_tab, key);
    const char* miss = loc;
    if (!hit && strlen(key) == 5 && key[2] == '_') {
        key[2] = '\0';
        hit = qel_lookup_pair(qel_lang_tab, key);
        miss = key;
    }
    copyCut(out, size, hit ? hit : miss);
    return 0;
}

const char* qel_setlocale(int category, const char* locale) {
    // A null locale only queries the category, as setlocale itself does.
    if (!locale) return setlocale(category, nullptr);
    // The name as given wins whenever the system accepts it; only a failure falls back.
    if (setlocale(category, locale)) return locale;
    char canon[6];
    // The six-byte buffer keeps at most "ll_CC".
    qel_canonical_loc(locale, canon, sizeof canon);
    // Finds the first entry that shares the canonical name's two-letter prefix; the table's
    // ordering keeps all such entries in one run.
    const qel_pair_t* run = qel_os_locale_tab;
    while (run->key && strncmp(run->key, canon, 2) != 0) ++run;
    // The C locale always exists, so setting it cannot fail.
    if (!run->key || strlen(canon) < 2) {
        (void)setlocale(category, "C");
        return "C";
    }
    // end stops at the first entry after the run.
    const qel_pair_t* end = run;
    while (end->key && strncmp(end->key, canon, 2) == 0) ++end;
    // Entries whose key equals the canonical name are tried first, then every entry of the run in
    // table order. Example: "de_LU" matches no key, so the second pass tries "de", then "de_AT",
    // then "de_CH".
    for (const qel_pair_t* p = run; p != end; ++p)
        if (strcmp(p->key, canon) == 0 && setlocale(category, p->value)) return p->value;
    for (const qel_pair_t* p = run; p != end; ++p)
        if (setlocale(category, p->value)) return p->value;
    (void)setlocale(category, "C");
    // When no value in the run is accepted, the category is set to "C".
    return "C";
}

// The string must be terminated; no bound is checked.
size_t qel_wcslen(const qel_wchar* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

size_t qel_wcsnlen(const qel_wchar* s, size_t n) {
    size_t i = 0;
    while (i < n && s[i]) ++i;
    return i;
}

qel_wchar* qel_wcscpy(qel_wchar* dst, const qel_wchar* src) {
    size_t i = 0;
    // The terminator is copied too, since the loop tests the value it has just copied.
    do dst[i] = src[i];
    while (src[i++]);
    return dst;
}

qel_wchar* qel_wcsncpy(qel_wchar* dst, const qel_wchar* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    // As with strncpy, the rest of n is zero-filled, and no terminator is written when src has n
    // or more values.
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}

qel_wchar* qel_wcscat(qel_wchar* dst, const qel_wchar* src) {
    qel_wcscpy(dst + qel_wcslen(dst), src);
    return dst;
}

qel_wchar* qel_wcsncat(qel_wchar* dst, const qel_wchar* src, size_t n) {
    qel_wchar* d = dst + qel_wcslen(dst);
    size_t i = 0;
    for (; i < n && src[i]; ++i) d[i] = src[i];
    // Unlike qel_wcsncpy, a terminator is always written, so dst needs room for n + 1 more values.
    d[i] = 0;
    return dst;
}

qel_wchar* qel_wcschr(const qel_wchar* s, qel_wchar c) {
    for (;; ++s) {
        // The test for c comes before the end test, so searching for 0 returns the terminator's
        // address.
        if (*s == c) return const_cast<qel_wchar*>(s);
        if (!*s) return nullptr;
    }
}

qel_wchar* qel_wcsrchr(const qel_wchar* s, qel_wchar c) {
    const qel_wchar* found = nullptr;
    for (;; ++s) {
        // The last match is remembered until the terminator is reached; a c of 0 again gives the
        // terminator.
        if (*s == c) found = s;
        if (!*s) return const_cast<qel_wchar*>(found);
    }
}

namespace {
// Linear membership test over a zero-terminated set; an empty set matches nothing.
bool inSet(qel_wchar c, const qel_wchar* set) {
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}
}  // namespace

size_t qel_wcscspn(const qel_wchar* s, const qel_wchar* set) {
    size_t n = 0;
    while (s[n] && !inSet(s[n], set)) ++n;
    return n;
}

size_t qel_wcsspn(const qel_wchar* s, const qel_wchar* set) {
    size_t n = 0;
    while (s[n] && inSet(s[n], set)) ++n;
    return n;
}

qel_wchar* qel_wcspbrk(const qel_wchar* s, const qel_wchar* set) {
    s += qel_wcscspn(s, set);
    // Gives null when the scan reached the terminator without a match.
    return *s ? const_cast<qel_wchar*>(s) : nullptr;
}

int qel_wcsncmp(const qel_wchar* a, const qel_wchar* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Values are widened to int before subtracting, so the sign follows unsigned 16-bit order:
        // 0x8000 against 1 is positive.
        if (a[i] != b[i]) return int(a[i]) - int(b[i]);
        if (!a[i]) return 0;
    }
    return 0;
}

qel_wchar* qel_wcswcs(const qel_wchar* s, const qel_wchar* sub) {
    size_t n = qel_wcslen(sub);
    // An empty sub matches at the start of s.
    if (n == 0) return const_cast<qel_wchar*>(s);
    for (; *s; ++s)
        if (qel_wcsncmp(s, sub, n) == 0) return const_cast<qel_wchar*>(s);
    return nullptr;
}

// The first call passes the string; later calls pass null and resume from *state. Example: "a,,b"
// with ',' gives "a", then skips the empty field and gives "b", then null.
qel_wchar* qel_wcstok(qel_wchar* s, const qel_wchar* delims, qel_wchar** state) {
    if (!state) return nullptr;
    if (!s) s = *state;
    if (!s) return nullptr;
    s += qel_wcsspn(s, delims);
    if (!*s) {
        *state = s;
        return nullptr;
    }
    qel_wchar* tok = s;
    s += qel_wcscspn(s, delims);
    // Only a real delimiter is overwritten and stepped over. At the end, state points at the
    // terminator, so the next call gives null.
    if (*s) *s++ = 0;
    *state = s;
    return tok;
}
