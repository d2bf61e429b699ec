// Which NAS a request comes from, decided in one place for session rows, usage rows, address
// allocation and release, and the user exits.
#ifndef CORE_NASOFREQUEST_H
#define CORE_NASOFREQUEST_H

#include "ClientEntry.h"
#include "RWCString.h"

class Clients;
class RadiusPacket;

// NAS-IP-Address names the NAS; else NAS-Identifier, matched against the clients table by
// identifier only (the request carries no address to match on). A request that names neither
// is taken to come from the client that sent it.
struct NasOfRequest {
    enum class How {
        ByAddress,          // NAS-IP-Address (NAS-Identifier then plays no part)
        ByIdentifier,       // NAS-Identifier of a clients entry with an address
        UnknownIdentifier,  // NAS-Identifier that no clients entry with an address carries
        Sender              // neither attribute: the sending client, when there is one
    };
    How how = How::Sender;
    // Dotted text: the NAS-IP-Address, the address of the entry found by identifier, or the
    // sender's address; empty when there is none.
    RWCString address;
    // The NAS-Identifier, when the request was looked up by it.
    RWCString identifier;
    // The clients entry of the NAS: the one with the NAS-IP-Address as its address, the one
    // with the identifier, or the sender; null when the table holds none.
    const ClientEntry* entry = nullptr;

    // True when the request itself names a NAS that has an address.
    bool named() const { return how == How::ByAddress || how == How::ByIdentifier; }
};

// table null: no clients entry is looked up (entry stays null unless the sender is used).
NasOfRequest findNas(const RadiusPacket& request, const Clients* table,
                     const ClientEntry* sender = nullptr);

#endif
