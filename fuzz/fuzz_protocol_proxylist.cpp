// The proxy-list file loader on any file contents, followed by lookups of what it loaded.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "FileProxyList.h"
#include "fuzz_file.h"

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    path = fuzzfile::create("proxylist");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfile::write(path, data, size);
    std::ostringstream log;
    FileProxyList table(path.c_str(), log);
    if (table.load() != 1) abort();
    for (const RWCollectable* c : table.entries) {
        auto* e = static_cast<const ProxyListEntry*>(c);
        if (e->realm.empty() || !e->hasRemoteServerIPaddress()) abort();
        if (e->remoteServerAuthPort == 0 || e->remoteServerAcctPort == 0) abort();
        if (e->sharedSecret.empty() || e->sharedSecret.find_first_of(" \t\n") != std::string::npos)
            abort();
        for (char ch : e->realm)
            if (ch >= 'a' && ch <= 'z') abort();
        if (table.findByRealm(e->realm) != e) abort();
        // By address the first entry in load order with that server answers.
        const ProxyListEntry* first = table.findByAddress(e->remoteServerIPaddress);
        if (!first || first->remoteServerIPaddress != e->remoteServerIPaddress) abort();
        std::ostringstream dump;
        dump << e;
    }
    return 0;
}
