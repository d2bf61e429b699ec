// The clients file loader on any file contents, followed by lookups of what it loaded.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "FileClients.h"
#include "fuzz_file.h"

namespace {
std::string path;

bool blankInside(const RWCString& s) { return s.find_first_of(" \t\n") != std::string::npos; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    path = fuzzfile::create("clients");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfile::write(path, data, size);
    std::ostringstream log;
    FileClients table(path.c_str(), log);
    if (table.load() != 1) abort();
    for (const RWCollectable* c : table.entries) {
        auto* e = static_cast<const ClientEntry*>(c);
        // Every entry has an address and a usable identifier; no field carries a line end.
        if (!e->hasFrameId() || e->nasId.empty()) abort();
        if (blankInside(e->nasId) || blankInside(e->nasName) || blankInside(e->secret)) abort();
        // Equal entries are refused, so each entry is the first by its identifier and address.
        if (table.findByNasId(e->nasId) != e) abort();
        if (table.findByAddress(e->frameId) != e) abort();
        std::ostringstream dump;
        dump << e;
    }
    return 0;
}
