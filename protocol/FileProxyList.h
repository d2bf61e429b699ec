// The proxy list filled from the proxy-list file: one realm per line, five fields separated by
// blanks and tabs.
#ifndef PROTOCOL_FILEPROXYLIST_H
#define PROTOCOL_FILEPROXYLIST_H

#include "ProxyList.h"

class FileProxyList : public ProxyList {
public:
    FileProxyList(const char* fileName, std::ostream& log);
    int load() override;

    static constexpr size_t MAX_LINE = 4095;

    RWCString fileName;
};

#endif
