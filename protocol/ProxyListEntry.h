// One realm whose requests are forwarded, and the remote server that serves it.
#ifndef PROTOCOL_PROXYLISTENTRY_H
#define PROTOCOL_PROXYLISTENTRY_H

#include <cstdint>
#include <ostream>

#include "Collectable.h"
#include "RWCString.h"

class ProxyListEntry : public RWCollectable {
public:
    // What the factory makes: empty realm, no address, ports 1812 and 1813, empty secret.
    ProxyListEntry();
    // address is dotted text; text that is not four decimal octets leaves the entry without an
    // address, so it can never match by address.
    ProxyListEntry(const char* realm, const char* address, const uint16_t authPort,
                   const uint16_t acctPort, const char* secret);
    explicit ProxyListEntry(const ProxyListEntry* other);
    ProxyListEntry(const ProxyListEntry&) = default;
    ProxyListEntry& operator=(const ProxyListEntry&) = default;
    ~ProxyListEntry() override;

    static RWClassID classId();  // the factory's id for "ProxyListEntry"

    RWCollectable* newSpecies() const override;
    RWCollectable* copy() const override;
    RWClassID isA() const override;
    // Every entry hashes alike, so the table is searched in load order.
    unsigned hash() const override;
    // A probe with a realm matches by realm alone, exactly (letter case counts); a probe
    // without one matches an entry with the same address. So two realms served by one remote
    // server are both kept, and a lookup by address gives the first of them.
    bool isEqual(const RWCollectable* probe) const override;

    // The address as dotted text; empty when the entry has none.
    void get_remoteServerIPaddress(RWCString& out) const;
    // From dotted text; false (and no address) when the text is not four decimal octets.
    bool set_remoteServerIPaddress(const char* text);
    void set_remoteServerIPaddress(uint32_t hostOrder) {
        remoteServerIPaddress = hostOrder;
        remoteServerIPaddressValid = true;
    }
    bool hasRemoteServerIPaddress() const { return remoteServerIPaddressValid; }

    RWCString realm;
    uint32_t remoteServerIPaddress = 0;       // host order (192.0.2.7 is 0xC0000207)
    bool remoteServerIPaddressValid = false;  // false: no address
    uint16_t remoteServerAuthPort = 1812;
    uint16_t remoteServerAcctPort = 1813;
    RWCString sharedSecret;
};

// One labelled line per field; the secret is masked.
std::ostream& operator<<(std::ostream& os, const ProxyListEntry& e);
std::ostream& operator<<(std::ostream& os, const ProxyListEntry* e);  // "NULL" for null
// A ProxyListEntry restored from a class-library stream (its fields are not persisted), or
// null.
RWvistream& operator>>(RWvistream& s, ProxyListEntry*& e);
RWFile& operator>>(RWFile& f, ProxyListEntry*& e);

#endif
