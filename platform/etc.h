// Small string, error-text and hex-dump helpers.
// errnomsg returns a static buffer that the next call overwrites.
#ifndef PLATFORM_ETC_H
#define PLATFORM_ETC_H

#include <cstddef>
#include <cstdio>
#include <ostream>

// "errno: <e> = <system text>", or "errno: <e>" when e is below 1 or has no system text.
const char* errnomsg(int e);

// Copies at most n - 1 characters and always terminates dst within n bytes; a null src
// empties dst; n of 0 or less leaves dst alone. Gives dst.
char* safestrncpy(char* dst, const char* src, int n);

// "-- Dumping <len> Bytes --" (plus " <label> --"), then width bytes a line: index range,
// hex bytes, text column. A width of 0 or less means 16. The stream's format is kept.
std::ostream& hexDump(std::ostream& os, const char* data, const int len, const char* label,
                      const int width);

// Helpers kept for completeness; nothing in the daemon calls them.
namespace etc {
// Last path element (a trailing "/" cut first, in place); "." for null or empty.
char* basename(char* path);
// 1 for y/Y/t/T/1/yes/true, 0 for n/N/f/F/0/no/false (words in any case), -1 otherwise.
int boolify(const char* s);
// "file/line", "file/line\n" (text a single newline) or "file/line: text", into buf (bounded
// by size) or, with a null buf, a static buffer.
const char* emsg(const char* file, int line, const char* text, char* buf = nullptr,
                 size_t size = 0);
// Value of the first n characters of s (at most 64); 0 for null, empty or n below 1.
long fls2i(const char* s, int n);
double fls2f(const char* s, int n);
// Remove leading (trailing) blanks and unprintable characters in place; give s.
char* frontstrip(char* s);
char* strip(char* s);
char* str2lower(char* s);
char* str2upper(char* s);
// Case-folded copy in a static buffer; null or empty s is given back.
const char* nts2l(const char* s);
const char* nts2u(const char* s);
// Heap copies (delete[]); the second copies n bytes of s and terminates. Null for a null s
// or n below 1.
char* newStrdup(const char* s);
char* newStrdup(const char* s, const int n);
// The n bytes in double quotes, unprintable ones as a backslash and three octal digits.
std::ostream& printBinString(std::ostream& os, const char* s, const int n);
// "(<system text of errno>)", "(errno = <n>)" without a text, "" when errno is 0.
const char* host_err_str();
// The system's text for an error number; "" when there is none.
const char* syserrmsg(int e);
// hexDump's byte lines after the heading "-- Dumping <len> Bytes -- \n".
void hexdump(FILE* fp, const char* data, int len, int width);
}  // namespace etc

#endif
