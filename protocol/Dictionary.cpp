#include "Dictionary.h"

#include <optional>
#include <ostream>
#include <typeinfo>

#include "VStream.h"

Dictionary* dictionary = nullptr;

namespace {

int cmpNum(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int cmpName(const RWCString& a, const RWCString& b) {
    return a.compareTo(b, RWCString::ignoreCase);
}

bool sameName(const RWCString& a, const RWCString& b) { return ascii::equalsIgnoreCase(a, b); }

unsigned stringSize(const RWCString& s) { return 4 + unsigned(s.size()); }

void saveChildren(RWvostream& out, const RWSlistCollectables& list) {
    out.putUint32(uint32_t(list.entries()));
    for (const RWCollectable* c : list) c->saveGuts(out);
}

template <class Child>
void restoreChildren(RWvistream& in, RWSlistCollectables& list) {
    list.clearAndDestroy();
    uint32_t n = 0;
    if (!in.getUint32(n)) return;
    for (uint32_t i = 0; i < n && in.good(); ++i) {
        auto* c = new Child;
        c->restoreGuts(in);
        if (!in.good()) {
            delete c;
            return;
        }
        list.insert(c);
    }
}

unsigned childrenSize(const RWSlistCollectables& list) {
    unsigned n = 4;
    for (const RWCollectable* c : list) n += c->binaryStoreSize();
    return n;
}

}  // namespace

// DictEval

DictEval::DictEval(uint32_t vid, uint32_t code, uint32_t ecode, const RWCString& name, char flag)
    : vendorId(vid), attrCode(code), subAttrFlag(flag), evalCode(ecode), evalName(name) {}

DictEval& DictEval::operator=(const DictEval& o) {
    if (this != &o) {
        vendorId = o.vendorId;
        attrCode = o.attrCode;
        subAttrFlag = o.subAttrFlag;
        evalCode = o.evalCode;
        evalName = o.evalName;
    }
    return *this;
}

bool DictEval::isEqual(const RWCollectable* c) const {
    auto* p = dynamic_cast<const DictEval*>(c);
    if (!p) return false;
    if (vendorId != p->vendorId || subAttrFlag != p->subAttrFlag || attrCode != p->attrCode)
        return false;
    if (!p->evalName.empty()) return sameName(evalName, p->evalName);
    return evalCode == p->evalCode;
}

int DictEval::compareTo(const RWCollectable* c) const {
    auto* p = dynamic_cast<const DictEval*>(c);
    if (!p) return RWCollectable::compareTo(c);
    if (int r = cmpNum(vendorId, p->vendorId)) return r;
    if (int r = cmpNum(uint8_t(subAttrFlag), uint8_t(p->subAttrFlag))) return r;
    if (int r = cmpNum(attrCode, p->attrCode)) return r;
    if (!p->evalName.empty()) return cmpName(evalName, p->evalName);
    return cmpNum(evalCode, p->evalCode);
}

unsigned DictEval::binaryStoreSize() const { return 4 + 4 + 1 + 4 + stringSize(evalName); }

void DictEval::saveGuts(RWvostream& out) const {
    out.putUint32(vendorId).putUint32(attrCode).putChar(subAttrFlag).putUint32(evalCode);
    out.putString(evalName);
}

void DictEval::restoreGuts(RWvistream& in) {
    in.getUint32(vendorId);
    in.getUint32(attrCode);
    in.getChar(subAttrFlag);
    in.getUint32(evalCode);
    in.getString(evalName);
}

// DictAttr

DictAttr::DictAttr(uint32_t code, const RWCString& name, uint32_t type, const RWCString& tname,
                   uint32_t vid, char flag)
    : attrCode(code),
      attrName(name),
      attrType(type),
      typeName(tname),
      vendorId(vid),
      subAttrFlag(flag) {}

DictAttr::~DictAttr() { evals.clearAndDestroy(); }

DictAttr& DictAttr::operator=(const DictAttr& o) {
    if (this != &o) {
        attrCode = o.attrCode;
        attrName = o.attrName;
        attrType = o.attrType;
        typeName = o.typeName;
        vendorId = o.vendorId;
        subAttrFlag = o.subAttrFlag;
    }
    return *this;
}

bool DictAttr::isEqual(const RWCollectable* c) const {
    auto* p = dynamic_cast<const DictAttr*>(c);
    if (!p) return false;
    if (!p->attrName.empty()) return vendorId == p->vendorId && sameName(attrName, p->attrName);
    return attrCode == p->attrCode && vendorId == p->vendorId && subAttrFlag == p->subAttrFlag;
}

int DictAttr::compareTo(const RWCollectable* c) const {
    auto* p = dynamic_cast<const DictAttr*>(c);
    if (!p) return RWCollectable::compareTo(c);
    if (int r = cmpNum(vendorId, p->vendorId)) return r;
    if (!p->attrName.empty()) return cmpName(attrName, p->attrName);
    if (int r = cmpNum(attrCode, p->attrCode)) return r;
    return cmpNum(uint8_t(subAttrFlag), uint8_t(p->subAttrFlag));
}

unsigned DictAttr::binaryStoreSize() const {
    return 4 + stringSize(attrName) + 4 + stringSize(typeName) + 4 + 1 + childrenSize(evals);
}

void DictAttr::saveGuts(RWvostream& out) const {
    out.putUint32(attrCode).putString(attrName).putUint32(attrType).putString(typeName);
    out.putUint32(vendorId).putChar(subAttrFlag);
    saveChildren(out, evals);
}

void DictAttr::restoreGuts(RWvistream& in) {
    in.getUint32(attrCode);
    in.getString(attrName);
    in.getUint32(attrType);
    in.getString(typeName);
    in.getUint32(vendorId);
    in.getChar(subAttrFlag);
    restoreChildren<DictEval>(in, evals);
}

// DictVendor

DictVendor::DictVendor(uint32_t vid, const RWCString& desc) : vendorId(vid), description(desc) {}

DictVendor::~DictVendor() { attributes.clearAndDestroy(); }

DictVendor& DictVendor::operator=(const DictVendor& o) {
    if (this != &o) {
        vendorId = o.vendorId;
        description = o.description;
    }
    return *this;
}

bool DictVendor::isEqual(const RWCollectable* c) const {
    auto* p = dynamic_cast<const DictVendor*>(c);
    if (!p) return false;
    if (!p->description.empty()) return sameName(description, p->description);
    return vendorId == p->vendorId;
}

int DictVendor::compareTo(const RWCollectable* c) const {
    auto* p = dynamic_cast<const DictVendor*>(c);
    if (!p) return RWCollectable::compareTo(c);
    if (!p->description.empty()) return cmpName(description, p->description);
    return cmpNum(vendorId, p->vendorId);
}

unsigned DictVendor::binaryStoreSize() const {
    return 4 + stringSize(description) + childrenSize(attributes);
}

void DictVendor::saveGuts(RWvostream& out) const {
    out.putUint32(vendorId).putString(description);
    saveChildren(out, attributes);
}

void DictVendor::restoreGuts(RWvistream& in) {
    in.getUint32(vendorId);
    in.getString(description);
    restoreChildren<DictAttr>(in, attributes);
}

DictAttr* DictVendor::findAttribute(uint32_t code, char flag) const {
    // Every attribute of every request is looked up here: an entry of this very class is
    // compared field by field, as its isEqual would, without a probe built for the call.
    std::optional<DictAttr> probe;
    for (RWCollectable* c : attributes) {
        if (typeid(*c) == typeid(DictAttr)) {
            auto* a = static_cast<DictAttr*>(c);
            if (a->attrCode == code && a->vendorId == vendorId && a->subAttrFlag == flag) return a;
            continue;
        }
        if (!probe)
            probe.emplace(code, RWCString(), uint32_t(RAD_TYPE_UNKNOWN), RWCString(), vendorId,
                          flag);
        if (c->isEqual(&*probe)) return static_cast<DictAttr*>(c);
    }
    return nullptr;
}

DictAttr* DictVendor::findVSAttribute(uint32_t code) const { return findAttribute(code, 'S'); }

DictAttr* DictVendor::findAttribute(const RWCString& name, char flag) const {
    DictAttr probe(0, name, uint32_t(RAD_TYPE_UNKNOWN), RWCString(), vendorId, flag);
    return static_cast<DictAttr*>(attributes.find(&probe));
}

DictAttr* DictVendor::findVSAttribute(const RWCString& name) const {
    return findAttribute(name, 'S');
}

static DictEval* findIn(const DictAttr* a, uint32_t evalCode, const RWCString& evalName,
                        char flag) {
    if (!a) return nullptr;
    DictEval probe(a->vendorId, a->attrCode, evalCode, evalName, flag);
    return static_cast<DictEval*>(a->evals.find(&probe));
}

DictEval* DictVendor::findEval(uint32_t attrCode, uint32_t evalCode, char flag) const {
    return findIn(findAttribute(attrCode, flag), evalCode, RWCString(), flag);
}

DictEval* DictVendor::findVSEval(uint32_t attrCode, uint32_t evalCode) const {
    return findEval(attrCode, evalCode, 'S');
}

DictEval* DictVendor::findEval(uint32_t attrCode, const RWCString& evalName, char flag) const {
    return findIn(findAttribute(attrCode, flag), 0, evalName, flag);
}

DictEval* DictVendor::findVSEval(uint32_t attrCode, const RWCString& evalName) const {
    return findEval(attrCode, evalName, 'S');
}

// By attribute name: the value probe carries the found attribute's number, vendor and flag.
DictEval* DictVendor::findEval(const RWCString& attrName, uint32_t evalCode, char flag) const {
    const DictAttr* a = findAttribute(attrName, flag);
    return a ? findIn(a, evalCode, RWCString(), a->subAttrFlag) : nullptr;
}

DictEval* DictVendor::findVSEval(const RWCString& attrName, uint32_t evalCode) const {
    return findEval(attrName, evalCode, 'S');
}

DictEval* DictVendor::findEval(const RWCString& attrName, const RWCString& evalName,
                               char flag) const {
    const DictAttr* a = findAttribute(attrName, flag);
    return a ? findIn(a, 0, evalName, a->subAttrFlag) : nullptr;
}

DictEval* DictVendor::findVSEval(const RWCString& attrName, const RWCString& evalName) const {
    return findEval(attrName, evalName, 'S');
}

// Dictionary

Dictionary::Dictionary(std::ostream& l) : log(l) {}

Dictionary::~Dictionary() { vendors.clearAndDestroy(); }

unsigned Dictionary::binaryStoreSize() const { return childrenSize(vendors); }

void Dictionary::saveGuts(RWvostream& out) const { saveChildren(out, vendors); }

void Dictionary::restoreGuts(RWvistream& in) { restoreChildren<DictVendor>(in, vendors); }

DictVendor* Dictionary::findVendor(uint32_t vendorId) const {
    // As DictVendor::findAttribute: entries of this very class without a probe.
    std::optional<DictVendor> probe;
    for (RWCollectable* c : vendors) {
        if (typeid(*c) == typeid(DictVendor)) {
            if (static_cast<DictVendor*>(c)->vendorId == vendorId)
                return static_cast<DictVendor*>(c);
            continue;
        }
        if (!probe) probe.emplace(vendorId, RWCString());
        if (c->isEqual(&*probe)) return static_cast<DictVendor*>(c);
    }
    return nullptr;
}

DictVendor* Dictionary::findVendor(const RWCString& description) const {
    DictVendor probe(0, description);
    return static_cast<DictVendor*>(vendors.find(&probe));
}

DictAttr* Dictionary::findAttribute(uint32_t code, uint32_t vendorId, char flag) const {
    const DictVendor* v = findVendor(vendorId);
    return v ? v->findAttribute(code, flag) : nullptr;
}

DictAttr* Dictionary::findAttribute(const RWCString& name, uint32_t vendorId, char flag) const {
    const DictVendor* v = findVendor(vendorId);
    return v ? v->findAttribute(name, flag) : nullptr;
}

DictAttr* Dictionary::findVSAttribute(uint32_t code, uint32_t vendorId) const {
    return findAttribute(code, vendorId, 'S');
}

DictAttr* Dictionary::findVSAttribute(const RWCString& name, uint32_t vendorId) const {
    return findAttribute(name, vendorId, 'S');
}

DictEval* Dictionary::findEval(uint32_t attrCode, uint32_t evalCode, uint32_t vendorId,
                               char flag) const {
    const DictVendor* v = findVendor(vendorId);
    return v ? v->findEval(attrCode, evalCode, flag) : nullptr;
}

DictEval* Dictionary::findEval(uint32_t attrCode, const RWCString& evalName, uint32_t vendorId,
                               char flag) const {
    const DictVendor* v = findVendor(vendorId);
    return v ? v->findEval(attrCode, evalName, flag) : nullptr;
}

DictEval* Dictionary::findEval(const RWCString& attrName, uint32_t evalCode, uint32_t vendorId,
                               char flag) const {
    const DictVendor* v = findVendor(vendorId);
    return v ? v->findEval(attrName, evalCode, flag) : nullptr;
}

DictEval* Dictionary::findEval(const RWCString& attrName, const RWCString& evalName,
                               uint32_t vendorId, char flag) const {
    const DictVendor* v = findVendor(vendorId);
    return v ? v->findEval(attrName, evalName, flag) : nullptr;
}

DictEval* Dictionary::findVSEval(uint32_t attrCode, uint32_t evalCode, uint32_t vendorId) const {
    return findEval(attrCode, evalCode, vendorId, 'S');
}

DictEval* Dictionary::findVSEval(uint32_t attrCode, const RWCString& evalName,
                                 uint32_t vendorId) const {
    return findEval(attrCode, evalName, vendorId, 'S');
}

DictEval* Dictionary::findVSEval(const RWCString& attrName, uint32_t evalCode,
                                 uint32_t vendorId) const {
    return findEval(attrName, evalCode, vendorId, 'S');
}

DictEval* Dictionary::findVSEval(const RWCString& attrName, const RWCString& evalName,
                                 uint32_t vendorId) const {
    return findEval(attrName, evalName, vendorId, 'S');
}

int32_t Dictionary::getAttrType(const char* word) {
    if (!word) return RAD_TYPE_UNKNOWN;
    static const struct {
        const char* word;
        int32_t code;
    } types[] = {
        {"string", RAD_TYPE_STRING}, {"integer", RAD_TYPE_INTEGER}, {"ipaddr", RAD_TYPE_IPADDR},
        {"date", RAD_TYPE_DATE},     {"enum", RAD_TYPE_ENUM},
    };
    for (const auto& t : types)
        if (ascii::equalsIgnoreCase(word, t.word)) return t.code;
    return RAD_TYPE_UNKNOWN;
}

// Dumps

std::ostream& operator<<(std::ostream& os, const DictEval& e) {
    return os << "\t\tVendor Id: " << e.vendorId << "\n"
              << "\t\t Sub Attr Flag: " << e.subAttrFlag << "\n"
              << "\t\tAttr Code: " << e.attrCode << "\n"
              << "\t\tEval Code: " << e.evalCode << "\n"
              << "\t\tEval Name: " << e.evalName << "\n";
}

std::ostream& operator<<(std::ostream& os, const DictEval* e) {
    return e ? os << *e : os << "NULL";
}

std::ostream& operator<<(std::ostream& os, const DictAttr& a) {
    os << "\tAttr Code: " << a.attrCode << "\n"
       << "\tAttr Name: " << a.attrName << "\n"
       << "\tAttr Type: " << a.attrType << "\n"
       << "\tType Name: " << a.typeName << "\n"
       << "\tVendor Id: " << a.vendorId << "\n"
       << "\tSub Attr Flag: " << a.subAttrFlag << "\n";
    for (const RWCollectable* c : a.evals) os << static_cast<const DictEval*>(c);
    return os;
}

std::ostream& operator<<(std::ostream& os, const DictAttr* a) {
    return a ? os << *a : os << "NULL";
}

std::ostream& operator<<(std::ostream& os, const DictVendor& v) {
    os << "Vendor Id: " << v.vendorId << "\n"
       << "Vendor Desc: " << v.description << "\n";
    for (const RWCollectable* c : v.attributes) os << static_cast<const DictAttr*>(c);
    return os;
}

std::ostream& operator<<(std::ostream& os, const DictVendor* v) {
    return v ? os << *v : os << "NULL";
}
