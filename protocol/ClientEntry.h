// One NAS that may talk to the server, as the clients file describes it.
#ifndef PROTOCOL_CLIENTENTRY_H
#define PROTOCOL_CLIENTENTRY_H

#include <cstdint>
#include <ostream>

#include "Collectable.h"
#include "RWCString.h"
#include "RWTime.h"

class ClientEntry : public RWCollectable {
public:
    // What the factory makes: no address, empty texts, both times now, flags 'Y', vendor id
    // 4294967295, access type 'L'.
    ClientEntry();
    // frameId is dotted text; text that is not four decimal octets leaves the entry without an
    // address, so it can never match by address (a probe by identifier passes "").
    ClientEntry(const RWCString& frameId, const RWCString& nasId, const RWTime& lastModified,
                const RWCString& nasName, const RWCString& secret, const char localNas,
                const char regNas, const uint32_t vendorId, const RWTime& lastPacketSent,
                const char accessType);
    explicit ClientEntry(const ClientEntry* other);
    ClientEntry(const ClientEntry&) = default;
    ClientEntry& operator=(const ClientEntry&) = default;
    ~ClientEntry() override;

    static RWClassID classId();  // the factory's id for "ClientEntry"

    RWCollectable* newSpecies() const override;
    RWCollectable* copy() const override;
    RWClassID isA() const override;
    // Every entry hashes alike, so the table is searched in load order.
    unsigned hash() const override;
    // True when this entry's nasId is non-empty and equal (letter case counts) to the probe's,
    // or else when both have an address and the addresses are equal.
    bool isEqual(const RWCollectable* probe) const override;

    bool hasFrameId() const { return frameIdValid; }
    void setFrameId(uint32_t hostOrder) {
        frameId = hostOrder;
        frameIdValid = true;
    }

    uint32_t frameId = 0;       // IPv4 address in host order (192.0.2.7 is 0xC0000207)
    bool frameIdValid = false;  // false: no address; frameId is then meaningless
    RWCString nasId;
    RWTime lastModified;
    RWCString nasName;
    RWCString secret;
    char localNas = 'Y';
    char regNas = 'Y';
    uint32_t vendorId = 4294967295u;
    RWTime lastPacketSent;
    char accessType = 'L';
    // Every Access-Request of this NAS must carry a Message-Authenticator; one without is
    // dropped.
    bool requireMessageAuthenticator = false;
};

// One labelled line per field; the secret is masked.
std::ostream& operator<<(std::ostream& os, const ClientEntry& e);
std::ostream& operator<<(std::ostream& os, const ClientEntry* e);  // "NULL" for null
// A ClientEntry restored from a class-library stream (its fields are not persisted), or null.
RWvistream& operator>>(RWvistream& s, ClientEntry*& e);
RWFile& operator>>(RWFile& f, ClientEntry*& e);

#endif
