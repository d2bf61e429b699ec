// Catalogue files: the reader opens arbitrary bytes lazily or eagerly and looks up messages.
// The first input byte picks the mode: bit 0 puts a sound header in front of the rest (so
// the set chain is reached often), bit 1 loads every set at open time.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mc_cat.h"
#include "vkr_cat.h"

namespace {

std::string tempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fuzzcat.XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    return tmpl;
}

int32_t be32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = tempDir();
    static unsigned long counter = 0;
    if (size < 1) return 0;
    uint8_t mode = data[0];
    ++data, --size;

    std::string bytes;
    if (mode & 1) {
        bytes.assign("*nazgul*\0\0\0\1\0\0\0\0\0\0\0\0", 20);
        if (size >= 8) {
            bytes.append(reinterpret_cast<const char*>(data), 8);  // number of sets, first set
            data += 8, size -= 8;
        }
    }
    bytes.append(reinterpret_cast<const char*>(data), size);

    // Every input gets a path of its own: the cache keeps what it opened by path.
    std::string path = dir + "/c" + std::to_string(++counter) + ".cat";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);

    int oflag = mode & 2 ? 3 : 0;
    fflush(stderr);
    vkr_catd d = vkr_catopen(path.c_str(), oflag);
    unlink(path.c_str());
    if (d == -1 || d == 0) return 0;

    // Ids near the start, ids taken from the data, and extremes.
    int ids[] = {-1, 0, 1, 2, 3, 7, 100, 0x7FFFFFFF, int(0x80000000u)};
    for (int s : ids)
        for (int m : ids) vkr_catgets(d, s, m, "def");
    for (size_t i = 0; i + 8 <= size && i < 256; i += 8)
        vkr_catgets(d, be32(data + i), be32(data + i + 4), "def");
    auto* cat = reinterpret_cast<MCCatT*>(d);
    for (int32_t i = 0; i < cat->numSets && i < 64; ++i)
        for (int m = 0; m < 16; ++m) {
            const char* t = vkr_catgets(d, cat->sets[i].setId, m, "def");
            volatile size_t n = strlen(t);  // every text is terminated
            (void)n;
        }
    vkr_catclose(d);
    return 0;
}
