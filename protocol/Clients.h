// The NAS clients table: who may talk to the server, with the secret shared with each.
#ifndef PROTOCOL_CLIENTS_H
#define PROTOCOL_CLIENTS_H

#include <cstdint>
#include <ostream>

#include "ClientEntry.h"
#include "Collections.h"

class Clients : public RWCollectable {
public:
    explicit Clients(std::ostream& log) : log(log) {}
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;
    ~Clients() override;

    // Fills the table: 1 when the source was read to its end (bad lines are reported and
    // skipped), 0 when it could not be read.
    virtual int load() = 0;

    // The first entry in load order equal to probe (see ClientEntry::isEqual), borrowed, or
    // null.
    ClientEntry* find(const ClientEntry& probe) const;
    // By the sender's address (host order), e.g. ntohl(sin_addr.s_addr) or NAS-IP-Address.
    ClientEntry* findByAddress(uint32_t hostOrder) const;
    // By NAS-Identifier, exactly (letter case counts); an empty identifier finds nothing.
    ClientEntry* findByNasId(const RWCString& nasId) const;

    std::ostream& log;  // where the loader reports (borrowed)
    RWSet entries;      // owns its ClientEntry objects
};

// The table of the serving process, set up at start-up.
extern Clients* clients;

#endif
