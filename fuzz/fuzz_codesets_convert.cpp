// Converters over arbitrary text: the resumable converters of every kind with small,
// changing output room, through synthetic tables whose contents point anywhere.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel_conv.h"
#include "qel_cs.h"

namespace {

// A table of the kind with pseudo-random pages, rows and classes; some offsets fall
// outside the image on purpose.
qel_cs_t* makeTable(uint16_t kind, uint32_t seed) {
    std::vector<uint8_t> img(qel_table::kFixedSize + 8192);
    uint32_t x = seed;
    for (uint8_t& b : img) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    img[0] = uint8_t(qel_table::kFixedSize), img[1] = uint8_t(qel_table::kFixedSize >> 8);
    img[2] = img[3] = 0;
    memcpy(img.data() + qel_table::kMagic, "ucv", 3);
    img[qel_table::kKind] = uint8_t(kind), img[qel_table::kKind + 1] = 0;
    img[qel_table::kEbcdicMark] = img[qel_table::kEbcdicMark + 1] = 0;
    for (int i = 0; i < 512; ++i) {
        // Most indexes stay inside the area; a few point past it.
        if (img[qel_table::kPages + i] % 16 != 0) img[qel_table::kPages + i] &= 0x07;
        if (img[qel_table::kToUcs + i] % 16 != 0 && i % 2) img[qel_table::kToUcs + i] &= 0x07;
    }
    for (int i = 0; i < 256; ++i) img[qel_table::kClasses + i] %= kind == 3 ? 5 : 3;
    return qel_cs_from_image(img.data(), img.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qel_cs_t* tables[] = {makeTable(1, 1),
                                 makeTable(2, 2),
                                 makeTable(3, 3),
                                 makeTable(4, 4),
                                 makeTable(8, 8),
                                 qel_cs_new("UTF8"),
                                 os_cs};
    if (size < 2) return 0;
    qel_cs_t work = *tables[data[0] % 7];
    size_t room = 1 + data[1] % 16;
    const char* src = reinterpret_cast<const char*>(data + 2);
    size_t len = size - 2;

    char out[64];
    for (int dir = 0; dir < 3; ++dir) {
        const char* s = src;
        size_t left = len;
        // Resume after each full output, as a streaming caller would; bounded by the input.
        for (size_t rounds = 0; rounds <= len + 2; ++rounds) {
            char* d = out;
            size_t avail = room;
            int rc;
            if (dir == 0) {
                rc = qel_from_utf8_r(&work, &s, &left, &d, &avail);
            } else if (dir == 1) {
                rc = qel_to_utf8_r(&work, &s, &left, &d, &avail);
            } else {
                qel_wchar w[16];
                qel_wchar* wd = w;
                size_t wavail = room;
                rc = qel_to_ucs2_r(&work, &s, &left, &wd, &wavail);
                if (wd < w || wd > w + room) __builtin_trap();
            }
            if (d < out || d > out + room) __builtin_trap();
            if (rc != 1 || left == 0) break;
        }
        char* d = out;
        size_t avail = room;
        qel_from_utf8_r(&work, nullptr, nullptr, &d, &avail);
    }
    std::vector<char> whole(len + 1);
    qel_from_utf8(&work, src, int(len), whole.data(), int(whole.size()));
    return 0;
}
