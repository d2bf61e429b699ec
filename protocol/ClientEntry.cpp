/*
 * A persistable ClientEntry record holding ids, a name, a secret, two flags, a vendor id and two
 * times, with class registration, copying, equality and printing. frameId is filled from text by
 * inet::ipv4FromText at construction, and frameIdValid records whether that worked; equality and
 * printing depend on that flag. Restoring from a stream goes through rwRestoreObject and keeps
 * only objects that are ClientEntry.
 */
#include "ClientEntry.h"

#include "InetText.h"
#include "VStream.h"

namespace {

// Calling classId while static objects are initialized runs the registration at program start,
// before any stream restore needs the factory.
[[maybe_unused]] const RWClassID registered = ClientEntry::classId();

void printTime(std::ostream& os, const char* label, const RWTime& t) {
    os << label;
    // A zero time prints as "<Not defined>." instead of its text.
    if (t.isZero())
        os << "<Not defined>.";
    else
        os << t.asString();
    os << "\n";
}

template <class Stream>
Stream& restore(Stream& s, ClientEntry*& e) {
    RWCollectable* c = rwRestoreObject(s);
    // A null result or an object of another class leaves e null, and that other object is deleted
    // here, so callers never get a wrong type.
    e = dynamic_cast<ClientEntry*>(c);
    if (!e) delete c;
    return s;
}

}  // namespace

ClientEntry::ClientEntry() = default;

ClientEntry::ClientEntry(const RWCString& frameIdText, const RWCString& nasId_,
                         const RWTime& lastModified_, const RWCString& nasName_,
                         const RWCString& secret_, const char localNas_, const char regNas_,
                         const uint32_t vendorId_, const RWTime& lastPacketSent_,
                         const char accessType_)
    : nasId(nasId_),
      lastModified(lastModified_),
      nasName(nasName_),
      secret(secret_),
      localNas(localNas_),
      regNas(regNas_),
      vendorId(vendorId_),
      lastPacketSent(lastPacketSent_),
      accessType(accessType_) {
    // An unparsed frame id text leaves frameIdValid false and frameId 0, so isEqual never matches
    // on it.
    frameIdValid = inet::ipv4FromText(frameIdText, frameId);
    if (!frameIdValid) frameId = 0;
}

// Delegates to the copy constructor through *other; copy() builds its result this way.
ClientEntry::ClientEntry(const ClientEntry* other) : ClientEntry(*other) {}

ClientEntry::~ClientEntry() = default;

RWClassID ClientEntry::classId() {
    static const RWClassID id =
        rwRegisterClass("ClientEntry", []() -> RWCollectable* { return new ClientEntry; });
    return id;
}

RWCollectable* ClientEntry::newSpecies() const { return new ClientEntry; }
RWCollectable* ClientEntry::copy() const { return new ClientEntry(this); }
RWClassID ClientEntry::isA() const { return classId(); }
// Every entry hashes to 1; since isEqual can match on either nasId or frameId, a hash of one field
// could put equal entries in different buckets.
unsigned ClientEntry::hash() const { return 1; }

bool ClientEntry::isEqual(const RWCollectable* other) const {
    auto* probe = dynamic_cast<const ClientEntry*>(other);
    if (!probe) return false;
    // An empty nasId never matches, so entries without one are compared by frame id, and then only
    // when both are valid.
    if (!nasId.empty() && nasId == probe->nasId) return true;
    return frameIdValid && probe->frameIdValid && frameId == probe->frameId;
}

std::ostream& operator<<(std::ostream& os, const ClientEntry& e) {
    os << "frame id:        ";
    if (e.frameIdValid)
        os << e.frameId;
    else
        os << "<Not defined>.";
    os << "\n";
    os << "nas id:          " << e.nasId << "\n";
    printTime(os, "last modified: ", e.lastModified);
    os << "nas name:        " << e.nasName << "\n";
    // The secret is printed as fixed asterisks, so its value never reaches the output.
    os << "secret:           "
       << "********"
       << "\n";
    os << "local nas:        " << e.localNas << "\n";
    os << "reg nas:          " << e.regNas << "\n";
    os << "vendor id:        " << e.vendorId << "\n";
    printTime(os, "last packet sent: ", e.lastPacketSent);
    os << "access_type:      " << e.accessType << "\n";
    return os;
}

std::ostream& operator<<(std::ostream& os, const ClientEntry* e) {
    // A null pointer prints "NULL" and ends the line with std::endl, which also flushes.
    if (!e) return os << "NULL" << std::endl;
    return os << *e;
}

RWvistream& operator>>(RWvistream& s, ClientEntry*& e) { return restore(s, e); }
RWFile& operator>>(RWFile& f, ClientEntry*& e) { return restore(f, e); }
