#include "Clients.h"

Clients* clients = nullptr;

Clients::~Clients() { entries.clearAndDestroy(); }

ClientEntry* Clients::find(const ClientEntry& probe) const {
    return static_cast<ClientEntry*>(entries.find(&probe));
}

ClientEntry* Clients::findByAddress(uint32_t hostOrder) const {
    ClientEntry probe;
    probe.setFrameId(hostOrder);
    return find(probe);
}

ClientEntry* Clients::findByNasId(const RWCString& nasId) const {
    if (nasId.empty()) return nullptr;
    ClientEntry probe;
    probe.nasId = nasId;
    return find(probe);
}
