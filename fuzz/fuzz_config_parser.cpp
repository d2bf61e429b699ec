// Arbitrary bytes as a configuration file and as a defaults file, and as a single value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "configMgr.h"
#include "configMgrParser.h"

namespace {

struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

void touch(void*, const RWCString&, lispObject& value) {
    std::ostringstream os;
    os << value;
    value.printAsList(os);
    (void)value.asInt();
    (void)value.asDouble();
    (void)value.asString();
    for (int i = 0; i < value.entries() && i < 8; ++i) (void)value[i].asString();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static NullBuffer sink;
    std::cout.rdbuf(&sink);
    std::cerr.rdbuf(&sink);  // syntax errors go to standard error
    setenv(MASTER_CONFIG_ENV_VARIABLE, "", 1);
    setenv(MASTER_DEFAULT_ENV_VARIABLE, "", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    configMgrParser parser;
    {
        std::istringstream in(text);
        parser.parseFile(in, "fuzz.cf", touch, nullptr);
    }
    configMgr mgr("srv", "grp");
    ConfigFileContext resources{&mgr, 3, 2, 1};
    parser.parseText(text, "fuzz.cf", configMgrExtCF, &resources);
    ConfigFileContext defaults{&mgr, 2, 1, 0};
    parser.parseString(text, "fuzz.defaults", configMgrDefaultsExtCF, &defaults);
    std::ostringstream dump;
    mgr.dumpResources(dump);
    mgr.dumpDefaults(dump);
    lispObject value;
    parser.parseStringVal(text, "value", value);
    mgr.setResourceGuessInt("guess", text, 0);
    return 0;
}
