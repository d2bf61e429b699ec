// One RADIUS attribute as the server handles it, and the owning, ordered list of the
// attributes of a packet or of a Vendor-Specific container.
#ifndef PROTOCOL_VALUEPAIR_H
#define PROTOCOL_VALUEPAIR_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "Collections.h"
#include "Dictionary.h"
#include "RWCString.h"
#include "RadiusConstants.h"

class ValuePair;

// Owns its pairs; keeps insertion order and duplicates.
class ValuePairList : public RWSlistCollectables {
public:
    ValuePairList() = default;
    ValuePairList(const ValuePairList&) = delete;
    // Appends a deep copy of every pair of other; the pairs already here stay in front.
    ValuePairList& operator=(const ValuePairList& other);
    ~ValuePairList() override { clearAndDestroy(); }

    // Room for n pairs without growing (a packet's list is filled one pair at a time).
    void reserve(size_t n) { items_.reserve(n); }
    // The first pair with that code and vendor id; containers are not searched.
    ValuePair* findVP(uint32_t code, uint32_t vendorId) const;
    // The first sub-attribute with that code and vendor id inside the Vendor-Specific
    // containers of the list.
    ValuePair* findVSVP(uint32_t code, uint32_t vendorId) const;
    std::ostream& log(std::ostream& os, const char* prefix, int unused = 0) const;
};

// Yields the pairs of a list in order, then null.
class ValuePairListIterator {
public:
    explicit ValuePairListIterator(const ValuePairList& list) : list_(list) {}
    ValuePair* operator()();
    void reset() { next_ = 0; }

private:
    const ValuePairList& list_;
    size_t next_ = 0;
};

class ValuePair : public RWCollectable {
public:
    ValuePair();
    ValuePair(const ValuePair& other);
    ValuePair& operator=(const ValuePair& other);
    ValuePair(DictAttr& attr, uint32_t nasVendorId);
    ~ValuePair() override = default;

    RWClassID isA() const override { return CLASS_VALUEPAIR; }
    bool isEqual(const RWCollectable* other) const override;
    bool operator==(const ValuePair& other) const;

    ValuePair& setAttrCode(uint32_t code);
    ValuePair& setValue(uint32_t v);
    // Binary value (from the wire, or built by the server): encoded byte for byte.
    ValuePair& setValue(const char* data, uint32_t len);
    // Text the server sets from its own configuration: trailing blanks are dropped when
    // encoded.
    ValuePair& setText(const char* data, uint32_t len);
    ValuePair& setAttr(DictAttr& attr);
    ValuePair& setValue(DictEval& eval);
    ValuePair& setVendorId(uint32_t v) {
        vendorId = v;
        return *this;
    }
    ValuePair& setNasVendorId(uint32_t v) {
        nasVendorId = v;
        return *this;
    }

    int lookupAttr(Dictionary& d, char subAttrFlag);
    int lookupEval(Dictionary& d);
    int lookup(Dictionary& d);

    static ValuePair* makeVP(Dictionary& d, uint32_t code, uint32_t vendorId, uint32_t nasVendorId,
                             int lookupNow);
    static ValuePair* makeVP_VSA(Dictionary& d, uint32_t code, uint32_t vendorId,
                                 uint32_t nasVendorId, int lookupNow);
    static ValuePair* makeVP(Dictionary& d, uint32_t code, uint32_t value, uint32_t vendorId,
                             uint32_t nasVendorId, int lookupNow);
    static ValuePair* makeVP(Dictionary& d, uint32_t code, const char* data, uint32_t len,
                             uint32_t vendorId, uint32_t nasVendorId, int lookupNow);

    // Prints the pair on one line, without a line end.
    std::ostream& log(std::ostream& os, const char* prefix, int unused = 0) const;

    bool isContainer() const { return attrCode == RAD_VENDOR_SPECIFIC && vendorId == 0; }

    uint32_t attrCode = 0;
    RWCString attrName;
    int32_t attrType = RAD_TYPE_UNKNOWN;
    RWCString typeName;
    uint32_t vendorId = 0;
    uint32_t nasVendorId = 0;
    uint32_t intValue = 0;
    RWCString strValue;  // binary-safe
    RWCString evalName;
    int attrLookupPending = 2;
    int evalState = 2;            // 2 not looked up, 0 resolved, 1 lookup failed
    char subAttrFlag = 'P';       // the flag the attribute was found with
    int exactValue = 1;           // 0: text whose trailing blanks are dropped on encoding
    ValuePairList subAttributes;  // of a Vendor-Specific container

private:
    void deepCopy(const ValuePair& other);
};

#endif
