// Locale names for the catalogue search, a locale setter with fallbacks, and string functions
// on zero-terminated strings of 16-bit (UCS-2) values.
#ifndef CODESETS_QEL_LOCALE_H
#define CODESETS_QEL_LOCALE_H

#include <cstddef>
#include <cstdint>

// One UCS-2 value; wide strings are arrays of them ended by 0.
using qel_wchar = uint16_t;

// A (key, value) table ended by an entry with a null key.
struct qel_pair_t {
    const char* key;
    const char* value;
};

extern const qel_pair_t qel_loc_alias_tab[];
extern const qel_pair_t qel_lang_tab[];
extern const qel_pair_t qel_os_locale_tab[];

// "LANG" when set and not empty, else "C"; always terminated within size. Gives 0.
int qel_os_lang_name(char* out, int size);
// Value of the first pair whose key equals key exactly, or null.
const char* qel_lookup_pair(const qel_pair_t* table, const char* key);
// Canonical locale name (ll or ll_CC, an alias, or the name unchanged). Gives 0.
int qel_canonical_loc(const char* name, char* out, int size);
// Canonical language name, through qel_lang_tab. Gives 0.
int qel_canonical_lang(const char* name, char* out, int size);
// setlocale with a fallback through qel_os_locale_tab, then "C"; gives the name set.
const char* qel_setlocale(int category, const char* locale);

size_t qel_wcslen(const qel_wchar* s);
size_t qel_wcsnlen(const qel_wchar* s, size_t n);
qel_wchar* qel_wcscat(qel_wchar* dst, const qel_wchar* src);
qel_wchar* qel_wcsncat(qel_wchar* dst, const qel_wchar* src, size_t n);
qel_wchar* qel_wcscpy(qel_wchar* dst, const qel_wchar* src);
qel_wchar* qel_wcsncpy(qel_wchar* dst, const qel_wchar* src, size_t n);
qel_wchar* qel_wcschr(const qel_wchar* s, qel_wchar c);
qel_wchar* qel_wcsrchr(const qel_wchar* s, qel_wchar c);
size_t qel_wcscspn(const qel_wchar* s, const qel_wchar* set);
size_t qel_wcsspn(const qel_wchar* s, const qel_wchar* set);
qel_wchar* qel_wcspbrk(const qel_wchar* s, const qel_wchar* set);
int qel_wcsncmp(const qel_wchar* a, const qel_wchar* b, size_t n);
qel_wchar* qel_wcswcs(const qel_wchar* s, const qel_wchar* sub);
// state holds the scan position between calls; a null state gives null.
qel_wchar* qel_wcstok(qel_wchar* s, const qel_wchar* delims, qel_wchar** state);

#endif
