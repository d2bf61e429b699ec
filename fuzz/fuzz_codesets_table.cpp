// Code-set table images: any bytes become a table (padded with zeros past the fixed part,
// the magic put in place) and every converter runs over sample texts and over the input itself. The
// first byte picks the kind when bit 7 is set; otherwise the table's own kind field counts.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel_conv.h"
#include "qel_cs.h"

namespace {

void runAll(qel_cs_t* cs, const uint8_t* text, size_t len) {
    char out[256];
    qel_wchar wout[128];
    const char* samples[] = {"plain ASCII", "caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC",
                             "\xC0\x80\xF0\x9F\x98\x80\x85", "\x0E\x41\x42\x0F\x0E"};
    for (const char* s : samples) {
        qel_from_utf8(cs, s, -1, out, sizeof out);
        qel_from_utf8(cs, s, -1, out, 3);
        qel_to_utf8(cs, s, -1, out, sizeof out);
        qel_to_ucs2(cs, s, -1, wout, 128);
    }
    int n = int(len > 200 ? 200 : len);
    const char* t = reinterpret_cast<const char*>(text);
    qel_from_utf8(cs, t, n, out, sizeof out);
    qel_from_utf8(cs, t, n, out, 7);
    qel_to_utf8(cs, t, n, out, sizeof out);
    qel_to_ucs2(cs, t, n, wout, 128);
    std::vector<qel_wchar> w(size_t(n / 2) + 1, 0);
    for (int i = 0; i + 1 < n; i += 2) w[size_t(i / 2)] = qel_wchar(text[i] | text[i + 1] << 8);
    qel_from_ucs2(cs, w.data(), int(w.size()) - 1, out, sizeof out);
    qel_from_ucs2(cs, w.data(), -1, out, 5);
    // Values of every page through the from-UCS-2 direction.
    static qel_wchar sample[4096];
    for (uint32_t i = 0; i < 4096; ++i) sample[i] = qel_wchar((i / 16) << 8 | (i % 16) * 17);
    for (uint32_t i = 0; i < 4096; i += 64) qel_from_ucs2(cs, sample + i, 64, out, sizeof out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    std::vector<uint8_t> img(data + 1, data + size);
    // Short inputs are refused by a plain size check; pad them so the mapping code runs.
    if (img.size() < qel_table::kFixedSize + 512) img.resize(qel_table::kFixedSize + 512, 0);
    memcpy(img.data() + qel_table::kMagic, "ucv", 3);
    if (mode & 0x80) {
        static const uint16_t kinds[] = {1, 2, 3, 4, 6, 8, 9};
        img[qel_table::kKind] = uint8_t(kinds[mode % 7]);
        img[qel_table::kKind + 1] = 0;
        img[qel_table::kEbcdicMark] = img[qel_table::kEbcdicMark + 1] = 0;
    }
    qel_cs_t* cs = qel_cs_from_image(img.data(), img.size());
    if (!cs) return 0;
    runAll(cs, data, size);
    qel_cs_free(cs);
    return 0;
}
