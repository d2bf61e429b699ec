/*
 * Lookups over the proxy table: each builds a probe entry holding only a realm or only an address
 * and lets the set match it with ProxyListEntry::isEqual, giving a borrowed entry or null.
 */
#include "ProxyList.h"

ProxyList* proxylist = nullptr;

ProxyList::~ProxyList() { entries.clearAndDestroy(); }

ProxyListEntry* ProxyList::find(const ProxyListEntry& probe) const {
    return static_cast<ProxyListEntry*>(entries.find(&probe));
}

ProxyListEntry* ProxyList::findByRealm(const RWCString& realm) const {
    // An empty realm would turn the probe into an address probe with no address, which matches
    // nothing anyway; returning early skips the search.
    if (realm.empty()) return nullptr;
    ProxyListEntry probe;
    probe.realm = realm;
    return find(probe);
}

ProxyListEntry* ProxyList::findByAddress(uint32_t hostOrder) const {
    ProxyListEntry probe;
    probe.set_remoteServerIPaddress(hostOrder);
    return find(probe);
}
