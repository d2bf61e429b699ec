/*
 * Reads message catalogues. A language is chosen from the environment, the search templates are
 * expanded for several language candidates, and the first existing file is opened and checked
 * through its big-endian header and its chain of set records. Open catalogues live in a fixed
 * cache keyed by path. A descriptor is the catalogue's pointer and stays usable only while cached;
 * closing only marks the entry free for eviction. Sets are loaded at open when the flags hold
 * MC_LOAD_ALL, otherwise on first lookup. Loading converts each text from UTF-8 into the default
 * code set. Lookups find the set, then the message, by id.
 */
#include "mc_cat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "copy_cut.h"
#include "qel_conv.h"
#include "qel_locale.h"

// An entry stays after vkr_catclose; only eviction in MCCacheInsert frees the catalogue.
MCCacheEntry* MCCache[MC_CACHE_SLOTS];
// Advanced only by a cache hit in MCOpenCatalog. A new entry takes its current value without
// advancing it.
uint32_t MCCacheClock = 0;
// When not empty, it is appended as one more element after the search templates.
std::string MCAppPath;

namespace {

constexpr char kSystem[] = "Message Catalog System";
// With language "fr_FR" and name "app", the first template gives "/nlslib/fr_FR/app.cat".
constexpr char kDefaultTemplates[] = "/nlslib/%L/%N.cat:/nlslib/%N/%L";
constexpr size_t kCandidateSize = 32;

// Big-endian: the bytes 00 00 01 02 give 258.
int32_t be32(const unsigned char* p) {
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

void putBe32(unsigned char* p, int32_t v) {
    uint32_t u = uint32_t(v);
    p[0] = uint8_t(u >> 24), p[1] = uint8_t(u >> 16), p[2] = uint8_t(u >> 8), p[3] = uint8_t(u);
}

// Reads v's memory as big-endian bytes. On a little-endian host the bytes are reversed; on a
// big-endian host nothing changes. swapToFile is its inverse.
int32_t swapToHost(int32_t v) {
    unsigned char raw[4];
    memcpy(raw, &v, 4);
    return be32(raw);
}

int32_t swapToFile(int32_t v) {
    unsigned char raw[4];
    putBe32(raw, v);
    int32_t out;
    memcpy(&out, raw, 4);
    return out;
}

// Standard error is the last place left to report to; a failed write there has no one to tell.
void warnInvalid(const char* path) {
    (void)fprintf(stderr,
                  "%s: Attempted to use QOZ message catalog software to access\n%s which is not "
                  "a valid QOZ message catalog.\nMoving the QOZ message catalog directory to the "
                  "front of NLSPATH\nmay correct this problem.\n",
                  kSystem, path);
}

void noMemory() { (void)fprintf(stderr, "%s: no more memory.\n", kSystem); }

// Reads exactly len bytes at off; pread keeps no shared offset, so forked children that
// share the descriptor read side by side.
bool readAt(int fd, uint64_t fileSize, int64_t off, void* buf, size_t len) {
    // The length is compared with what remains after off, so off + len is never formed and cannot
    // overflow.
    if (off < 0 || uint64_t(off) > fileSize || len > fileSize - uint64_t(off)) return false;
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, static_cast<char*>(buf) + got, len - got, off_t(off + int64_t(got)));
        // An interrupted read is retried. Reaching end of file before len bytes gives false.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

// The pointers are nulled, so freeing the same set again does nothing.
void freeSet(MCSetT* set) {
    delete[] set->msgs;
    free(set->texts);
    set->msgs = nullptr;
    set->texts = nullptr;
    set->textsLen = 0;
}

// Closes the descriptor if it is still open, then frees every set and the catalogue itself.
void freeCatalog(MCCatT* cat) {
    if (!cat) return;
    if (cat->fd >= 0) close(cat->fd);
    if (cat->sets)
        for (int32_t i = 0; i < cat->numSets; ++i) freeSet(&cat->sets[i]);
    delete[] cat->sets;
    delete cat;
}

// A descriptor counts only while some cache entry holds it, whether in use or not.
bool knownDescriptor(vkr_catd catd) {
    for (MCCacheEntry* e : MCCache)
        if (e && e->catd == catd) return true;
    return false;
}

bool pathExists(const char* path) {
    struct stat st;
    // A cached path counts as existing without touching the file system.
    return MCCacheLookup(path) != nullptr || stat(path, &st) == 0;
}

}  // namespace

// ---- Byte order ----

namespace {

// The 32-bit fields of each record in file order (the header's after its 8-octet magic).
constexpr int32_t MCHeaderT::*kHeaderFields[] = {&MCHeaderT::majorVer, &MCHeaderT::minorVer,
                                                 &MCHeaderT::flags, &MCHeaderT::numSets,
                                                 &MCHeaderT::firstSet};
// Each record is read as consecutive 32-bit big-endian values in this order.
constexpr int32_t MCSetT::*kSetFields[] = {&MCSetT::setId,      &MCSetT::nextSet,
                                           &MCSetT::msgsOff,    &MCSetT::stringsOff,
                                           &MCSetT::stringsLen, &MCSetT::numMsgs,
                                           &MCSetT::invalid};
constexpr int32_t MCMsgT::*kMsgFields[] = {&MCMsgT::msgId, &MCMsgT::textOff, &MCMsgT::invalid};

// Field i comes from bytes 4i to 4i+3, so N fields take 4N bytes.
template <class T, size_t N>
void fieldsFromBe(const unsigned char* raw, T* rec, int32_t T::*const (&fields)[N]) {
    for (size_t i = 0; i < N; ++i) rec->*fields[i] = be32(raw + 4 * i);
}

template <class T, size_t N>
void fieldsToBe(const T* rec, unsigned char* raw, int32_t T::*const (&fields)[N]) {
    for (size_t i = 0; i < N; ++i) putBe32(raw + 4 * i, rec->*fields[i]);
}

}  // namespace

// The magic is copied as raw bytes; the numeric fields start at offset 8.
void ntoh_MCHeaderT(const unsigned char* raw, MCHeaderT* h) {
    memcpy(h->magic, raw, 8);
    fieldsFromBe(raw + 8, h, kHeaderFields);
}

void hton_MCHeaderT(const MCHeaderT* h, unsigned char* raw) {
    memcpy(raw, h->magic, 8);
    fieldsToBe(h, raw + 8, kHeaderFields);
}

void ntoh_MCSetT(const unsigned char* raw, MCSetT* s) { fieldsFromBe(raw, s, kSetFields); }
void hton_MCSetT(const MCSetT* s, unsigned char* raw) { fieldsToBe(s, raw, kSetFields); }
void ntoh_MCMsgT(const unsigned char* raw, MCMsgT* m) { fieldsFromBe(raw, m, kMsgFields); }
void hton_MCMsgT(const MCMsgT* m, unsigned char* raw) { fieldsToBe(m, raw, kMsgFields); }

// Swaps the in-memory fields in place; swapping twice restores them.
void ntoh_MCCatT(MCCatT* c) {
    c->loadType = swapToHost(c->loadType);
    c->fd = swapToHost(c->fd);
    c->numSets = swapToHost(c->numSets);
}

void hton_MCCatT(MCCatT* c) {
    c->loadType = swapToFile(c->loadType);
    c->fd = swapToFile(c->fd);
    c->numSets = swapToFile(c->numSets);
}

// ---- Opening ----

vkr_catd vkr_catopen(const char* name, int oflag) {
    char lang[256];
    // An oflag of 0 takes only LANG. Otherwise bit 0 must be set or the open gives -1, and LC_ALL,
    // then LC_MESSAGES, then LANG name the language.
    if (oflag == 0) {
        qel_os_lang_name(lang, sizeof lang);
    } else {
        if (!(oflag & 1)) return -1;
        const char* v = getenv("LC_ALL");
        if (!v) v = getenv("LC_MESSAGES");
        if (v)
            copyCut(lang, sizeof lang, v);
        else
            qel_os_lang_name(lang, sizeof lang);
    }
    const char* templates = getenv("NLSPATH");
    return catopen2(name, oflag, templates ? templates : kDefaultTemplates, lang);
}

// Expands one template element into out, giving false when out cannot hold the result and its
// terminator. For lang "fr_CA.UTF-8", %l gives "fr", %t gives "CA" and %c gives "UTF-8".
bool MCExpandPath(const char* elem, size_t elemLen, const char* lang, const char* name, char* out,
                  size_t outSize) {
    if (outSize == 0) return false;
    std::string res;
    std::string_view L(lang), N(name);
    size_t us = L.find('_'), dot = L.find('.');
    for (size_t i = 0; i < elemLen; ++i) {
        char c = elem[i];
        // A '%' that ends the element is kept literally.
        if (c != '%' || i + 1 == elemLen) {
            res += c;
            continue;
        }
        char d = elem[i + 1];
        if (d == '%') {  // the second percent sign starts a directive of its own
            res += '%';
            continue;
        }
        ++i;
        switch (d) {
        case 'L': res += L; break;
        case 'N': res += N; break;
        case 'l': res += L.substr(0, us != L.npos ? us : dot); break;
        case 't':
            // A "." before the "_" leaves no territory.
            if (us != L.npos && (dot == L.npos || dot > us))
                res += L.substr(us + 1, dot == L.npos ? L.npos : dot - us - 1);
            break;
        case 'c':
            if (dot != L.npos) res += L.substr(dot + 1);
            break;
        // An unknown directive is copied together with its '%'.
        default: res += '%'; res += d;
        }
        // Checking inside the loop stops as soon as the result no longer fits.
        if (res.size() >= outSize) return false;
    }
    if (res.size() >= outSize) return false;
    memcpy(out, res.c_str(), res.size() + 1);
    return true;
}

vkr_catd catopen2(const char* name, int oflag, const char* templates, const char* lang) {
    if (!name || !*name) return -1;
    // A name holding '/' is a path: it is opened directly, without templates, when it exists.
    if (strchr(name, '/')) {
        struct stat st;
        if (stat(name, &st) != 0) return -1;
        return MCOpenCatalog(name, oflag);
    }
    std::string list = templates ? templates : "";
    if (!MCAppPath.empty()) list += ":" + MCAppPath;

    // Up to four candidates, all tried in order for each template element.
    char cand[4][kCandidateSize];
    int n = 0;
    qel_canonical_loc(lang, cand[n], kCandidateSize);
    size_t alen = strlen(cand[0]);
    ++n;
    // Example: lang "fr_CA.UTF-8" gives "fr_CA", then "fr", then "fr_FR" from the language table,
    // then "C".
    if (alen > 2) copyCut(cand[n++], kCandidateSize, {cand[0], 2});
    char langName[kCandidateSize];
    qel_canonical_lang(lang, langName, kCandidateSize);
    // The language name is added only when it differs from the first candidate.
    if (strcmp(langName, cand[0]) != 0) copyCut(cand[n++], kCandidateSize, langName);
    copyCut(cand[n++], kCandidateSize, "C");

    char path[MC_PATH_MAX];
    bool found = false;
    size_t start = 0;
    // The end of the list ends the last element too, whatever its length.
    for (size_t i = 0; i <= list.size() && !found; ++i) {
        // An empty last element is not expanded.
        if (i == list.size() && start == i) break;
        char c = i < list.size() ? list[i] : ';';
        // A ';' always ends an element. A ':' ends one unless the element so far is a single
        // character, so "X:/dir/%N" stays whole.
        if (c != ';' && (c != ':' || i - start == 1)) continue;
        // Each candidate is expanded and tested in order; the first path that is cached or exists
        // ends the search.
        for (int k = 0; k < n && !found; ++k)
            found =
                MCExpandPath(list.data() + start, i - start, cand[k], name, path, sizeof path) &&
                pathExists(path);
        start = i + 1;
    }
    if (!found || !*path) return -1;
    return MCOpenCatalog(path, oflag);
}

MCCacheEntry* MCCacheLookup(const char* path) {
    for (MCCacheEntry* e : MCCache)
        if (e && strcmp(e->path, path) == 0) return e;
    return nullptr;
}

// Takes a free slot if there is one. Otherwise it evicts the entry not in use with the smallest
// lru value, closing and freeing its catalogue. Gives -1 when every slot is in use or memory runs
// out. The new entry starts in use.
int MCCacheInsert(const char* path, vkr_catd catd) {
    int slot = -1;
    for (int i = 0; i < MC_CACHE_SLOTS && slot < 0; ++i)
        if (!MCCache[i]) slot = i;
    if (slot < 0) {
        for (int i = 0; i < MC_CACHE_SLOTS; ++i)
            if (!MCCache[i]->inUse && (slot < 0 || MCCache[i]->lru < MCCache[slot]->lru)) slot = i;
        if (slot < 0) return -1;
        real_catclose(MCCache[slot]->catd);
        free(MCCache[slot]->path);
        delete MCCache[slot];
        MCCache[slot] = nullptr;
    }
    auto* e = new (std::nothrow) MCCacheEntry;
    char* copy = strdup(path);
    if (!e || !copy) {
        delete e;
        free(copy);
        return -1;
    }
    *e = MCCacheEntry{copy, catd, MCCacheClock, 1};
    MCCache[slot] = e;
    return 0;
}

// Gives -1 for open, version, set-count and memory failures, 0 when the file is not a valid
// catalogue, and otherwise the descriptor, which is the same one for every open of the same path
// while it is cached.
vkr_catd MCOpenCatalog(const char* path, int oflag) {
    if (MCCacheEntry* e = MCCacheLookup(path)) {
        // A repeat open stamps the entry with the clock, making it the most recent, and marks it
        // in use again.
        e->lru = MCCacheClock++;
        e->inUse = 1;
        return e->catd;
    }
    auto* cat = new (std::nothrow) MCCatT{oflag, -1, 0, nullptr, 0};
    if (!cat) {
        noMemory();
        return -1;
    }
    // Non-blocking, and no FIFO or socket: a start must not wait for a writer that may never
    // come, and a catalogue is read at offsets anyway.
    cat->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (cat->fd < 0 || fstat(cat->fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        freeCatalog(cat);
        return -1;
    }
    cat->fileSize = uint64_t(st.st_size);

    unsigned char raw[MC_HEADER_SIZE];
    MCHeaderT hdr;
    if (!readAt(cat->fd, cat->fileSize, 0, raw, sizeof raw) ||
        (ntoh_MCHeaderT(raw, &hdr), memcmp(hdr.magic, MC_MAGIC, 8) != 0)) {
        warnInvalid(path);
        freeCatalog(cat);
        // A short header or bad magic gives 0, like the other invalid-format exits.
        return 0;
    }
    if (hdr.majorVer != MC_MAJOR_VERSION) {
        (void)fprintf(stderr, "%s: %s is version %ld, we need %d.\n", kSystem, path,
                      long(hdr.majorVer), MC_MAJOR_VERSION);
        freeCatalog(cat);
        return -1;
    }
    if (hdr.numSets < 1) {
        (void)fprintf(stderr, "%s: %s has %ld sets!\n", kSystem, path, long(hdr.numSets));
        freeCatalog(cat);
        return -1;
    }
    // More sets than records fit in the file cannot be read.
    uint64_t maxRecords = cat->fileSize / MC_SET_SIZE;
    if (uint64_t(hdr.numSets) > maxRecords) {
        warnInvalid(path);
        freeCatalog(cat);
        return 0;
    }
    cat->sets = new (std::nothrow) MCSetT[size_t(hdr.numSets)];
    if (!cat->sets) {
        noMemory();
        freeCatalog(cat);
        return -1;
    }
    cat->numSets = hdr.numSets;

    // Follow the chain; a chain that visits more records than the file holds is looping.
    int64_t off = hdr.firstSet;
    int32_t count = 0;
    uint64_t visits = 0;
    // Only valid records count toward numSets. Invalid ones are skipped but still add to visits,
    // so a chain of invalid records cannot loop past maxRecords.
    while (count < cat->numSets) {
        MCSetT* set = &cat->sets[count];
        if (++visits > maxRecords || !readAt(cat->fd, cat->fileSize, off, raw, MC_SET_SIZE)) {
            warnInvalid(path);
            freeCatalog(cat);
            return 0;
        }
        ntoh_MCSetT(raw, set);
        // nextSet is taken before the invalid test, so a skipped record still moves the walk on.
        off = set->nextSet;
        if (set->invalid) continue;
        ++count;
        if (cat->loadType & MC_LOAD_ALL) {
            int r = MCLoadSet(cat, set);
            if (r != 1) {
                if (r == 0)
                    warnInvalid(path);
                else
                    noMemory();
                freeCatalog(cat);
                return r == 0 ? 0 : -1;
            }
        } else {
            // -1 marks the set as not yet loaded; MCGetSet loads it on first lookup.
            set->invalid = -1;
        }
    }
    // With every set loaded nothing more is read, so the descriptor is closed; MCLoadSet then
    // refuses to run for this catalogue.
    if (cat->loadType & MC_LOAD_ALL) {
        close(cat->fd);
        cat->fd = -1;
    }
    auto catd = reinterpret_cast<vkr_catd>(cat);
    // When no cache slot can be had the catalogue is freed, since vkr_catgets refuses any
    // descriptor the cache does not hold.
    if (MCCacheInsert(path, catd) != 0) {
        freeCatalog(cat);
        return -1;
    }
    return catd;
}

// ---- Sets and messages ----

int MCLoadSet(MCCatT* cat, MCSetT* set) {
    // Gives 1 when loaded, 0 for data that does not fit the file or when there is no open
    // descriptor, and -1 when memory runs out. Buffers allocated here are freed on failure.
    if (!cat || !set || cat->fd < 0) return 0;
    if (set->stringsLen < 0 || set->numMsgs < 0 || set->msgsOff < 0) return 0;
    size_t blockLen = size_t(set->stringsLen);
    size_t numMsgs = size_t(set->numMsgs);
    // numMsgs may not exceed the whole records between msgsOff and the end of the file; a msgsOff
    // past the end allows none.
    if (numMsgs >
        (cat->fileSize - std::min<uint64_t>(cat->fileSize, uint64_t(set->msgsOff))) / MC_MSG_SIZE)
        return 0;
    // The string block must lie inside the file before anything is allocated for it.
    if (set->stringsOff < 0 || uint64_t(set->stringsOff) > cat->fileSize ||
        blockLen > cat->fileSize - uint64_t(set->stringsOff))
        return 0;

    char* block = static_cast<char*>(malloc(blockLen ? blockLen : 1));
    if (!block) return -1;
    if (!readAt(cat->fd, cat->fileSize, set->stringsOff, block, blockLen)) {
        free(block);
        return 0;
    }
    // The converted texts get room for twice the UTF-8 block's length; once that fills, later
    // texts become empty.
    set->textsLen = 2 * blockLen;
    set->texts = static_cast<char*>(malloc(set->textsLen ? set->textsLen : 1));
    set->msgs = new (std::nothrow) MCMsgT[numMsgs ? numMsgs : 1];
    if (!set->texts || !set->msgs) {
        free(block);
        freeSet(set);
        return -1;
    }

    // Read the records in chunks, keeping the valid ones, until numMsgs are stored.
    int64_t off = set->msgsOff;
    size_t stored = 0;
    // Holds 256 message records per read.
    unsigned char chunk[MC_MSG_SIZE * 256];
    while (stored < numMsgs) {
        uint64_t left = cat->fileSize > uint64_t(off) ? cat->fileSize - uint64_t(off) : 0;
        // Each read is limited to the chunk, to the records still needed, and to the whole records
        // left in the file. A result of zero means the file ran out before numMsgs valid records.
        size_t want = std::min<size_t>({sizeof chunk, (numMsgs - stored) * MC_MSG_SIZE,
                                        size_t(left / MC_MSG_SIZE * MC_MSG_SIZE)});
        if (want == 0 || !readAt(cat->fd, cat->fileSize, off, chunk, want)) {
            free(block);
            freeSet(set);
            return 0;
        }
        off += int64_t(want);
        for (size_t i = 0; i < want && stored < numMsgs; i += MC_MSG_SIZE) {
            MCMsgT m;
            ntoh_MCMsgT(chunk + i, &m);
            // Invalid records are skipped without counting, so reading continues past them.
            if (!m.invalid) set->msgs[stored++] = m;
        }
    }

    // Convert each text into the default code set; a text outside the block or without its
    // terminator inside it stays unusable, and a full text block gives empty texts.
    static const char kEmpty[] = "";
    size_t used = 0;
    for (size_t i = 0; i < numMsgs; ++i) {
        MCMsgT& m = set->msgs[i];
        m.text = nullptr;
        // textOff is relative to the string block.
        if (m.textOff < 0 || size_t(m.textOff) >= blockLen) continue;
        const char* src = block + m.textOff;
        if (!memchr(src, '\0', blockLen - size_t(m.textOff))) continue;
        size_t room = set->textsLen - used;
        if (room == 0) {
            m.text = kEmpty;
            continue;
        }
        int room32 = room > INT32_MAX ? INT32_MAX : int(room);
        // A null code set means the default one. -1 takes the terminated text, and the result
        // counts the bytes written including the terminator, so used moves past it.
        int n = qel_from_utf8(nullptr, src, -1, set->texts + used, room32);
        m.text = set->texts + used;
        used += size_t(n);
    }
    free(block);
    // 0 marks the set as loaded, so MCGetSet does not load it again and MCGetMsg accepts it.
    set->invalid = 0;
    return 1;
}

// Searches sets ordered by ascending setId. The first guess is index setId, or the middle when
// setId is past the end. When a smaller id is found, the upper bound shrinks to cur + (id -
// setId), because distinct ascending ids climb by at least one per index. Steps are capped at
// numSets + 64. A found but unloaded set is loaded here; if that fails it stays invalid and
// MCGetMsg gives null.
MCSetT* MCGetSet(MCCatT* cat, int setId) {
    if (!cat || setId < 0 || cat->numSets < 1) return nullptr;
    int64_t id = setId, n = cat->numSets;
    int64_t lo = 0, hi, cur;
    if (id == 0)
        cur = hi = 0;
    else if (id < n)
        cur = hi = id;
    else
        hi = n - 1, cur = hi / 2;
    MCSetT* found = nullptr;
    for (int64_t steps = 0; steps <= n + 64; ++steps) {
        if (lo > hi || cur < lo || cur > hi || cur < 0 || cur >= n) break;
        MCSetT* s = &cat->sets[cur];
        int dir;
        if (s->setId == id) {
            found = s;
            break;
        }
        if (s->setId < id) {
            lo = cur + 1;
            if (cur + (id - s->setId) < hi) hi = cur + (id - s->setId);
            dir = 1;
        } else {
            hi = cur;
            dir = -1;
        }
        int64_t m = lo + (hi - lo) / 2;
        // When the midpoint equals cur, one step in the search direction avoids probing the same
        // record again.
        cur = m == cur ? cur + dir : m;
    }
    if (found && found->invalid) MCLoadSet(cat, found);
    return found;
}

// Message ids start at 1, so the first guess is index msgId - 1, with an exclusive upper bound.
// Example: ids 1, 2, 3, 5, 6 and msgId 5: index 4 holds 6, so hi becomes 4 and cur moves back 2 to
// index 2, which holds 3. lo becomes 3, the span is 1, and cur steps to index 3 and finds 5.
MCMsgT* MCGetMsg(MCSetT* set, int msgId) {
    if (!set || set->invalid || !set->msgs || msgId < 1 || set->numMsgs < 1) return nullptr;
    int64_t id = msgId, n = set->numMsgs;
    int64_t lo = 0, hi, cur;
    if (id - 1 < n)
        cur = id - 1, hi = id;
    else
        hi = n, cur = hi / 2;
    for (int64_t steps = 0; steps <= n + 64; ++steps) {
        if (cur < lo || cur >= hi || cur >= n) return nullptr;
        MCMsgT* m = &set->msgs[cur];
        int dir;
        if (m->msgId == id) return m;
        if (m->msgId < id) {
            lo = cur + 1;
            if ((id - m->msgId) + cur + 1 < hi) hi = (id - m->msgId) + cur + 1;
            dir = 1;
        } else {
            hi = cur;
            dir = -1;
        }
        if (lo >= hi) return nullptr;
        int64_t d = hi - lo;
        cur += d == 1 ? dir : d / 2 * dir;
    }
    return nullptr;
}

// -1 and 0 are the failure results of the open functions, so both give the default text.
const char* vkr_catgets(vkr_catd catd, int setId, int msgId, const char* def) {
    // Only a catalogue the cache still holds is read: a descriptor kept past its eviction
    // gives the default text.
    if (catd == -1 || catd == 0 || !knownDescriptor(catd)) return def;
    auto* cat = reinterpret_cast<MCCatT*>(catd);
    MCMsgT* m = MCGetMsg(MCGetSet(cat, setId), msgId);
    // A message whose text lay outside the block or lacked a terminator has a null text and also
    // gives the default.
    return m && m->text ? m->text : def;
}

// Only clears the in-use mark so that the entry may be evicted; the catalogue stays cached and its
// descriptor keeps working until then. Gives -1 when no in-use entry holds the descriptor.
int vkr_catclose(vkr_catd catd) {
    for (MCCacheEntry* e : MCCache)
        if (e && e->catd == catd && e->inUse) {
            e->inUse = 0;
            return 0;
        }
    return -1;
}

// Frees the catalogue outright; the failure descriptors -1 and 0 are ignored.
void real_catclose(vkr_catd catd) {
    if (catd == -1 || catd == 0) return;
    freeCatalog(reinterpret_cast<MCCatT*>(catd));
}
