// The proxy list: realms whose requests are forwarded, and the remote server of each.
#ifndef PROTOCOL_PROXYLIST_H
#define PROTOCOL_PROXYLIST_H

#include <cstdint>
#include <ostream>

#include "Collections.h"
#include "ProxyListEntry.h"

class ProxyList : public RWCollectable {
public:
    explicit ProxyList(std::ostream& log) : log(log) {}
    ProxyList(const ProxyList&) = delete;
    ProxyList& operator=(const ProxyList&) = delete;
    ~ProxyList() override;

    // Fills the table: 1 when the source was read to its end (bad lines are reported and
    // skipped), 0 when it could not be read.
    virtual int load() = 0;

    // The first entry in load order equal to probe (see ProxyListEntry::isEqual), borrowed,
    // or null.
    ProxyListEntry* find(const ProxyListEntry& probe) const;
    // By realm, exactly: realms are stored upper-cased, so look up in upper case. An empty
    // realm finds nothing.
    ProxyListEntry* findByRealm(const RWCString& realm) const;
    // By remote server address (host order): the first entry in load order with it.
    ProxyListEntry* findByAddress(uint32_t hostOrder) const;

    std::ostream& log;  // where the loader reports (borrowed)
    RWSet entries;      // owns its ProxyListEntry objects
};

// The table of the serving process, set up at start-up.
extern ProxyList* proxylist;

#endif
