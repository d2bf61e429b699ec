/*
 * Converts text between a code set's local bytes and UTF-8 or UCS-2, in both directions, using the
 * code set's loaded table image plus built-in EBCDIC invariant tables. The four _r entry points
 * pick a converter from the code set's kind, or pass bytes through when a table-based kind lacks a
 * usable table. Each converter then runs a decode-then-encode loop that advances the caller's
 * source and destination pointers and returns 0 when done, 1 when output room runs out, or 2 when
 * the input ends inside a character. Shift state for EBCDIC double-byte text lives in the qel_cs_t
 * (inShift, outShift), and a call with a null source resets or flushes it. The whole-string
 * wrappers work on a copy of the code set, so each run starts from the same state, and the alloc
 * wrappers fill a malloc'd buffer that qel_free releases.
 */
#include "qel_conv.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// ---- EBCDIC invariant characters (code page 037, except U+000A which is 0x15 here) ----

struct Invariant {
    // Every listed value is below 0x80, so one byte holds it; digits and letters are not listed
    // but added by makeInvariants.
    uint8_t ucs;
    uint8_t eb;
};

// Each pair goes into both directions through InvariantTables::add, so a later pair that repeats a
// value on either side would overwrite the earlier entry there.
constexpr Invariant kInvariants[] = {
    {0x00, 0x00}, {0x01, 0x01}, {0x02, 0x02}, {0x03, 0x03}, {0x04, 0x37}, {0x05, 0x2D},
    {0x06, 0x2E}, {0x07, 0x2F}, {0x08, 0x16}, {0x09, 0x05}, {0x0A, 0x15}, {0x0B, 0x0B},
    {0x0C, 0x0C}, {0x0D, 0x0D}, {0x0E, 0x0E}, {0x0F, 0x0F}, {0x10, 0x10}, {0x11, 0x11},
    {0x12, 0x12}, {0x13, 0x13}, {0x14, 0x3C}, {0x15, 0x3D}, {0x16, 0x32}, {0x17, 0x26},
    {0x18, 0x18}, {0x19, 0x19}, {0x1A, 0x3F}, {0x1B, 0x27}, {0x1C, 0x1C}, {0x1D, 0x1D},
    {0x1E, 0x1E}, {0x1F, 0x1F}, {0x7F, 0x07}, {' ', 0x40},  {'%', 0x6C},  {'&', 0x50},
    {'\'', 0x7D}, {'(', 0x4D},  {')', 0x5D},  {'*', 0x5C},  {'+', 0x4E},  {',', 0x6B},
    {'-', 0x60},  {'.', 0x4B},  {'/', 0x61},  {':', 0x7A},  {';', 0x5E},  {'<', 0x4C},
    {'=', 0x7E},  {'>', 0x6E},  {'?', 0x6F},  {'_', 0x6D},
};

// The flag arrays say which entries are real, because a zero in a map array is itself a valid
// mapping (U+0000 to 0x00).
struct InvariantTables {
    std::array<unsigned char, 256> ucsFlag{}, ucsToEb{}, ebFlag{};
    std::array<qel_wchar, 256> ebToUcs{};
    constexpr void add(uint8_t ucs, uint8_t eb) {
        ucsFlag[ucs] = 1;
        ucsToEb[ucs] = eb;
        ebFlag[eb] = 1;
        ebToUcs[eb] = ucs;
    }
};

// Worked example: k = 9 ('J') gives off 0x11, so 'J' maps to 0xD1 and 'j' to 0x91; k = 18 ('S')
// gives off 0x22, so 'S' maps to 0xE2.
constexpr InvariantTables makeInvariants() {
    InvariantTables t;
    for (const Invariant& i : kInvariants) t.add(i.ucs, i.eb);
    for (int d = 0; d < 10; ++d) t.add(uint8_t('0' + d), uint8_t(0xF0 + d));
    for (int k = 0; k < 26; ++k) {
        // Letters sit in three runs per case: A-I, J-R, S-Z.
        uint8_t off = k < 9    ? uint8_t(0x01 + k)
                      : k < 18 ? uint8_t(0x11 + k - 9)
                               : uint8_t(0x22 + k - 18);
        t.add(uint8_t('A' + k), uint8_t(0xC0 + off));
        t.add(uint8_t('a' + k), uint8_t(0x80 + off));
    }
    return t;
}

// Being constexpr, the tables are built at compile time, so no converter depends on initialisation
// order.
constexpr InvariantTables kInv = makeInvariants();

constexpr qel_byte SO = 0x0E;
constexpr qel_byte SI = 0x0F;
constexpr qel_byte kEbcdicQuestion = 0x6F;
// Tables use this value for "no mapping"; dbcsCode returns it, and orQuestion and the encoders
// turn it into a question mark.
constexpr uint32_t kNoChar = 0xFFFF;

// ---- Bounded table reads: anything outside the image is "no mapping" ----

bool tblByte(const qel_cs_t* cs, uint64_t off, uint32_t* out) {
    // A missing table or an offset at or past the end counts as no mapping, and the caller falls
    // back to '?'.
    if (!cs->table || off >= cs->tableSize) return false;
    *out = cs->table[off];
    return true;
}

bool tblU16(const qel_cs_t* cs, uint64_t off, uint32_t* out) {
    // Table words are little-endian: bytes 0x34 0x12 at off give 0x1234.
    if (!cs->table || off + 2 > cs->tableSize) return false;
    *out = uint32_t(cs->table[off] | cs->table[off + 1] << 8);
    return true;
}

// Reads the mapping area's start from the first four table bytes, little-endian, without a bounds
// check; the dispatchers only route to table converters when the table is at least
// qel_table::kFixedSize bytes.
uint64_t area(const qel_cs_t* cs) {
    const unsigned char* t = cs->table;
    return uint64_t(t[0]) | uint64_t(t[1]) << 8 | uint64_t(t[2]) << 16 | uint64_t(t[3]) << 24;
}

// Start of the mapping-area page for v's high byte; pages are addressed in 4-byte units.
bool pageBase(const qel_cs_t* cs, uint32_t v, uint64_t* base) {
    uint32_t p;
    // Worked example: v = 0x0123 has high byte 0x01, so the word at kPages + 2 is read; if it is
    // 5, the page starts at area + 20.
    if (!tblU16(cs, qel_table::kPages + 2ull * (v >> 8 & 0xFF), &p)) return false;
    *base = area(cs) + 4ull * p;
    return true;
}

// ---- Decoding UTF-8 and UCS-2 sources ----

// 0 with the value and length, or 2 when the input ends inside the character.
// Overlong forms and characters beyond UCS-2 decode to '?' over their whole length.
int decodeUtf8(const qel_byte* p, const qel_byte* end, uint32_t* v, size_t* len) {
    // Worked example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with length 2; C0 80 decodes to 0,
    // which is below 0x80, so it becomes '?' over both bytes. Lone continuation bytes and leads of
    // 0xF8 and up become '?' over one byte.
    qel_byte b = p[0];
    size_t have = size_t(end - p);
    if (b < 0x80) {
        *v = b, *len = 1;
    } else if (b < 0xC0 || b >= 0xF8) {
        *v = '?', *len = 1;
    } else if (b < 0xE0) {
        // Returning 2 before reading p[1] keeps the cut character unconsumed, so the caller can
        // supply the rest and call again.
        if (have < 2) return 2;
        *v = uint32_t(b & 0x1F) << 6 | (p[1] & 0x3F), *len = 2;
        if (*v < 0x80) *v = '?';
    } else if (b < 0xF0) {
        if (have < 3) return 2;
        *v = uint32_t(b & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), *len = 3;
        if (*v < 0x800) *v = '?';
    } else {
        // Four-byte forms encode values beyond 0xFFFF, which no 16-bit value can hold, so they are
        // skipped as one '?'.
        if (have < 4) return 2;
        *v = '?', *len = 4;
    }
    return 0;
}

// Adapts UTF-8 input to fromLoop and ebcdicDbcsFrom: the unit type and one decode step.
struct Utf8Src {
    using unit = qel_byte;
    static int decode(const unit* p, const unit* end, uint32_t* v, size_t* len) {
        return decodeUtf8(p, end, v, len);
    }
};

// Each UCS-2 unit is taken as one value, so this decode never reports a cut character.
struct Ucs2Src {
    using unit = qel_wchar;
    static int decode(const unit* p, const unit*, uint32_t* v, size_t* len) {
        *v = *p, *len = 1;
        return 0;
    }
};

// Every value reaching this fits in 16 bits, so three bytes are the most it writes; for example
// 0xE9 becomes C3 A9.
size_t encodeUtf8(uint32_t v, qel_byte* out) {
    if (v < 0x80) {
        out[0] = qel_byte(v);
        return 1;
    }
    if (v < 0x800) {
        out[0] = qel_byte(0xC0 | v >> 6);
        out[1] = qel_byte(0x80 | (v & 0x3F));
        return 2;
    }
    out[0] = qel_byte(0xE0 | v >> 12);
    out[1] = qel_byte(0x80 | (v >> 6 & 0x3F));
    out[2] = qel_byte(0x80 | (v & 0x3F));
    return 3;
}

// ---- Encoding one UCS value into local bytes (stateless kinds) ----

constexpr size_t kMaxLocal = 16;  // 14 prefix bytes and two more

// The substitution byte of the table stands for unmappable values, except for the one value
// the table says it really is.
bool isSubstitute(const qel_cs_t* cs, uint32_t byte, uint32_t v) {
    // The substitute value is read big-endian, unlike tblU16. For example, with substitution byte
    // 0x1A and own value 0x001A, U+001A keeps byte 0x1A and any other value mapped to 0x1A becomes
    // '?'; kNoChar is always treated as unmappable.
    uint32_t sub = cs->table[qel_table::kSubByte];
    uint32_t own =
        uint32_t(cs->table[qel_table::kSubValue] << 8 | cs->table[qel_table::kSubValue + 1]);
    return byte == sub && (v != own || v == kNoChar);
}

// Values below 0x80 are written unchanged; others take one byte from the page of their high byte,
// indexed by their low byte.
size_t encSbcs(const qel_cs_t* cs, uint32_t v, qel_byte* out) {
    uint64_t base;
    uint32_t b;
    if (v < 0x80)
        b = v;
    else if (!pageBase(cs, v, &base) || !tblByte(cs, base + (v & 0xFF), &b) ||
             isSubstitute(cs, b, v))
        b = '?';
    out[0] = qel_byte(b);
    return 1;
}

// Invariant characters bypass the table, and failures give the EBCDIC question mark instead of the
// ASCII one.
size_t encEbcdicSbcs(const qel_cs_t* cs, uint32_t v, qel_byte* out) {
    uint64_t base;
    uint32_t b;
    if (v < 0x100 && kInv.ucsFlag[v])
        b = kInv.ucsToEb[v];
    else if (!pageBase(cs, v, &base) || !tblByte(cs, base + (v & 0xFF), &b) ||
             isSubstitute(cs, b, v))
        b = kEbcdicQuestion;
    out[0] = qel_byte(b);
    return 1;
}

// The 16-bit local code of v from a double-byte table, or kNoChar.
uint32_t dbcsCode(const qel_cs_t* cs, uint32_t v) {
    uint64_t base;
    uint32_t code;
    if (!pageBase(cs, v, &base) || !tblU16(cs, base + 2ull * (v & 0xFF), &code)) return kNoChar;
    return code;
}

// Codes above 0xFF go out high byte first: code 0x8140 writes 81 40, and code 0x41 writes the
// single byte 41.
size_t encDbcs(const qel_cs_t* cs, uint32_t v, qel_byte* out) {
    uint32_t code = v < 0x80 ? v : dbcsCode(cs, v);
    if (code == kNoChar) code = '?';
    if (code > 0xFF) {
        out[0] = qel_byte(code >> 8);
        out[1] = qel_byte(code);
        return 2;
    }
    out[0] = qel_byte(code);
    return 1;
}

// out[0] is preset to '?' so that every early return below yields a one-byte question mark.
size_t encMbcs(const qel_cs_t* cs, uint32_t v, qel_byte* out) {
    out[0] = '?';
    if (v < 0x80) {
        out[0] = qel_byte(v);
        return 1;
    }
    uint64_t base;
    uint32_t n, b;
    // Multi-byte pages hold four bytes per value: a record index n, then the final bytes b.
    if (!pageBase(cs, v, &base) || !tblU16(cs, base + 4ull * (v & 0xFF), &n) ||
        !tblU16(cs, base + 4ull * (v & 0xFF) + 2, &b))
        return 1;
    if (b < 0x100) {
        out[0] = qel_byte(b);
        return 1;
    }
    if (n == kNoChar) return 1;
    // A record is 16 bytes: up to 14 prefix bytes, then their count at +14. With count 2 the
    // output is both prefix bytes, then b high byte first, four bytes in all.
    uint64_t rec = area(cs) + 16ull * n;
    uint32_t k;
    if (!tblU16(cs, rec + 14, &k) || k > 14) return 1;
    for (uint32_t i = 0; i < k; ++i) {
        uint32_t c;
        if (!tblByte(cs, rec + i, &c)) {
            // Prefix bytes already copied lie past the returned length of 1, so only the '?'
            // counts.
            out[0] = '?';
            return 1;
        }
        out[i] = qel_byte(c);
    }
    out[k] = qel_byte(b >> 8);
    out[k + 1] = qel_byte(b);
    return k + 2;
}

size_t encUtf8(const qel_cs_t*, uint32_t v, qel_byte* out) { return encodeUtf8(v, out); }

// Only the low byte survives: U+0141 is written as 0x41.
size_t encLowByte(const qel_cs_t*, uint32_t v, qel_byte* out) {
    out[0] = qel_byte(v);
    return 1;
}

using Encoder = size_t (*)(const qel_cs_t*, uint32_t, qel_byte*);

// The shared loop of the stateless directions into local bytes. asciiFast: values below 0x80
// go out unchanged without the table.
template <class Src>
int fromLoop(qel_cs_t* cs, const typename Src::unit** src, const typename Src::unit* srcEnd,
             qel_byte** dst, qel_byte* dstEnd, Encoder enc, bool asciiFast) {
    // A null source is the reset call: it only clears the output shift state and writes nothing.
    if (!src || !*src) {
        cs->outShift = 0;
        return 0;
    }
    const typename Src::unit* s = *src;
    qel_byte* d = *dst;
    int rc = 0;
    while (s < srcEnd) {
        // Stopping with 1 here leaves s on the next unconverted unit, so a later call with more
        // room continues from there.
        if (d >= dstEnd) {
            rc = 1;
            break;
        }
        // EBCDIC encoders pass false, since their bytes for ASCII characters differ from the
        // values.
        if (asciiFast && *s < 0x80) {
            *d++ = qel_byte(*s++);
            continue;
        }
        uint32_t v;
        size_t len;
        // On a cut character s is not advanced, so the partial bytes stay with the caller.
        if (Src::decode(s, srcEnd, &v, &len) == 2) {
            rc = 2;
            break;
        }
        // kMaxLocal covers encMbcs's longest output of 14 prefix bytes plus two.
        qel_byte buf[kMaxLocal];
        size_t n = enc(cs, v, buf);
        // A character is written whole or not at all; the source is not advanced past it.
        if (n > size_t(dstEnd - d)) {
            rc = 1;
            break;
        }
        memcpy(d, buf, n);
        d += n;
        s += len;
    }
    *src = s;
    *dst = d;
    return rc;
}

// EBCDIC double-byte output with SO/SI around double-byte runs.
template <class Src>
int ebcdicDbcsFrom(qel_cs_t* cs, const typename Src::unit** src, const typename Src::unit* srcEnd,
                   qel_byte** dst, qel_byte* dstEnd) {
    // The null-source call closes a double-byte run with SI; with no room it returns 1 and keeps
    // outShift, so it can be repeated with a bigger buffer.
    if (!src || !*src) {
        if (cs->outShift) {
            if (*dst >= dstEnd) return 1;
            *(*dst)++ = SI;
        }
        cs->outShift = 0;
        return 0;
    }
    const typename Src::unit* s = *src;
    qel_byte* d = *dst;
    int rc = 0;
    while (s < srcEnd) {
        uint32_t v;
        size_t len;
        if (Src::decode(s, srcEnd, &v, &len) == 2) {
            rc = 2;
            break;
        }
        qel_byte buf[3];
        size_t n = 0;
        // The new state is held in a local and committed only after the bytes fit, so outShift
        // always matches what was written.
        uint8_t shift = cs->outShift;
        if (v < 0x100 && kInv.ucsFlag[v]) {
            if (shift) buf[n++] = SI;
            buf[n++] = kInv.ucsToEb[v];
            // Writing the invariant for U+000E emits the SO byte itself, so the state follows it
            // into double-byte mode.
            shift = v == SO;
        } else {
            uint32_t code = dbcsCode(cs, v);
            if (code == kNoChar) code = kEbcdicQuestion;
            // Worked example from single-byte mode: codes 0x4281 then 0x4282 write SO 42 81 then
            // 42 82, and a following 'A' writes SI C1. buf[3] holds at most a shift byte plus two.
            if (code > 0xFF) {
                if (!shift) buf[n++] = SO;
                buf[n++] = qel_byte(code >> 8);
                buf[n++] = qel_byte(code);
                shift = 1;
            } else {
                if (shift) buf[n++] = SI;
                buf[n++] = qel_byte(code);
                shift = 0;
            }
        }
        if (n > size_t(dstEnd - d)) {
            rc = 1;
            break;
        }
        memcpy(d, buf, n);
        d += n;
        s += len;
        cs->outShift = shift;
    }
    *src = s;
    *dst = d;
    return rc;
}

// ---- Decoding local bytes (direction local to Unicode) ----

uint32_t orQuestion(bool ok, uint32_t v) { return ok && v != kNoChar ? v : '?'; }

// The u16 at off as a character: "?" when it lies outside the table or stands for nothing.
uint32_t charAt(const qel_cs_t* cs, uint64_t off) {
    uint32_t u = 0;
    bool ok = tblU16(cs, off, &u);
    return orQuestion(ok, u);
}

// Each decoder gives 0 with the value and length, 2 when the input ends inside a character,
// or 3 when the bytes only changed the shift state (len consumed, no value).
int decSbcs(qel_cs_t* cs, const qel_byte* p, const qel_byte*, uint32_t* v, size_t* len) {
    *len = 1;
    *v = *p < 0x80 ? *p : charAt(cs, qel_table::kToUcs + 2ull * *p);
    return 0;
}

// Invariant bytes take priority over the table's to-UCS entries.
int decEbcdicSbcs(qel_cs_t* cs, const qel_byte* p, const qel_byte*, uint32_t* v, size_t* len) {
    *len = 1;
    *v = kInv.ebFlag[*p] ? kInv.ebToUcs[*p] : charAt(cs, qel_table::kToUcs + 2ull * *p);
    return 0;
}

// The value at column col of the row that the 736 entry sel selects.
uint32_t rowValue(qel_cs_t* cs, uint32_t sel, uint32_t col) {
    // The entry gives a row in 4-byte units of the area, and col indexes 16-bit values in it: with
    // r = 3 and col 0x40, the value is read at area + 12 + 0x80.
    uint32_t r;
    if (!tblU16(cs, qel_table::kToUcs + 2ull * sel, &r)) return '?';
    return charAt(cs, area(cs) + 4ull * r + 2ull * col);
}

int decDbcs(qel_cs_t* cs, const qel_byte* p, const qel_byte* end, uint32_t* v, size_t* len) {
    *len = 1;
    if (*p < 0x80) {
        *v = *p;
        return 0;
    }
    uint32_t cls = 0;
    // A failed read leaves cls at 0, so the byte decodes as '?'.
    tblByte(cs, qel_table::kClasses + *p, &cls);
    if (cls == 1) {
        *v = rowValue(cs, 0, *p);
    } else if (cls == 2) {
        // A lead byte whose trail byte is not there yet is reported as a cut character and left
        // unconsumed.
        if (end - p < 2) return 2;
        *v = rowValue(cs, p[0], p[1]);
        *len = 2;
    } else {
        *v = '?';
    }
    return 0;
}

// Multi-byte: the class gives the length; the 736 entry of a one-byte character is its value,
// of a longer one the first tree record. A record (4-byte units into the area) holds a count,
// the lowest byte and one node per byte; the node of the last byte is the value.
int decMbcs(qel_cs_t* cs, const qel_byte* p, const qel_byte* end, uint32_t* v, size_t* len) {
    *len = 1;
    if (*p < 0x80) {
        *v = *p;
        return 0;
    }
    uint32_t n = 0, node = 0;
    tblByte(cs, qel_table::kClasses + *p, &n);
    // Class 0 and 255 mark bytes that start no character; they decode to '?' over one byte.
    if (n == 0 || n == 255) {
        *v = '?';
        return 0;
    }
    if (size_t(end - p) < n) return 2;
    *len = n;
    // For a one-byte character the loop does not run and this entry is the value itself.
    bool ok = tblU16(cs, qel_table::kToUcs + 2ull * *p, &node);
    for (uint32_t i = 1; ok && i < n; ++i) {
        uint64_t rec = area(cs) + 4ull * node;
        uint32_t count, low;
        // Worked example: with node 10 the record is at area + 40; if it holds count 0x5F and low
        // 0xA1, byte 0xB0 is in range and the next node is read at rec + 4 + 2 * 0x0F. A byte
        // outside [low, low + count) makes the whole character '?'.
        ok = tblU16(cs, rec, &count) && tblU16(cs, rec + 2, &low) && p[i] >= low &&
             p[i] < low + count && tblU16(cs, rec + 4 + 2ull * (p[i] - low), &node);
    }
    *v = orQuestion(ok, node);
    return 0;
}

int decEbcdicDbcs(qel_cs_t* cs, const qel_byte* p, const qel_byte* end, uint32_t* v, size_t* len) {
    *len = 1;
    if (*p == SO || *p == SI) {
        // A shift byte produces no value; code 3 tells toLoop to consume it and go on.
        cs->inShift = *p == SO;
        return 3;
    }
    if (!cs->inShift) {
        *v = kInv.ebFlag[*p] ? kInv.ebToUcs[*p] : rowValue(cs, 0, *p);
        return 0;
    }
    // In double-byte mode every character takes two bytes, the first selecting the row and the
    // second the column.
    if (end - p < 2) return 2;
    *v = rowValue(cs, p[0], p[1]);
    *len = 2;
    return 0;
}

int decUtf8(qel_cs_t*, const qel_byte* p, const qel_byte* end, uint32_t* v, size_t* len) {
    return decodeUtf8(p, end, v, len);
}

// Each byte becomes the value with the same number, so bytes 0x80 to 0xFF become U+0080 to U+00FF.
int decByte(qel_cs_t*, const qel_byte* p, const qel_byte*, uint32_t* v, size_t* len) {
    *v = *p, *len = 1;
    return 0;
}

using Decoder = int (*)(qel_cs_t*, const qel_byte*, const qel_byte*, uint32_t*, size_t*);

struct Utf8Dst {
    using unit = qel_byte;
    static size_t put(uint32_t v, unit* out) { return encodeUtf8(v, out); }
};

struct Ucs2Dst {
    using unit = qel_wchar;
    // Every value here fits in 16 bits, so one unit per value.
    static size_t put(uint32_t v, unit* out) {
        out[0] = qel_wchar(v);
        return 1;
    }
};

template <class Dst>
int toLoop(qel_cs_t* cs, const qel_byte** src, const qel_byte* srcEnd, typename Dst::unit** dst,
           typename Dst::unit* dstEnd, Decoder dec) {
    // The null-source call only clears the input shift state.
    if (!src || !*src) {
        cs->inShift = 0;
        return 0;
    }
    const qel_byte* s = *src;
    typename Dst::unit* d = *dst;
    int rc = 0;
    while (s < srcEnd) {
        uint32_t v;
        size_t len;
        // Saved so a character that does not fit leaves the state as it was before this character
        // was read.
        uint8_t shiftBefore = cs->inShift;
        int r = dec(cs, s, srcEnd, &v, &len);
        if (r == 2) {
            rc = 2;
            break;
        }
        // A shift byte writes nothing, so it is consumed even when the output is already full.
        if (r == 3) {
            s += len;
            continue;
        }
        // Three units cover the longest UTF-8 output of encodeUtf8.
        typename Dst::unit buf[3];
        size_t n = Dst::put(v, buf);
        if (n > size_t(dstEnd - d)) {
            cs->inShift = shiftBefore;
            rc = 1;
            break;
        }
        memcpy(d, buf, n * sizeof *d);
        d += n;
        s += len;
    }
    *src = s;
    *dst = d;
    return rc;
}

// Byte copy of the pass-through code set.
int copyBytes(const qel_byte** src, const qel_byte* srcEnd, qel_byte** dst, qel_byte* dstEnd) {
    if (!src || !*src) return 0;
    size_t n = size_t(srcEnd - *src);
    size_t room = size_t(dstEnd - *dst);
    int rc = 0;
    // The copy ignores character boundaries: it fills the room and returns 1 with the rest left in
    // the source.
    if (n > room) n = room, rc = 1;
    memcpy(*dst, *src, n);
    *src += n;
    *dst += n;
    return rc;
}

}  // namespace

// Exported copies of the compile-time invariant tables: flags and mappings for each direction.
const std::array<unsigned char, 256> invar_ucs_to_eb = kInv.ucsFlag;
const std::array<unsigned char, 256> def_ucs_to_eb = kInv.ucsToEb;
const std::array<unsigned char, 256> invar_eb_to_ucs = kInv.ebFlag;
const std::array<qel_wchar, 256> def_eb_to_ucs = kInv.ebToUcs;

// ---- The converter family ----

QEL_FROM_UTF8(ascii_sbcs_from_utf8_r) {
    // The ASCII-based kinds share ASCII below 0x80, so the fast path skips the table for it.
    return fromLoop<Utf8Src>(cs, src, srcEnd, dst, dstEnd, encSbcs, true);
}
QEL_FROM_UTF8(ascii_dbcs_from_utf8_r) {
    return fromLoop<Utf8Src>(cs, src, srcEnd, dst, dstEnd, encDbcs, true);
}
QEL_FROM_UTF8(ascii_mbcs_from_utf8_r) {
    return fromLoop<Utf8Src>(cs, src, srcEnd, dst, dstEnd, encMbcs, true);
}
QEL_FROM_UTF8(ebcdic_sbcs_from_utf8_r) {
    // EBCDIC bytes for ASCII characters differ, so every value goes through encEbcdicSbcs.
    return fromLoop<Utf8Src>(cs, src, srcEnd, dst, dstEnd, encEbcdicSbcs, false);
}
QEL_FROM_UTF8(ebcdic_dbcs_from_utf8_r) {
    return ebcdicDbcsFrom<Utf8Src>(cs, src, srcEnd, dst, dstEnd);
}
QEL_FROM_UTF8(utf8_to_utf8_r) {
    // Re-encoding means malformed or overlong UTF-8 comes out as '?'; qel_to_utf8_r uses this same
    // converter for UTF-8 code sets.
    return fromLoop<Utf8Src>(cs, src, srcEnd, dst, dstEnd, encUtf8, true);
}
QEL_FROM_UTF8(os_from_utf8_r) {
    // Bytes are copied unchanged; the reset call also clears the output shift state.
    if (!src || !*src) cs->outShift = 0;
    return copyBytes(src, srcEnd, dst, dstEnd);
}

QEL_FROM_UCS2(ascii_sbcs_from_ucs2_r) {
    return fromLoop<Ucs2Src>(cs, src, srcEnd, dst, dstEnd, encSbcs, true);
}
QEL_FROM_UCS2(ascii_dbcs_from_ucs2_r) {
    return fromLoop<Ucs2Src>(cs, src, srcEnd, dst, dstEnd, encDbcs, true);
}
QEL_FROM_UCS2(ascii_mbcs_from_ucs2_r) {
    return fromLoop<Ucs2Src>(cs, src, srcEnd, dst, dstEnd, encMbcs, true);
}
QEL_FROM_UCS2(ebcdic_sbcs_from_ucs2_r) {
    return fromLoop<Ucs2Src>(cs, src, srcEnd, dst, dstEnd, encEbcdicSbcs, false);
}
QEL_FROM_UCS2(ebcdic_dbcs_from_ucs2_r) {
    return ebcdicDbcsFrom<Ucs2Src>(cs, src, srcEnd, dst, dstEnd);
}
QEL_FROM_UCS2(utf8_from_ucs2_r) {
    return fromLoop<Ucs2Src>(cs, src, srcEnd, dst, dstEnd, encUtf8, true);
}
QEL_FROM_UCS2(os_from_ucs2_r) {
    // Each UCS-2 unit keeps only its low byte.
    return fromLoop<Ucs2Src>(cs, src, srcEnd, dst, dstEnd, encLowByte, false);
}

QEL_TO_UTF8(ascii_sbcs_to_utf8_r) { return toLoop<Utf8Dst>(cs, src, srcEnd, dst, dstEnd, decSbcs); }
QEL_TO_UTF8(ascii_dbcs_to_utf8_r) { return toLoop<Utf8Dst>(cs, src, srcEnd, dst, dstEnd, decDbcs); }
QEL_TO_UTF8(ascii_mbcs_to_utf8_r) { return toLoop<Utf8Dst>(cs, src, srcEnd, dst, dstEnd, decMbcs); }
QEL_TO_UTF8(ebcdic_sbcs_to_utf8_r) {
    return toLoop<Utf8Dst>(cs, src, srcEnd, dst, dstEnd, decEbcdicSbcs);
}
QEL_TO_UTF8(ebcdic_dbcs_to_utf8_r) {
    return toLoop<Utf8Dst>(cs, src, srcEnd, dst, dstEnd, decEbcdicDbcs);
}
QEL_TO_UTF8(os_to_utf8_r) {
    // Bytes are copied unchanged; the reset call also clears the input shift state.
    if (!src || !*src) cs->inShift = 0;
    return copyBytes(src, srcEnd, dst, dstEnd);
}

QEL_TO_UCS2(ascii_sbcs_to_ucs2_r) { return toLoop<Ucs2Dst>(cs, src, srcEnd, dst, dstEnd, decSbcs); }
QEL_TO_UCS2(ascii_dbcs_to_ucs2_r) { return toLoop<Ucs2Dst>(cs, src, srcEnd, dst, dstEnd, decDbcs); }
QEL_TO_UCS2(ascii_mbcs_to_ucs2_r) { return toLoop<Ucs2Dst>(cs, src, srcEnd, dst, dstEnd, decMbcs); }
QEL_TO_UCS2(ebcdic_sbcs_to_ucs2_r) {
    return toLoop<Ucs2Dst>(cs, src, srcEnd, dst, dstEnd, decEbcdicSbcs);
}
QEL_TO_UCS2(ebcdic_dbcs_to_ucs2_r) {
    return toLoop<Ucs2Dst>(cs, src, srcEnd, dst, dstEnd, decEbcdicDbcs);
}
QEL_TO_UCS2(utf8_to_ucs2_r) { return toLoop<Ucs2Dst>(cs, src, srcEnd, dst, dstEnd, decUtf8); }
QEL_TO_UCS2(os_to_ucs2_r) { return toLoop<Ucs2Dst>(cs, src, srcEnd, dst, dstEnd, decByte); }

// ---- Dispatchers ----

namespace {

// A table-based kind without its table cannot convert through it: pass bytes through.
uint16_t effectiveKind(const qel_cs_t* cs) {
    // Worked example: a QEL_ASCII_SBCS code set with a null table, or one shorter than
    // qel_table::kFixedSize, runs through the QEL_OS pass-through converters.
    switch (cs->kind) {
    case QEL_ASCII_SBCS:
    case QEL_ASCII_DBCS:
    case QEL_ASCII_MBCS:
    case QEL_EBCDIC_DBCS:
    case QEL_EBCDIC_SBCS:
        return cs->table && cs->tableSize >= qel_table::kFixedSize ? cs->kind : uint16_t(QEL_OS);
    default: return cs->kind;
    }
}

// One direction's converters, one for each kind of code set.
template <class Fn>
struct ByKind {
    Fn asciiSbcs, asciiDbcs, asciiMbcs, ebcdicDbcs, utf8, ebcdicSbcs, os;

    // Unknown kinds, and table kinds demoted by effectiveKind, get the os converter.
    Fn operator[](const qel_cs_t* cs) const {
        switch (effectiveKind(cs)) {
        case QEL_ASCII_SBCS: return asciiSbcs;
        case QEL_ASCII_DBCS: return asciiDbcs;
        case QEL_ASCII_MBCS: return asciiMbcs;
        case QEL_EBCDIC_DBCS: return ebcdicDbcs;
        case QEL_UTF8: return utf8;
        case QEL_EBCDIC_SBCS: return ebcdicSbcs;
        default: return os;
        }
    }
};

// Runs the converter for the code set's kind (the default code set for a null cs) and
// shrinks the remaining counts by what it consumed and produced.
template <class S, class D, class Fn>
int dispatch(qel_cs_t* cs, const S** src, size_t* srcRemaining, D** dst, size_t* dstRemaining,
             const ByKind<Fn>& conv) {
    // A null cs falls back to qel_get_def_cs for both the choice of converter and the state it
    // updates.
    if (!cs) cs = qel_get_def_cs();
    // With a null source both stay null and the converter treats the call as a reset or flush, so
    // *srcRemaining is not touched.
    const S* srcEnd = src && *src ? *src + *srcRemaining : nullptr;
    const S* srcStart = src && *src ? *src : nullptr;
    D* dstStart = *dst;
    // dst must point to a valid pointer even on the reset call, since the output end is computed
    // from it.
    int rc = conv[cs](cs, src, srcEnd, dst, *dst + *dstRemaining);
    if (srcStart) *srcRemaining -= size_t(*src - srcStart);
    *dstRemaining -= size_t(*dst - dstStart);
    return rc;
}

// The converters work on unsigned bytes, so the char pointers are viewed as qel_byte pointers.
const qel_byte** bytes(const char** p) { return reinterpret_cast<const qel_byte**>(p); }
qel_byte** bytes(char** p) { return reinterpret_cast<qel_byte**>(p); }

}  // namespace

// On return *src and *dst point just past what was consumed and written, and both counts are
// reduced by those amounts.
int qel_from_utf8_r(qel_cs_t* cs, const char** src, size_t* srcRemaining, char** dst,
                    size_t* dstRemaining) {
    // Built once at compile time; each field is the converter for one kind.
    static constexpr ByKind<decltype(&os_from_utf8_r)> conv{.asciiSbcs = ascii_sbcs_from_utf8_r,
                                                            .asciiDbcs = ascii_dbcs_from_utf8_r,
                                                            .asciiMbcs = ascii_mbcs_from_utf8_r,
                                                            .ebcdicDbcs = ebcdic_dbcs_from_utf8_r,
                                                            .utf8 = utf8_to_utf8_r,
                                                            .ebcdicSbcs = ebcdic_sbcs_from_utf8_r,
                                                            .os = os_from_utf8_r};
    return dispatch(cs, bytes(src), srcRemaining, bytes(dst), dstRemaining, conv);
}

int qel_to_utf8_r(qel_cs_t* cs, const char** src, size_t* srcRemaining, char** dst,
                  size_t* dstRemaining) {
    static constexpr ByKind<decltype(&os_to_utf8_r)> conv{.asciiSbcs = ascii_sbcs_to_utf8_r,
                                                          .asciiDbcs = ascii_dbcs_to_utf8_r,
                                                          .asciiMbcs = ascii_mbcs_to_utf8_r,
                                                          .ebcdicDbcs = ebcdic_dbcs_to_utf8_r,
                                                          .utf8 = utf8_to_utf8_r,
                                                          .ebcdicSbcs = ebcdic_sbcs_to_utf8_r,
                                                          .os = os_to_utf8_r};
    return dispatch(cs, bytes(src), srcRemaining, bytes(dst), dstRemaining, conv);
}

int qel_from_ucs2_r(qel_cs_t* cs, const qel_wchar** src, size_t* srcRemaining, char** dst,
                    size_t* dstRemaining) {
    static constexpr ByKind<decltype(&os_from_ucs2_r)> conv{.asciiSbcs = ascii_sbcs_from_ucs2_r,
                                                            .asciiDbcs = ascii_dbcs_from_ucs2_r,
                                                            .asciiMbcs = ascii_mbcs_from_ucs2_r,
                                                            .ebcdicDbcs = ebcdic_dbcs_from_ucs2_r,
                                                            .utf8 = utf8_from_ucs2_r,
                                                            .ebcdicSbcs = ebcdic_sbcs_from_ucs2_r,
                                                            .os = os_from_ucs2_r};
    return dispatch(cs, src, srcRemaining, bytes(dst), dstRemaining, conv);
}

int qel_to_ucs2_r(qel_cs_t* cs, const char** src, size_t* srcRemaining, qel_wchar** dst,
                  size_t* dstRemaining) {
    static constexpr ByKind<decltype(&os_to_ucs2_r)> conv{.asciiSbcs = ascii_sbcs_to_ucs2_r,
                                                          .asciiDbcs = ascii_dbcs_to_ucs2_r,
                                                          .asciiMbcs = ascii_mbcs_to_ucs2_r,
                                                          .ebcdicDbcs = ebcdic_dbcs_to_ucs2_r,
                                                          .utf8 = utf8_to_ucs2_r,
                                                          .ebcdicSbcs = ebcdic_sbcs_to_ucs2_r,
                                                          .os = os_to_ucs2_r};
    return dispatch(cs, bytes(src), srcRemaining, dst, dstRemaining, conv);
}

// ---- Whole strings ----

namespace {

// A copy of the code set's state is converted, so neither the caller's cs nor any earlier call
// changes the result.
template <class S, class D, class Conv>
int wholeString(qel_cs_t* cs, const S* src, int srcLen, D* dst, int dstSize, size_t termLen,
                bool closing, Conv conv) {
    // Without room nothing is written, not even a terminator, and 0 is returned.
    if (dstSize <= 0 || !dst) return 0;
    const qel_cs_t start = *(cs ? cs : qel_get_def_cs());
    // A negative srcLen means terminated input: its length comes from termLen, counted in source
    // units, and one output unit is kept for the terminator.
    bool terminated = srcLen < 0;
    const size_t len = !src ? 0 : terminated ? termLen : size_t(srcLen);
    const size_t room = size_t(dstSize) - (terminated ? 1 : 0);
    D* d = dst;
    // One run with reserve octets held back for the closing call; false when that call could
    // not write what it had to (a closing SI with no room left for it).
    const auto run = [&](size_t reserve) {
        qel_cs_t work = start;
        // A null source becomes an empty one, since a null source would be taken as a reset call.
        const S* s = src ? src : reinterpret_cast<const S*>("");
        size_t left = len;
        d = dst;
        size_t avail = room - reserve;
        // A short buffer just shortens the output; the return code is not checked.
        conv(&work, &s, &left, &d, &avail);
        if (!closing) return true;
        avail += reserve;
        const S* none = nullptr;
        size_t zero = 0;
        // The closing call flushes pending shift state into the reserve; a zero return means it
        // fit.
        return conv(&work, &none, &zero, &d, &avail) == 0;
    };
    // EBCDIC double-byte text that ends in double-byte mode needs the closing SI, so when it
    // does not fit the text is converted again with one octet kept back for it.
    if (!run(0) && effectiveKind(&start) == QEL_EBCDIC_DBCS && room > 0) run(1);
    // room excluded this unit, so the terminator always fits.
    if (terminated) *d++ = 0;
    // The count includes the terminator when one was written.
    return int(d - dst);
}

}  // namespace

int qel_from_utf8(qel_cs_t* cs, const char* src, int srcLen, char* dst, int dstSize) {
    // strlen runs only for terminated input; a given length is used as it is.
    size_t n = srcLen < 0 && src ? strlen(src) : 0;
    return wholeString(cs, src, srcLen, dst, dstSize, n, true, qel_from_utf8_r);
}

int qel_from_ucs2(qel_cs_t* cs, const qel_wchar* src, int srcLen, char* dst, int dstSize) {
    size_t n = srcLen < 0 && src ? qel_wcslen(src) : 0;
    return wholeString(cs, src, srcLen, dst, dstSize, n, true, qel_from_ucs2_r);
}

int qel_to_utf8(qel_cs_t* cs, const char* src, int srcLen, char* dst, int dstSize) {
    // Output to Unicode carries no pending shift bytes, so no closing call is made.
    size_t n = srcLen < 0 && src ? strlen(src) : 0;
    return wholeString(cs, src, srcLen, dst, dstSize, n, false, qel_to_utf8_r);
}

int qel_to_ucs2(qel_cs_t* cs, const char* src, int srcLen, qel_wchar* dst, int dstSize) {
    size_t n = srcLen < 0 && src ? strlen(src) : 0;
    return wholeString(cs, src, srcLen, dst, dstSize, n, false, qel_to_ucs2_r);
}

namespace {

// Converts into a fresh buffer of factor octets per source octet and a terminator.
char* convertAlloc(qel_cs_t* cs, const char* src, int srcLen, unsigned* outLen, int factor,
                   int (*conv)(qel_cs_t*, const char*, int, char*, int)) {
    // Negative lengths are rejected, so terminated input is not accepted here; the bound keeps
    // factor * srcLen + 1 within int.
    if (srcLen < 0 || srcLen > (INT32_MAX - 1) / factor) return nullptr;
    int size = factor * srcLen + 1;
    auto* buf = static_cast<char*>(malloc(size_t(size)));
    if (!buf) return nullptr;
    // One byte stays free for the terminator the caller may treat the buffer by.
    int n = conv(cs, src, srcLen, buf, size - 1);
    buf[n] = '\0';
    if (outLen) *outLen = unsigned(n);
    return buf;
}

}  // namespace

char* qel_fromu_alloc(qel_cs_t* cs, const char* src, int srcLen, unsigned* outLen) {
    // Two output octets are reserved per source octet; output that needs more is cut at that size.
    return convertAlloc(cs, src, srcLen, outLen, 2, qel_from_utf8);
}

char* qel_tou_alloc(qel_cs_t* cs, const char* src, int srcLen, unsigned* outLen) {
    // Every decoder consumes at least one byte per value and encodeUtf8 writes at most three, so
    // three octets per source octet always hold the whole result.
    return convertAlloc(cs, src, srcLen, outLen, 3, qel_to_utf8);
}

// Releases buffers from qel_fromu_alloc and qel_tou_alloc, which come from malloc.
void qel_free(void* p) { free(p); }
