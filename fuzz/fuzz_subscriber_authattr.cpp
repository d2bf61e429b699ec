// The attribute-set file loader on arbitrary file contents, and its line parser on each line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "AuthAttr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct TempFile {
        std::string path = "/tmp/fuzz_subscriber_authattr." + std::to_string(getpid());
        ~TempFile() { unlink(path.c_str()); }
    };
    static const TempFile file;
    const std::string& path = file.path;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::ostringstream log;
    FileAuthAttr sets(path, log);
    if (sets.load() != 1) __builtin_trap();
    // Every group is non-empty and holds one set id only.
    for (RWCollectable* g : sets.getGroups()) {
        auto* group = static_cast<RWSlistCollectables*>(g);
        auto* first = static_cast<AuthAttrEntry*>(group->first());
        if (!first || sets.find(*first) != group) __builtin_trap();
        for (RWCollectable* e : *group)
            if (!e->isEqual(first)) __builtin_trap();
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    AuthAttrEntry entry;
    std::string why;
    FileAuthAttr::parseLine(text, entry, why);
    return 0;
}
