// The attribute dictionary: vendors, their attributes and each attribute's enumerated values,
// in file order. Lookups scan front to back with a probe object and return the first entry
// equal to it, as a borrowed pointer into the tree (or null).
#ifndef PROTOCOL_DICTIONARY_H
#define PROTOCOL_DICTIONARY_H

#include <cstdint>
#include <iosfwd>

#include "Collections.h"
#include "RWCString.h"
#include "RadiusConstants.h"

class DictEval : public RWCollectable {
public:
    DictEval(uint32_t vendorId = 0, uint32_t attrCode = 0, uint32_t evalCode = 0,
             const RWCString& evalName = RWCString(), char subAttrFlag = 'P');
    DictEval(const DictEval&) = delete;
    DictEval& operator=(const DictEval& other);
    ~DictEval() override = default;

    unsigned binaryStoreSize() const override;
    int compareTo(const RWCollectable* other) const override;
    bool isEqual(const RWCollectable* probe) const override;
    void restoreGuts(RWvistream& in) override;
    void saveGuts(RWvostream& out) const override;

    uint32_t vendorId;
    uint32_t attrCode;
    char subAttrFlag;
    uint32_t evalCode;
    RWCString evalName;
};

// Same fields and operations as DictEval; kept for completeness, unused.
class DictEnum : public DictEval {
public:
    using DictEval::DictEval;
};

class DictAttr : public RWCollectable {
public:
    DictAttr(uint32_t attrCode = 0, const RWCString& attrName = RWCString(),
             uint32_t attrType = uint32_t(RAD_TYPE_UNKNOWN),
             const RWCString& typeName = RWCString(), uint32_t vendorId = 0,
             char subAttrFlag = 'P');
    DictAttr(const DictAttr&) = delete;
    DictAttr& operator=(const DictAttr& other);  // fields only; evals stay
    ~DictAttr() override;

    unsigned binaryStoreSize() const override;
    int compareTo(const RWCollectable* other) const override;
    bool isEqual(const RWCollectable* probe) const override;
    void restoreGuts(RWvistream& in) override;
    void saveGuts(RWvostream& out) const override;

    uint32_t attrCode;
    RWCString attrName;
    uint32_t attrType;
    RWCString typeName;
    uint32_t vendorId;
    char subAttrFlag;
    RWSlistCollectables evals;  // of DictEval, owned
};

class DictVendor : public RWCollectable {
public:
    DictVendor(uint32_t vendorId = 0, const RWCString& description = RWCString());
    DictVendor(const DictVendor&) = delete;
    DictVendor& operator=(const DictVendor& other);  // fields only; attributes stay
    ~DictVendor() override;

    unsigned binaryStoreSize() const override;
    int compareTo(const RWCollectable* other) const override;
    bool isEqual(const RWCollectable* probe) const override;
    void restoreGuts(RWvistream& in) override;
    void saveGuts(RWvostream& out) const override;

    virtual DictAttr* findAttribute(uint32_t code, char flag) const;
    virtual DictAttr* findVSAttribute(uint32_t code) const;
    virtual DictAttr* findAttribute(const RWCString& name, char flag) const;
    virtual DictAttr* findVSAttribute(const RWCString& name) const;
    virtual DictEval* findEval(uint32_t attrCode, uint32_t evalCode, char flag) const;
    virtual DictEval* findVSEval(uint32_t attrCode, uint32_t evalCode) const;
    virtual DictEval* findEval(uint32_t attrCode, const RWCString& evalName, char flag) const;
    virtual DictEval* findVSEval(uint32_t attrCode, const RWCString& evalName) const;
    virtual DictEval* findEval(const RWCString& attrName, uint32_t evalCode, char flag) const;
    virtual DictEval* findVSEval(const RWCString& attrName, uint32_t evalCode) const;
    virtual DictEval* findEval(const RWCString& attrName, const RWCString& evalName,
                               char flag) const;
    virtual DictEval* findVSEval(const RWCString& attrName, const RWCString& evalName) const;

    uint32_t vendorId;
    RWCString description;
    RWSlistCollectables attributes;  // of DictAttr, owned
};

class Dictionary : public RWCollectable {
public:
    explicit Dictionary(std::ostream& log);
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    ~Dictionary() override;

    unsigned binaryStoreSize() const override;
    void restoreGuts(RWvistream& in) override;
    void saveGuts(RWvostream& out) const override;

    virtual DictVendor* findVendor(uint32_t vendorId) const;
    virtual DictVendor* findVendor(const RWCString& description) const;
    virtual DictAttr* findAttribute(uint32_t code, uint32_t vendorId, char flag) const;
    virtual DictAttr* findAttribute(const RWCString& name, uint32_t vendorId, char flag) const;
    virtual DictAttr* findVSAttribute(uint32_t code, uint32_t vendorId) const;
    virtual DictAttr* findVSAttribute(const RWCString& name, uint32_t vendorId) const;
    virtual DictEval* findEval(uint32_t attrCode, uint32_t evalCode, uint32_t vendorId,
                               char flag) const;
    virtual DictEval* findEval(uint32_t attrCode, const RWCString& evalName, uint32_t vendorId,
                               char flag) const;
    virtual DictEval* findEval(const RWCString& attrName, uint32_t evalCode, uint32_t vendorId,
                               char flag) const;
    virtual DictEval* findEval(const RWCString& attrName, const RWCString& evalName,
                               uint32_t vendorId, char flag) const;
    virtual DictEval* findVSEval(uint32_t attrCode, uint32_t evalCode, uint32_t vendorId) const;
    virtual DictEval* findVSEval(uint32_t attrCode, const RWCString& evalName,
                                 uint32_t vendorId) const;
    virtual DictEval* findVSEval(const RWCString& attrName, uint32_t evalCode,
                                 uint32_t vendorId) const;
    virtual DictEval* findVSEval(const RWCString& attrName, const RWCString& evalName,
                                 uint32_t vendorId) const;
    virtual int load() = 0;

    // Type code of a type word (any letter case), RAD_TYPE_UNKNOWN for any other word.
    static int32_t getAttrType(const char* word);

    RWSlistCollectables vendors;  // of DictVendor, owned

protected:
    std::ostream& log;
};

// The dictionary of the serving process (null until start-up builds it).
extern Dictionary* dictionary;

std::ostream& operator<<(std::ostream& os, const DictEval& e);
std::ostream& operator<<(std::ostream& os, const DictEval* e);
std::ostream& operator<<(std::ostream& os, const DictAttr& a);
std::ostream& operator<<(std::ostream& os, const DictAttr* a);
std::ostream& operator<<(std::ostream& os, const DictVendor& v);
std::ostream& operator<<(std::ostream& os, const DictVendor* v);

#endif
