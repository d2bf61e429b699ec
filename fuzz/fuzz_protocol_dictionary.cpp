// The dictionary file loader on any file contents, followed by lookups of what it loaded.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "FileDictionary.h"
#include "fuzz_file.h"

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    path = fuzzfile::create("dictfile");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfile::write(path, data, size);
    std::ostringstream log;
    FileDictionary d(path, log);
    if (d.load() != 1) abort();
    std::ostringstream dump;
    dump << d;
    for (const RWCollectable* v : d.vendors) {
        auto* vendor = static_cast<const DictVendor*>(v);
        for (const RWCollectable* a : vendor->attributes) {
            auto* attr = static_cast<const DictAttr*>(a);
            if (attr->attrName.size() > FileDictionary::MAX_NAME) abort();
            if (!d.findAttribute(attr->attrName, attr->vendorId, attr->subAttrFlag)) abort();
            if (!d.findAttribute(attr->attrCode, attr->vendorId, attr->subAttrFlag)) abort();
            for (const RWCollectable* e : attr->evals) {
                auto* ev = static_cast<const DictEval*>(e);
                d.findEval(attr->attrCode, ev->evalCode, attr->vendorId, ev->subAttrFlag);
                d.findEval(attr->attrName, ev->evalName, attr->vendorId, attr->subAttrFlag);
            }
        }
    }
    return 0;
}
