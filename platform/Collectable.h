// Base of the model classes: identity, equality, hashing, ordering, a factory by class name and
// persistence through the virtual streams of VStream.h.
#ifndef PLATFORM_COLLECTABLE_H
#define PLATFORM_COLLECTABLE_H

#include <cstdint>

class RWvistream;
class RWvostream;
class RWFile;

using RWClassID = uint16_t;
constexpr RWClassID RW_COLLECTABLE_ID = 0;  // the id of a class that registered none

class RWCollectable {
public:
    RWCollectable() = default;
    RWCollectable(const RWCollectable&) = default;
    RWCollectable& operator=(const RWCollectable&) = default;
    virtual ~RWCollectable() = default;

    virtual RWCollectable* newSpecies() const;  // a default object of the same class, or null
    virtual RWCollectable* copy() const;        // a copy, or null when the class has none
    virtual RWClassID isA() const { return RW_COLLECTABLE_ID; }
    virtual unsigned binaryStoreSize() const { return 0; }
    // The library defaults: identity by address, order by address.
    virtual int compareTo(const RWCollectable* other) const;
    virtual unsigned hash() const;
    virtual bool isEqual(const RWCollectable* other) const { return this == other; }
    virtual void restoreGuts(RWFile&) {}
    virtual void restoreGuts(RWvistream&) {}
    virtual void saveGuts(RWFile&) const {}
    virtual void saveGuts(RWvostream&) const {}
};

// The factory: a class registers a creator under its name and gets a class id back.
using RWUserCreator = RWCollectable* (*)();
// Registers (or finds) name; the same name always gives the same id.
RWClassID rwRegisterClass(const char* name, RWUserCreator creator);
RWClassID rwClassId(const char* name);  // RW_COLLECTABLE_ID when unknown
const char* rwClassName(RWClassID id);  // null when unknown
RWCollectable* rwCreate(RWClassID id);  // null when unknown
RWCollectable* rwCreate(const char* name);

// Writes the class name and the object's guts; a null pointer is written as a nil marker.
void rwSaveObject(RWvostream& out, const RWCollectable* object);
// Reads what rwSaveObject wrote: a new object of the named class, or null for nil, an unknown
// class or a broken stream.
RWCollectable* rwRestoreObject(RWvistream& in);

#endif
