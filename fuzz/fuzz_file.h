// A scratch file for fuzz targets whose parser reads a file: made once per process, rewritten
// with each input. Any failure aborts, since a fuzz run without its file tests nothing.
#ifndef FUZZ_FUZZ_FILE_H
#define FUZZ_FUZZ_FILE_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace fuzzfile {

inline std::string create(const char* tag) {
    std::string path = std::string("/tmp/fuzz-") + tag + "-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) abort();
    close(fd);
    return path;
}

inline void write(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && std::fwrite(data, 1, size, f) != size) abort();
    std::fclose(f);
}

}  // namespace fuzzfile

#endif
