// Arbitrary bytes as a command line: words separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "configMgr.h"

namespace {

struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static NullBuffer sink;
    std::cout.rdbuf(&sink);
    std::cerr.rdbuf(&sink);
    setenv(MASTER_CONFIG_ENV_VARIABLE, "", 1);
    setenv(MASTER_DEFAULT_ENV_VARIABLE, "", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"prog"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    configMgr mgr("srv", "grp");
    mgr.addDefault("log-file", 'o', 1, lispObject("x.log"), 6, "");
    mgr.addDefault("detach", 'b', 0, lispObject("TRUE"), 6, "");
    mgr.addDefault("kids", 'k', 1, lispObject("2"), 6, "");
    mgr.addDefault("S-letter", 'S', 0, lispObject("no"), 6, "");
    for (RWCollectable* c : mgr.getDefaults()) {
        auto* d = static_cast<defaultListElement*>(c);
        mgr.setResourceInt(d->name, d->value, 7);
    }
    // Only the command line: loadConfig would read whatever file a word names.
    mgr.readCommandLine(static_cast<int>(words.size()), argv.data());
    std::ostringstream dump;
    mgr.dumpResources(dump);
    // Read again, as a reload does: the same words must give the same values.
    mgr.readCommandLine(static_cast<int>(words.size()), argv.data());
    std::ostringstream again;
    mgr.dumpResources(again);
    if (again.str() != dump.str()) __builtin_trap();
    return 0;
}
