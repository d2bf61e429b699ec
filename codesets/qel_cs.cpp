/*
 * Builds and tracks code-set objects. qel_cs_new gives a fresh UTF-8 object for "UTF8". For any
 * other name it searches the table directories, follows redirection files, and copies the table
 * image into a heap object whose kind and header fields come from fixed offsets. qel_init runs
 * once, lazily, from the default-set accessors. It turns the environment's code set into a table
 * name (prefix dropped, letters and digits upper-cased, then the aliases file) and makes that
 * table, or "DEFAULT", both the default and the locale code set. Until then, and after any free,
 * both globals point at the static pass-through object.
 */
#include "qel_cs.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Ascii.h"
#include "copy_cut.h"

namespace {

// The built-in UTF-8 object. Every field but its kind keeps the struct's defaults, so it has no
// table.
qel_cs_t utf8Object = [] {
    qel_cs_t cs;
    cs.kind = QEL_UTF8;
    return cs;
}();
// Default-constructed, so its kind is QEL_OS and bytes pass through it unchanged.
qel_cs_t osObject;

// Code-set names of the form "QEL-..." name our own tables; the prefix is not part of the
// table's file name.
constexpr char kVendorPrefix[] = "QEL";

constexpr size_t kPathMax = 256;   // a table path and its terminator
constexpr int kMaxTableFiles = 5;  // files opened for one name, redirections included

// Little-endian: the bytes 0x00 0x11 give 0x1100, the EBCDIC marker.
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// An empty variable counts as unset, so callers skip it like a missing one.
const char* envValue(const char* name) {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

// The size test comes first, so every fixed header offset, up to the end of the byte classes, lies
// inside the image before anything is compared.
bool isTable(const unsigned char* image, size_t size) {
    return size >= qel_table::kFixedSize && memcmp(image + qel_table::kMagic, "ucv", 3) == 0;
}

// Reads a regular file whole. Null on any failure.
unsigned char* readWhole(const std::string& path, size_t* size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    unsigned char* buf = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size_t want = size_t(st.st_size);
        // One byte is allocated for an empty file so that null still means failure only.
        buf = static_cast<unsigned char*>(malloc(want ? want : 1));
        size_t got = 0;
        while (buf && got < want) {
            ssize_t n = read(fd, buf + got, want - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        // A short read or a read error discards the buffer, so a partly read table is never
        // returned.
        if (buf && got != want) {
            free(buf);
            buf = nullptr;
        }
        *size = want;
    }
    close(fd);
    return buf;
}

// Looks for the table in one directory ("" for the working directory), following
// redirections. The image is returned owned, with its size.
unsigned char* loadFromDir(const std::string& dir, const char* name, size_t* size) {
    std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
    std::string dirPart = dir.empty() ? std::string() : dir + "/";
    // The bound caps how many files one name may open, so redirections that point at each other
    // stop after five opens.
    for (int opened = 0; opened < kMaxTableFiles; ++opened) {
        // A path that would not fit 256 bytes with its terminator ends the search in this
        // directory.
        if (path.size() >= kPathMax - 1) return nullptr;
        size_t len = 0;
        unsigned char* image = readWhole(path, &len);
        if (!image) return nullptr;
        if (isTable(image, len)) {
            *size = len;
            return image;
        }
        // Not a table: it names another file of the same directory.
        std::string target;
        // Only printable non-space bytes are kept, so spaces and a trailing newline drop out: "ABC
        // \n" names "ABC".
        for (size_t i = 0; i < len && target.size() < kPathMax; ++i) {
            unsigned char c = image[i];
            if (c != ' ' && c >= 0x20 && c != 0x7F) target += char(c);
        }
        free(image);
        if (target.empty()) return nullptr;
        // The target is joined to the directory being searched, so the next pass reads it from
        // that same directory.
        path = dirPart + target;
    }
    return nullptr;
}

// Directories are tried in the order QELDIR/codeset, QELDIR, BINDIR/../generic/codeset, then the
// working directory. The first that yields a table wins, so a failed redirection in one directory
// moves the search on to the next.
unsigned char* findTable(const char* name, size_t* size) {
    std::string dirs[4];
    int n = 0;
    if (const char* q = envValue("QELDIR")) {
        dirs[n++] = std::string(q) + "/codeset";
        dirs[n++] = q;
    }
    if (const char* b = envValue("BINDIR")) dirs[n++] = std::string(b) + "/../generic/codeset";
    dirs[n++] = "";
    for (int i = 0; i < n; ++i)
        if (unsigned char* image = loadFromDir(dirs[i], name, size)) return image;
    return nullptr;
}

// The aliases file is looked for in QELDIR/codeset, then QELDIR, then the working directory. The
// "e" mode letter asks for a close-on-exec stream.
FILE* openAliases() {
    if (const char* q = envValue("QELDIR")) {
        std::string p = std::string(q) + "/codeset/aliases";
        if (FILE* f = fopen(p.c_str(), "re")) return f;
        p = std::string(q) + "/aliases";
        if (FILE* f = fopen(p.c_str(), "re")) return f;
    }
    return fopen("aliases", "re");
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Both start at the pass-through object and are repointed only by qel_init, qel_set_def_cs or
// qel_cs_free.
qel_cs_t* def_cs = &osObject;
qel_cs_t* os_loc_cs = &osObject;
qel_cs_t* const utf8_cs = &utf8Object;
qel_cs_t* const os_cs = &osObject;
unsigned char qel_initialized = 0;

qel_cs_t* qel_cs_from_image(const unsigned char* image, size_t size) {
    // tableSize is 32 bits wide, so larger images are refused rather than truncated.
    if (!image || !isTable(image, size) || size > UINT32_MAX) return nullptr;
    auto* copy = static_cast<unsigned char*>(malloc(size));
    if (!copy) return nullptr;
    memcpy(copy, image, size);
    auto* cs = new (std::nothrow) qel_cs_t;
    if (!cs) {
        free(copy);
        return nullptr;
    }
    cs->table = copy;
    cs->tableSize = uint32_t(size);
    // The EBCDIC marker outranks the kind field: a table carrying it is single-byte EBCDIC
    // whatever its kind says.
    cs->kind = le16(copy + qel_table::kEbcdicMark) == qel_table::kEbcdicMarker
                   ? uint16_t(QEL_EBCDIC_SBCS)
                   : le16(copy + qel_table::kKind);
    cs->tableBased = 1;
    cs->hdr62 = le16(copy + qel_table::kHdr62);
    cs->hdr56 = le16(copy + qel_table::kHdr56);
    memcpy(cs->hdr64, copy + qel_table::kHdr64, sizeof cs->hdr64);
    return cs;
}

// "UTF8" matches only exactly and yields a new heap object, not utf8_cs, so qel_cs_free releases
// it like any other object.
qel_cs_t* qel_cs_new(const char* name) {
    if (!name || !*name) return nullptr;
    if (strcmp(name, "UTF8") == 0) {
        auto* cs = new (std::nothrow) qel_cs_t;
        if (cs) cs->kind = QEL_UTF8;
        return cs;
    }
    size_t size = 0;
    unsigned char* image = findTable(name, &size);
    if (!image) return nullptr;
    qel_cs_t* cs = qel_cs_from_image(image, size);
    free(image);
    return cs;
}

// Globals naming the object are repointed to the pass-through object before it is freed, so none
// is left dangling. The two static objects are never freed.
void qel_cs_free(qel_cs_t* cs) {
    if (!cs || cs == utf8_cs || cs == os_cs) return;
    if (cs == def_cs) def_cs = os_cs;
    if (cs == os_loc_cs) os_loc_cs = os_cs;
    free(cs->table);
    delete cs;
}

void qel_init() {
    if (qel_initialized) return;
    // The flag is set before the work because qel_set_def_cs calls qel_init again; set afterwards,
    // that call would recurse.
    qel_initialized = 1;
    char name[128];
    qel_os_cs_name(name, sizeof name);
    qel_cs_t* cs = qel_cs_new(name);
    // When neither the locale's table nor "DEFAULT" loads, both globals stay on the pass-through
    // object.
    if (!cs) cs = qel_cs_new("DEFAULT");
    if (cs) {
        qel_set_def_cs(cs);
        os_loc_cs = cs;
    }
}

void qel_uninit() {
    if (!qel_initialized) return;
    qel_initialized = 0;
    // Freeing one resets every global that designates it, so a shared object goes once.
    qel_cs_free(def_cs);
    // When os_loc_cs was the same object, the first free already repointed it to os_cs, so this
    // call returns at once.
    qel_cs_free(os_loc_cs);
}

void qel_set_def_cs(qel_cs_t* cs) {
    // Initialising first means a later lazy qel_init cannot overwrite the caller's choice. A null
    // cs restores the pass-through object.
    qel_init();
    def_cs = cs ? cs : os_cs;
}

qel_cs_t* qel_get_def_cs() {
    qel_init();
    return def_cs;
}

const unsigned char* qel_cs_table(qel_cs_t* cs, unsigned* size) {
    if (!cs) cs = qel_get_def_cs();
    // Objects without a table, such as the UTF-8 and pass-through ones, give a null table and a
    // size of 0.
    if (size) *size = cs->table ? cs->tableSize : 0;
    return cs->table;
}

// Works in two steps: the raw name of the environment's code set, then its table-file form.
int qel_os_cs_name(char* out, int size) {
    if (size <= 0) return 1;
    char raw[128];
    get_cs_name(raw, sizeof raw);
    return get_table_name(raw, out, size);
}

int get_cs_name(char* out, int size) {
    if (size <= 0) return 1;
    const char* name = envValue("QEL_CODESET");
    std::string found;
    if (!name) {
        // The process locale stays as it is: the environment's locale is read on the side.
        locale_t loc = newlocale(LC_ALL_MASK, "", locale_t(0));
        if (loc) {
            found = nl_langinfo_l(CODESET, loc);
            freelocale(loc);
        } else {
            // When no locale can be built from the environment, the process's current locale is
            // asked instead.
            found = nl_langinfo(CODESET);
        }
        // An empty answer becomes "ISO88591".
        name = found.empty() ? "ISO88591" : found.c_str();
    }
    copyCut(out, size_t(size), name);
    return 0;
}

int get_table_name(const char* name, char* out, int size) {
    if (size <= 0) return 1;
    if (!name) name = "";
    size_t plen = sizeof kVendorPrefix - 1;
    // The prefix is dropped case-insensitively, and only when more follows it: "qel-ABC" becomes
    // "-ABC" (then "ABC" below), while "QEL" alone stays.
    if (strlen(name) > plen && ascii::equalsIgnoreCase(std::string_view(name, plen), kVendorPrefix))
        name += plen;
    int n = 0;
    for (; *name && n < size - 1; ++name)
        if (ascii::isAlnum(*name)) out[n++] = ascii::toUpper(*name);
    out[n] = '\0';
    get_alias(out, size);
    return 0;
}

// Replaces name with the second word of the first line whose first word equals it exactly. Gives 1
// only when no aliases file opens, otherwise 0, whether or not a line matched.
int get_alias(char* name, int size) {
    FILE* f = openAliases();
    if (!f) return 1;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    constexpr size_t kLineMax = 127;  // longer lines are judged on their first 127 bytes
    while ((len = getline(&line, &cap, f)) >= 0) {
        size_t n = size_t(len);
        bool cut = n > kLineMax;
        if (cut) n = kLineMax;
        // Empty lines and lines with '#' in the first column are skipped.
        if (n == 0 || line[0] == '#') continue;
        size_t i = 0;
        while (i < n && isBlank(line[i])) ++i;
        size_t w1 = i;
        while (i < n && !isBlank(line[i]) && line[i] != '\n') ++i;
        size_t w1len = i - w1;
        while (i < n && isBlank(line[i])) ++i;
        size_t w2 = i;
        while (i < n && !isBlank(line[i]) && line[i] != '\n' && line[i] != '\r') ++i;
        size_t w2len = i - w2;
        // The second word must end inside the line read, not at the cut.
        bool ended = i < n || !cut;
        if (w1len == 0 || w2len == 0 || !ended) continue;
        if (strlen(name) != w1len || memcmp(name, line + w1, w1len) != 0) continue;
        // A match whose alias would not fit leaves name unchanged but still ends the search, so
        // later lines are never tried.
        if (size > 0 && w2len < size_t(size)) copyCut(name, size_t(size), {line + w2, w2len});
        break;
    }
    free(line);
    (void)fclose(f);  // read only: a failed close loses nothing
    return 0;
}
