/*
 * Supplies test helpers: an environment guard, a UTF-8 encoder, a builder of big-endian message
 * catalogue images, iconv wrappers, and a builder of binary code-set table images. probeIconv asks
 * iconv how every UCS-2 value and every local byte sequence convert, filling a Charset's fromUcs
 * and toUcs maps. buildTable then lays those maps out, by kind, as a 1760-byte header followed by
 * a mapping area indexed in 4-byte units. iconv descriptors are opened once per direction pair and
 * kept in a function-local static until exit, and each run first resets the descriptor's shift
 * state.
 */
#include "cs_support.h"

#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace cstest {

// Records any current value before changing it so the destructor can restore it; a nullopt value
// unsets the variable for the guard's lifetime.
EnvGuard::EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// Puts back the state seen at construction: the old value, or no variable if there was none.
EnvGuard::~EnvGuard() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// Encodes without checking for surrogates or range; e.g. U+00E9 gives 0xC0|0x03 = 0xC3 and
// 0x80|0x29 = 0xA9, while values from 0x10000 take four bytes.
std::string utf8(uint32_t v) {
    std::string s;
    if (v < 0x80) {
        s += char(v);
    } else if (v < 0x800) {
        s += char(0xC0 | v >> 6);
        s += char(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        s += char(0xE0 | v >> 12);
        s += char(0x80 | (v >> 6 & 0x3F));
        s += char(0x80 | (v & 0x3F));
    } else {
        s += char(0xF0 | v >> 18);
        s += char(0x80 | (v >> 12 & 0x3F));
        s += char(0x80 | (v >> 6 & 0x3F));
        s += char(0x80 | (v & 0x3F));
    }
    return s;
}

// ---- Catalogues ----

void putBe32(std::string& bytes, size_t off, int32_t v) {
    // Writes big-endian and zero-fills the string up to the field when it is short, so fields can
    // be written in any order; e.g. 28 at offset 24 gives 00 00 00 1C.
    uint32_t u = uint32_t(v);
    if (bytes.size() < off + 4) bytes.resize(off + 4, '\0');
    bytes[off] = char(u >> 24);
    bytes[off + 1] = char(u >> 16);
    bytes[off + 2] = char(u >> 8);
    bytes[off + 3] = char(u);
}

// Header of 28 bytes: magic, fields at 8 to 24, the count of non-invalid sets at 20, and 28 (or 0
// with no sets) as the first set's offset. Each set follows as a 28-byte record, 12-byte message
// entries, then its NUL-terminated strings; offsets are returned so tests can corrupt them.
CatLayout buildCatalog(const std::vector<CatSet>& sets) {
    CatLayout out;
    std::string& b = out.bytes;
    b.assign("*nazgul*", 8);
    int32_t validSets = 0;
    for (const CatSet& s : sets) validSets += s.invalid ? 0 : 1;
    putBe32(b, 8, 1);
    putBe32(b, 12, 0);
    putBe32(b, 16, 0);
    putBe32(b, 20, validSets);
    putBe32(b, 24, sets.empty() ? 0 : 28);
    for (size_t i = 0; i < sets.size(); ++i) {
        const CatSet& s = sets[i];
        std::string block;
        std::vector<int32_t> offs;
        int32_t validMsgs = 0;
        for (const CatMsg& m : s.msgs) {
            offs.push_back(int32_t(block.size()));
            block += m.text;
            block += '\0';
            validMsgs += m.invalid ? 0 : 1;
        }
        // E.g. a first set at 28 with two messages puts its entries at 56 and its strings at 80;
        // +4 links to the next record, 0 for the last.
        size_t rec = b.size();
        size_t msgs = rec + 28;
        size_t strings = msgs + 12 * s.msgs.size();
        size_t next = strings + block.size();
        out.setRecord.push_back(rec);
        out.msgArray.push_back(msgs);
        out.stringBlock.push_back(strings);
        putBe32(b, rec, s.id);
        putBe32(b, rec + 4, i + 1 < sets.size() ? int32_t(next) : 0);
        putBe32(b, rec + 8, int32_t(msgs));
        putBe32(b, rec + 12, int32_t(strings));
        putBe32(b, rec + 16, int32_t(block.size()));
        putBe32(b, rec + 20, validMsgs);
        putBe32(b, rec + 24, s.invalid ? 1 : 0);
        for (size_t k = 0; k < s.msgs.size(); ++k) {
            putBe32(b, msgs + 12 * k, s.msgs[k].id);
            putBe32(b, msgs + 12 * k + 4, offs[k]);
            putBe32(b, msgs + 12 * k + 8, s.msgs[k].invalid ? 1 : 0);
        }
        b += block;
    }
    return out;
}

// ---- iconv ----

namespace {

// Descriptors stay open for the whole run and are closed only at static destruction.
struct Converters {
    std::map<std::pair<std::string, std::string>, iconv_t> open;
    ~Converters() {
        for (auto& [k, cd] : open) iconv_close(cd);
    }
    iconv_t get(const std::string& to, const std::string& from) {
        auto key = std::make_pair(to, from);
        auto it = open.find(key);
        if (it != open.end()) return it->second;
        iconv_t cd = iconv_open(to.c_str(), from.c_str());
        // Throws instead of returning, so an unknown charset name stops the calling test.
        if (cd == iconv_t(-1))
            throw std::runtime_error("iconv cannot convert " + from + " to " + to);
        open[key] = cd;
        return cd;
    }
};

Converters& converters() {
    static Converters c;
    return c;
}

// 0 converted, 1 refused (EILSEQ), 2 incomplete (EINVAL).
int iconvRun(const std::string& to, const std::string& from, const std::string& in,
             std::string* out) {
    iconv_t cd = converters().get(to, from);
    // Resets the shift state so a stateful encoding left shifted by a previous call does not
    // affect this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string src = in;
    char buf[64];
    char* ip = src.data();
    size_t il = src.size();
    char* op = buf;
    size_t ol = sizeof buf;
    // Output longer than the 64-byte buffer fails with an errno other than EINVAL and so counts as
    // refused.
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) return errno == EINVAL ? 2 : 1;
    // The flush call writes any closing shift sequence the encoding needs at the end.
    if (iconv(cd, nullptr, nullptr, &op, &ol) == size_t(-1)) return 1;
    out->assign(buf, size_t(op - buf));
    return 0;
}

std::string bytes(std::initializer_list<int> l) {
    std::string s;
    for (int c : l) s += char(c);
    return s;
}

// Little-endian, matching the UCS-4LE target; the caller guarantees four bytes.
uint32_t ucs4(const std::string& s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Decodes one local character; 0 with the value, 1 refused, 2 incomplete.
int decodeOne(const std::string& name, const std::string& in, uint32_t* v) {
    std::string out;
    int r = iconvRun("UCS-4LE", name, in, &out);
    if (r != 0) return r;
    if (out.size() != 4) return 1;
    *v = ucs4(out);
    // Values above 0xFFFF count as refused because the tables hold 16-bit values.
    return *v > 0xFFFF ? 1 : 0;
}

}  // namespace

std::optional<std::string> iconvConvert(const std::string& to, const std::string& from,
                                        const std::string& in) {
    std::string out;
    if (iconvRun(to, from, in, &out) != 0) return std::nullopt;
    return out;
}

// First encodes each non-surrogate BMP value; then decodes single bytes, extends incomplete ones
// to two bytes, and for kind 3 to three.
Charset probeIconv(const std::string& name, uint16_t kind) {
    Charset cs;
    cs.kind = kind;
    cs.ebcdicMarker = kind == 8;
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        if (v >= 0xD800 && v <= 0xDFFF) continue;
        std::string out;
        if (iconvRun(name, "UTF-8", utf8(v), &out) != 0 || out.empty()) continue;
        // Strips the SO/SI framing so only the two code bytes are stored: 0E hi lo 0F becomes hi
        // lo.
        if (kind == 4 && out.size() == 4 && out[0] == 0x0E && out[3] == 0x0F)
            out = out.substr(1, 2);
        // Longest output kept: 1 for kinds 1 and 8, 2 for kinds 2 and 4, 16 otherwise.
        size_t maxLen = kind == 1 || kind == 8 ? 1 : kind == 2 || kind == 4 ? 2 : 16;
        if (out.size() <= maxLen) cs.fromUcs[v] = out;
    }
    uint32_t v;
    for (int b = 0; b < 256; ++b) {
        std::string one = bytes({b});
        if (kind == 4 && (b == 0x0E || b == 0x0F)) continue;
        int r = decodeOne(name, one, &v);
        if (r == 0) {
            cs.toUcs[one] = v;
            continue;
        }
        // Two-byte probing only follows an incomplete byte; kind 4 pairs are probed separately
        // below.
        if (r != 2 || kind == 1 || kind == 8 || kind == 4) continue;
        for (int t = 0; t < 256; ++t) {
            std::string two = bytes({b, t});
            int r2 = decodeOne(name, two, &v);
            if (r2 == 0) cs.toUcs[two] = v;
            if (r2 != 2 || kind != 3) continue;
            for (int u = 0; u < 256; ++u) {
                std::string three = bytes({b, t, u});
                if (decodeOne(name, three, &v) == 0) cs.toUcs[three] = v;
            }
        }
    }
    // Kind 4 pairs decode only inside SO and SI, so each lead and trail in 0x40..0xFE is tried
    // framed and stored unframed.
    if (kind == 4)
        for (int lead = 0x40; lead < 0xFF; ++lead)
            for (int trail = 0x40; trail < 0xFF; ++trail)
                if (decodeOne(name, bytes({0x0E, lead, trail, 0x0F}), &v) == 0)
                    cs.toUcs[bytes({lead, trail})] = v;
    return cs;
}

// ---- Table files ----

namespace {

// Little-endian and without growth; the caller must keep off + 1 inside the string.
void put16(std::string& s, size_t off, uint32_t v) {
    s[off] = char(v & 0xFF);
    s[off + 1] = char(v >> 8 & 0xFF);
}

class Area {
public:
    // Space of the given size filled with the byte; gives its index in 4-byte units.
    uint16_t alloc(size_t size, char fill) {
        size_t off = bytes.size();
        if (off % 4 != 0 || off / 4 > 0xFFFF) throw std::runtime_error("mapping area too large");
        bytes.append(size, fill);
        return uint16_t(off / 4);
    }
    std::string bytes;
};

}  // namespace

// Header: total size at 0, "ucv" at 8, kind at 48, marker at 50, big-endian substitution value at
// 58, substitution byte at 60, from-Unicode page index at 224, to-Unicode index at 736 (default
// 0xFFFF), per-byte lengths at 1248.
std::string buildTable(const Charset& cs) {
    std::string img(1760, '\0');
    img[0] = char(1760 & 0xFF);
    img[1] = char(1760 >> 8);
    memcpy(&img[8], "ucv", 3);
    put16(img, 48, cs.kind);
    if (cs.ebcdicMarker) put16(img, 50, 0x1100);
    img[58] = char(cs.subValue >> 8);
    img[59] = char(cs.subValue & 0xFF);
    img[60] = char(cs.subByte);
    Area area;
    std::map<int, uint16_t> pages;
    for (int i = 0; i < 256; ++i) put16(img, 736 + 2 * i, 0xFFFF);

    // One 256-byte page per used high byte, filled with the substitution byte; other high bytes
    // share a default page. E.g. U+00E9 lands at byte 0xE9 of page h = 0.
    if (cs.kind == 1 || cs.kind == 8) {
        uint16_t def = area.alloc(256, char(cs.subByte));
        for (int h = 0; h < 256; ++h) put16(img, 224 + 2 * h, def);
        for (const auto& [v, out] : cs.fromUcs) {
            int h = int(v >> 8);
            if (!pages.count(h)) {
                pages[h] = area.alloc(256, char(cs.subByte));
                put16(img, 224 + 2 * h, pages[h]);
            }
            area.bytes[4 * pages[h] + (v & 0xFF)] = out[0];
        }
        for (const auto& [in, v] : cs.toUcs)
            if (in.size() == 1) put16(img, 736 + 2 * uint8_t(in[0]), v);
    } else if (cs.kind == 2 || cs.kind == 4) {
        // Pages of 256 16-bit codes, 0xFFFF when unmapped; a one-byte output is stored as its
        // value, two as hi << 8 | lo.
        uint16_t def = area.alloc(512, char(0xFF));
        for (int h = 0; h < 256; ++h) put16(img, 224 + 2 * h, def);
        for (const auto& [v, out] : cs.fromUcs) {
            int h = int(v >> 8);
            if (!pages.count(h)) {
                pages[h] = area.alloc(512, char(0xFF));
                put16(img, 224 + 2 * h, pages[h]);
            }
            uint32_t code = out.size() == 1 ? uint8_t(out[0])
                                            : uint32_t(uint8_t(out[0])) << 8 | uint8_t(out[1]);
            put16(area.bytes, 4 * pages[h] + 2 * (v & 0xFF), code);
        }
        // Row 0 holds single bytes; each lead byte gets its own row and length mark 2, and single
        // bytes are marked 1.
        std::map<int, uint16_t> rows;
        rows[0] = area.alloc(512, char(0xFF));
        put16(img, 736, rows[0]);
        for (const auto& [in, v] : cs.toUcs) {
            int lead = in.size() == 1 ? 0 : uint8_t(in[0]);
            int col = uint8_t(in.back());
            if (!rows.count(lead)) {
                rows[lead] = area.alloc(512, char(0xFF));
                put16(img, 736 + 2 * lead, rows[lead]);
                img[1248 + lead] = 2;
            }
            if (in.size() == 1) img[1248 + col] = 1;
            put16(area.bytes, 4 * rows[lead] + 2 * col, v);
        }
    } else if (cs.kind == 3) {
        // Outputs longer than two bytes split into a prefix and final pair; each distinct prefix,
        // the empty one at index 0, gets a 16-byte record with its length at 14. Being allocated
        // first, record idx starts at area byte 16 * idx.
        std::map<std::string, uint16_t> prefixes;
        prefixes[""] = 0;
        for (const auto& [v, out] : cs.fromUcs)
            if (out.size() > 2) prefixes.emplace(out.substr(0, out.size() - 2), 0);
        uint16_t n = 0;
        for (auto& [p, idx] : prefixes) {
            idx = n++;
            area.alloc(16, '\0');
            memcpy(&area.bytes[16 * idx], p.data(), p.size());
            put16(area.bytes, 16 * idx + 14, uint32_t(p.size()));
        }
        uint16_t def = area.alloc(1024, char(0xFF));
        for (int h = 0; h < 256; ++h) put16(img, 224 + 2 * h, def);
        for (const auto& [v, out] : cs.fromUcs) {
            size_t k = out.size();
            if (k >= 2 && out[k - 2] == 0) continue;  // not representable
            int h = int(v >> 8);
            if (!pages.count(h)) {
                pages[h] = area.alloc(1024, char(0xFF));
                put16(img, 224 + 2 * h, pages[h]);
            }
            // Four-byte entry: prefix index, or 0xFFFF for a single byte, then the final two bytes
            // as one big-endian value.
            size_t rec = 4 * pages[h] + 4 * (v & 0xFF);
            if (k == 1) {
                put16(area.bytes, rec, 0xFFFF);
                put16(area.bytes, rec + 2, uint8_t(out[0]));
            } else {
                put16(area.bytes, rec, prefixes[out.substr(0, k - 2)]);
                put16(area.bytes, rec + 2,
                      uint32_t(uint8_t(out[k - 2])) << 8 | uint8_t(out[k - 1]));
            }
        }
        // Lead bytes from 0x80 default to 255 unless a character sets their length below.
        for (int b = 0x80; b < 256; ++b) img[1248 + b] = char(255);
        std::map<std::string, uint16_t> nodes;  // prefix of a character to its tree record
        // A node is a 4-byte header (256, 0) then 256 child slots, created once per prefix.
        auto record = [&](const std::string& prefix) {
            auto it = nodes.find(prefix);
            if (it != nodes.end()) return it->second;
            uint16_t r = area.alloc(4 + 512, char(0xFF));
            put16(area.bytes, 4 * r, 256);
            put16(area.bytes, 4 * r + 2, 0);
            nodes[prefix] = r;
            return r;
        };
        // For bytes b t u: index 736 entry b points to node "b", its slot t to node "bt", whose
        // slot u holds the value.
        for (const auto& [in, v] : cs.toUcs) {
            int lead = uint8_t(in[0]);
            if (lead < 0x80) continue;
            img[1248 + lead] = char(in.size());
            if (in.size() == 1) {
                put16(img, 736 + 2 * lead, v);
                continue;
            }
            uint16_t r = record(in.substr(0, 1));
            put16(img, 736 + 2 * lead, r);
            for (size_t i = 1; i + 1 < in.size(); ++i) {
                uint16_t child = record(in.substr(0, i + 1));
                put16(area.bytes, 4 * r + 4 + 2 * uint8_t(in[i]), child);
                r = child;
            }
            put16(area.bytes, 4 * r + 4 + 2 * uint8_t(in.back()), v);
        }
    }
    // Area indices count from the end of the 1760-byte header.
    return img + area.bytes;
}

}  // namespace cstest
