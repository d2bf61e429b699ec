/*
 * Free helpers for C strings, error texts and hex dumps, over C strings, stdio files and streams.
 * errnomsg and host_err_str always answer from static buffers, and emsg does so when given no
 * buffer. The case-folding copies nts2l and nts2u share one static buffer. Each of these buffers
 * is overwritten by the next call, so a result must be copied before calling again. hexDump and
 * etc::hexdump differ only in heading and destination; both take their byte lines from dumpLines.
 */
#include "etc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Ascii.h"

const char* errnomsg(int e) {
    static char text[160];
    // strerrordesc_np gives null for a number it has no text for; numbers below 1 skip the lookup
    // and get the number alone.
    const char* sys = e >= 1 ? strerrordesc_np(e) : nullptr;
    // A system text too long for the buffer is cut.
    if (sys)
        (void)snprintf(text, sizeof text, "errno: %d = %s", e, sys);
    else
        (void)snprintf(text, sizeof text, "errno: %d", e);
    // Each call rewrites the same static buffer, so a caller copies the text before the next call.
    return text;
}

char* safestrncpy(char* dst, const char* src, int n) {
    if (n <= 0 || !dst) return dst;
    if (!src) {
        dst[0] = '\0';
        return dst;
    }
    // Bounding strnlen at n - 1 means src need not be terminated within n bytes; with n 4 and src
    // "hello", len is 3 and dst becomes "hel".
    size_t len = strnlen(src, static_cast<size_t>(n) - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

namespace {
// Only bytes 1 through 127 that ascii::isPrint accepts appear in the text column; NUL and every
// byte above 127 become '.'.
bool dumpPrintable(unsigned char c) { return c >= 1 && c <= 127 && ascii::isPrint(char(c)); }

// The byte lines shared by hexDump and etc::hexdump.
std::string dumpLines(const char* data, int len, int width) {
    std::string out;
    if (len <= 0 || !data) return out;
    if (width <= 0) width = 16;
    std::string column;
    column.reserve(static_cast<size_t>(width));
    char num[40];
    for (int i = 0; i < len; ++i) {
        if (i % width == 0) {
            // Example: width 16 and len 20 give the headings "000000 - 000015:  " and "000016 -
            // 000019:  ", the second end clamped to the last index.
            long last = static_cast<long>(i) + width - 1;
            if (last > len - 1) last = len - 1;
            (void)snprintf(num, sizeof num, "%06d - %06ld:  ", i, last);  // fits num
            out += num;
            column.clear();
        }
        unsigned char c = static_cast<unsigned char>(data[i]);
        (void)snprintf(num, sizeof num, "%02X ", c);
        out += num;
        column += dumpPrintable(c) ? char(c) : '.';
        if (static_cast<int>(column.size()) == width || i == len - 1) {
            // A short final line is padded by three spaces per missing byte, matching each "%02X "
            // entry, so its text column lines up; 4 of 16 bytes give 36 spaces.
            out.append(3 * (static_cast<size_t>(width) - column.size()), ' ');
            out += "   ";
            out += column;
            out += '\n';
        }
    }
    return out;
}
}  // namespace

std::ostream& hexDump(std::ostream& os, const char* data, const int len, const char* label,
                      const int width) {
    // std::dec changes the stream's base, so the flags and fill are saved here and restored at the
    // end.
    std::ios_base::fmtflags flags = os.flags();
    char fill = os.fill();
    os << std::dec << "-- Dumping " << len << " Bytes --";
    if (label) os << " <" << label << "> --";
    os << '\n';
    std::string lines = dumpLines(data, len, width);
    os.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    os.flags(flags);
    os.fill(fill);
    return os;
}

namespace etc {

char* basename(char* path) {
    static char dot[] = ".";
    if (!path || !*path) return dot;
    size_t n = strlen(path);
    // Only one trailing slash is removed, and a lone "/" is kept because n must exceed 1; the cut
    // writes into the caller's string.
    if (n > 1 && path[n - 1] == '/') path[--n] = '\0';
    char* slash = strrchr(path, '/');
    // With no slash, or nothing after the last one, the whole path is returned: "a/b/" gives "b",
    // "dir" gives "dir".
    return (slash && slash[1]) ? slash + 1 : path;
}

int boolify(const char* s) {
    if (!s) return -1;
    // A one-character string is judged only by the switch, so "x" gives -1 without reaching the
    // word comparisons.
    if (s[0] && !s[1]) {
        switch (s[0]) {
        case 'y':
        case 'Y':
        case 't':
        case 'T':
        case '1': return 1;
        case 'n':
        case 'N':
        case 'f':
        case 'F':
        case '0': return 0;
        default: return -1;
        }
    }
    if (ascii::equalsIgnoreCase(s, "yes") || ascii::equalsIgnoreCase(s, "true")) return 1;
    if (ascii::equalsIgnoreCase(s, "no") || ascii::equalsIgnoreCase(s, "false")) return 0;
    return -1;
}

const char* emsg(const char* file, int line, const char* text, char* buf, size_t size) {
    static char own[1024];
    // A null buf or a zero size falls back to a static buffer that the next such call overwrites.
    if (!buf || size == 0) {
        buf = own;
        size = sizeof own;
    }
    if (!file) file = "";
    // Cut to size by design.
    if (!text || !*text)
        (void)snprintf(buf, size, "%s/%d", file, line);
    else if (strcmp(text, "\n") == 0)
        (void)snprintf(buf, size, "%s/%d%s", file, line, text);
    else
        (void)snprintf(buf, size, "%s/%d: %s", file, line, text);
    return buf;
}

namespace {
bool firstChars(const char* s, int n, char (&out)[65]) {
    if (!s || !*s || n < 1) return false;
    // Passing n + 1 to safestrncpy copies n characters, and n of 64 or more passes 65, filling all
    // 64 characters of out; s "12345" with n 3 gives "123".
    safestrncpy(out, s, n < 64 ? n + 1 : 65);
    return true;
}
}  // namespace

long fls2i(const char* s, int n) {
    char tmp[65];
    // strtol stops at the first non-digit, so "12ab" with n 4 gives 12, and text without leading
    // digits gives 0.
    return firstChars(s, n, tmp) ? strtol(tmp, nullptr, 10) : 0;
}

double fls2f(const char* s, int n) {
    char tmp[65];
    return firstChars(s, n, tmp) ? strtod(tmp, nullptr) : 0.0;
}

namespace {
bool strippable(char c) { return c == ' ' || !ascii::isPrint(c); }
}  // namespace

char* frontstrip(char* s) {
    if (!s) return s;
    size_t skip = 0;
    while (s[skip] && strippable(s[skip])) ++skip;
    // memmove because source and destination overlap; the + 1 moves the terminating NUL as well.
    if (skip) memmove(s, s + skip, strlen(s + skip) + 1);
    return s;
}

char* strip(char* s) {
    if (!s) return s;
    size_t n = strlen(s);
    while (n > 0 && strippable(s[n - 1])) s[--n] = '\0';
    return s;
}

char* str2lower(char* s) {
    for (char* p = s; p && *p; ++p) *p = ascii::toLower(*p);
    return s;
}

char* str2upper(char* s) {
    for (char* p = s; p && *p; ++p) *p = ascii::toUpper(*p);
    return s;
}

namespace {
const char* foldCopy(const char* s, char (*fold)(char)) {
    // nts2l and nts2u share this one buffer, so either call overwrites the text the other
    // returned.
    static std::string text;
    // A null or empty s is given back itself, not copied into the buffer.
    if (!s || !*s) return s;
    text.assign(s);
    for (char& c : text) c = fold(c);
    return text.c_str();
}
char lower(char c) { return ascii::toLower(c); }
char upper(char c) { return ascii::toUpper(c); }
}  // namespace

const char* nts2l(const char* s) { return foldCopy(s, lower); }
const char* nts2u(const char* s) { return foldCopy(s, upper); }

char* newStrdup(const char* s) {
    if (!s) return nullptr;
    size_t n = strlen(s);
    char* copy = new char[n + 1];
    memcpy(copy, s, n + 1);
    return copy;
}

char* newStrdup(const char* s, const int n) {
    if (!s || n < 1) return nullptr;
    // A string shorter than n ends at its NUL; nothing past it is read.
    const size_t len = strnlen(s, static_cast<size_t>(n));
    char* copy = new char[len + 1];
    memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

std::ostream& printBinString(std::ostream& os, const char* s, const int n) {
    std::string out = "\"";
    char oct[8];
    for (int i = 0; s && i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Each byte that ascii::isPrint rejects is written as a backslash and three octal digits,
        // so byte 10 shows as \012; a null s prints only the two quotes.
        if (ascii::isPrint(char(c))) {
            out += char(c);
        } else {
            (void)snprintf(oct, sizeof oct, "\\%03o", c);  // four characters
            out += oct;
        }
    }
    out += '"';
    return os.write(out.data(), static_cast<std::streamsize>(out.size()));
}

const char* host_err_str() {
    static char text[160];
    // errno is read once at entry, before snprintf or any other call can change it.
    int e = errno;
    if (e == 0) {
        text[0] = '\0';
    } else if (const char* sys = strerrordesc_np(e)) {
        (void)snprintf(text, sizeof text, "(%s)", sys);  // a long text is cut
    } else {
        (void)snprintf(text, sizeof text, "(errno = %d)", e);
    }
    return text;
}

const char* syserrmsg(int e) {
    const char* sys = strerrordesc_np(e);
    // Never returns null, so the result can be printed directly.
    return sys ? sys : "";
}

void hexdump(FILE* fp, const char* data, int len, int width) {
    // A null fp writes nothing at all, not even the heading.
    if (!fp) return;
    // A failed write shows in ferror(fp), where the caller who owns fp looks.
    (void)fprintf(fp, "-- Dumping %d Bytes -- \n", len);
    std::string lines = dumpLines(data, len, width);
    (void)fwrite(lines.data(), 1, lines.size(), fp);
}

}  // namespace etc
