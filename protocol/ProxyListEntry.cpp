/*
 * Holds one proxy-list entry: a realm, an optional IPv4 address, two ports and a secret, with
 * class-library hooks for copying, hashing, comparison and restoring from streams. Equality drives
 * every table lookup: a probe with a realm compares realms only, otherwise addresses, and the
 * constant hash makes the set try entries one after another. The address is kept in host order
 * beside a validity flag, and the text setter clears both on bad input. Printing masks the secret.
 */
#include "ProxyListEntry.h"

#include "InetText.h"
#include "VStream.h"

namespace {

// Calls classId at static initialisation, so the factory knows "ProxyListEntry" before a stream is
// restored.
[[maybe_unused]] const RWClassID registered = ProxyListEntry::classId();

template <class Stream>
Stream& restore(Stream& s, ProxyListEntry*& e) {
    RWCollectable* c = rwRestoreObject(s);
    e = dynamic_cast<ProxyListEntry*>(c);
    // Anything restored that is not a ProxyListEntry is deleted and e is left null, so the caller
    // owns only a result of the right type.
    if (!e) delete c;
    return s;
}

}  // namespace

ProxyListEntry::ProxyListEntry() = default;

ProxyListEntry::ProxyListEntry(const char* realm_, const char* address, const uint16_t authPort,
                               const uint16_t acctPort, const char* secret)
    : realm(realm_),
      remoteServerAuthPort(authPort),
      remoteServerAcctPort(acctPort),
      sharedSecret(secret) {
    set_remoteServerIPaddress(address);
}

// Delegates to the copy constructor, so other must not be null.
ProxyListEntry::ProxyListEntry(const ProxyListEntry* other) : ProxyListEntry(*other) {}

ProxyListEntry::~ProxyListEntry() = default;

RWClassID ProxyListEntry::classId() {
    // A function-local static: the class is registered once, on the first call, and later calls
    // return the same id.
    static const RWClassID id =
        rwRegisterClass("ProxyListEntry", []() -> RWCollectable* { return new ProxyListEntry; });
    return id;
}

RWCollectable* ProxyListEntry::newSpecies() const { return new ProxyListEntry; }
RWCollectable* ProxyListEntry::copy() const { return new ProxyListEntry(this); }
RWClassID ProxyListEntry::isA() const { return classId(); }
// A constant hash puts every entry in one bucket, so a lookup falls through to isEqual entry by
// entry.
unsigned ProxyListEntry::hash() const { return 1; }

bool ProxyListEntry::isEqual(const RWCollectable* other) const {
    auto* probe = dynamic_cast<const ProxyListEntry*>(other);
    if (!probe) return false;
    // A realm probe never looks at addresses, so two entries with one realm but different servers
    // are equal.
    if (!probe->realm.empty()) return realm == probe->realm;
    // Both sides need an address; an entry without one, whose stored value is 0, never matches a
    // probe for address 0.
    return remoteServerIPaddressValid && probe->remoteServerIPaddressValid &&
           remoteServerIPaddress == probe->remoteServerIPaddress;
}

void ProxyListEntry::get_remoteServerIPaddress(RWCString& out) const {
    out = remoteServerIPaddressValid ? inet::ipv4ToText(remoteServerIPaddress) : std::string();
}

bool ProxyListEntry::set_remoteServerIPaddress(const char* text) {
    // Zeroed on failure, so an entry left without an address never keeps an earlier value.
    remoteServerIPaddressValid = text != nullptr && inet::ipv4FromText(text, remoteServerIPaddress);
    if (!remoteServerIPaddressValid) remoteServerIPaddress = 0;
    return remoteServerIPaddressValid;
}

std::ostream& operator<<(std::ostream& os, const ProxyListEntry& e) {
    RWCString address;
    e.get_remoteServerIPaddress(address);
    os << "Realm:                             " << e.realm << "\n";
    os << "Remote Server IP Address:          " << address << "\n";
    os << "Remote Server Authentication Port: " << e.remoteServerAuthPort << "\n";
    os << "Remote Server Accounting Port:     " << e.remoteServerAcctPort << "\n";
    // A fixed mask, so neither the secret nor its length reaches a log.
    os << "Shared Secret:                     "
       << "********"
       << "\n";
    return os;
}

std::ostream& operator<<(std::ostream& os, const ProxyListEntry* e) {
    // A null pointer prints "NULL" with std::endl, which also flushes, while an entry ends with a
    // plain newline.
    if (!e) return os << "NULL" << std::endl;
    return os << *e;
}

RWvistream& operator>>(RWvistream& s, ProxyListEntry*& e) { return restore(s, e); }
RWFile& operator>>(RWFile& f, ProxyListEntry*& e) { return restore(f, e); }
