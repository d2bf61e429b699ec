// Copying into the fixed-size name buffers the code-set and catalogue calls fill in.
#ifndef CODESETS_COPY_CUT_H
#define CODESETS_COPY_CUT_H

#include <cstddef>
#include <cstring>
#include <string_view>

// Copies src into out, cut to size - 1 bytes and always terminated; nothing for size 0.
inline void copyCut(char* out, std::size_t size, std::string_view src) {
    if (size == 0) return;
    std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(out, src.data(), n);
    out[n] = '\0';
}

#endif
