/*
 * Implements ValuePair, one attribute carrying a code, vendor id, value type, an integer or
 * octet-string value, an enumerated value's name, and nested sub-attributes. It also implements
 * ValuePairList, whose RWCollectable entries are ValuePair pointers it owns. A pair is usually
 * made by code through makeVP; lookupAttr then fills in its name and type from the Dictionary, and
 * lookupEval fills in an enumerated value's name. Pending flags make each lookup run once. log
 * prints pairs for the daemon's logs, masking password material.
 */
#include "ValuePair.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <ostream>
#include <vector>

#include "InetText.h"

// ValuePairList

ValuePairList& ValuePairList::operator=(const ValuePairList& other) {
    if (this == &other) return *this;
    // Copies are appended to the list, so entries this list already held stay in it.
    for (const RWCollectable* c : other) insert(new ValuePair(*static_cast<const ValuePair*>(c)));
    return *this;
}

ValuePair* ValuePairList::findVP(uint32_t code, uint32_t vendorId) const {
    for (RWCollectable* c : *this) {
        auto* vp = static_cast<ValuePair*>(c);
        // The first match in list order wins, and the vendor id must match exactly.
        if (vp->attrCode == code && vp->vendorId == vendorId) return vp;
    }
    return nullptr;
}

ValuePair* ValuePairList::findVSVP(uint32_t code, uint32_t vendorId) const {
    for (RWCollectable* c : *this) {
        auto* vp = static_cast<ValuePair*>(c);
        // Only one level of nesting is searched, and the first container that has a match wins.
        if (!vp->isContainer()) continue;
        if (ValuePair* sub = vp->subAttributes.findVP(code, vendorId)) return sub;
    }
    return nullptr;
}

std::ostream& ValuePairList::log(std::ostream& os, const char* prefix, int unused) const {
    for (const RWCollectable* c : *this) static_cast<const ValuePair*>(c)->log(os, prefix, unused);
    return os;
}

ValuePair* ValuePairListIterator::operator()() {
    if (next_ >= list_.entries()) return nullptr;
    // Returns null once every entry has been handed out, so a while loop on the result ends there.
    return static_cast<ValuePair*>(list_.at(next_++));
}

// ValuePair

ValuePair::ValuePair() = default;

// The RWCollectable base is default-constructed; only the pair's own fields are copied.
ValuePair::ValuePair(const ValuePair& other) : RWCollectable() { deepCopy(other); }

ValuePair& ValuePair::operator=(const ValuePair& other) {
    if (this != &other) deepCopy(other);
    return *this;
}

ValuePair::ValuePair(DictAttr& attr, uint32_t nas) : nasVendorId(nas) { setAttr(attr); }

void ValuePair::deepCopy(const ValuePair& o) {
    attrCode = o.attrCode;
    attrName = o.attrName;
    attrType = o.attrType;
    typeName = o.typeName;
    vendorId = o.vendorId;
    nasVendorId = o.nasVendorId;
    intValue = o.intValue;
    strValue = o.strValue;
    evalName = o.evalName;
    attrLookupPending = o.attrLookupPending;
    evalState = o.evalState;
    subAttrFlag = o.subAttrFlag;
    exactValue = o.exactValue;
    // The copies replace the sub-attributes held so far. They are made first, as o may be one
    // of those.
    std::vector<std::unique_ptr<ValuePair>> copies;
    for (const RWCollectable* c : o.subAttributes)
        copies.push_back(std::make_unique<ValuePair>(*static_cast<const ValuePair*>(c)));
    // The old sub-attributes are deleted only once the copies exist, which keeps a copy from a
    // pair's own sub-attribute valid.
    subAttributes.clearAndDestroy();
    for (auto& vp : copies) subAttributes.insert(vp.release());
}

bool ValuePair::operator==(const ValuePair& o) const {
    // vendorId is not compared, so code 1 of vendor 0 and code 1 of another vendor, with the same
    // type and value, are equal.
    if (attrCode != o.attrCode || attrType != o.attrType) return false;
    switch (attrType) {
    case RAD_TYPE_STRING: return strValue == o.strValue;
    case RAD_TYPE_INTEGER:
    case RAD_TYPE_IPADDR:
    case RAD_TYPE_DATE:
    case RAD_TYPE_ENUM: return intValue == o.intValue;
    // RAD_TYPE_UNKNOWN and any other type are never equal.
    default: return false;
    }
}

bool ValuePair::isEqual(const RWCollectable* other) const {
    // Anything that is not a ValuePair, or a null pointer, is unequal.
    auto* vp = dynamic_cast<const ValuePair*>(other);
    return vp && *this == *vp;
}

ValuePair& ValuePair::setAttrCode(uint32_t code) {
    attrCode = code;
    // Non-zero pending values make the next lookupAttr and lookupEval query the dictionary again.
    attrLookupPending = 2;
    evalState = 2;
    return *this;
}

ValuePair& ValuePair::setValue(uint32_t v) {
    intValue = v;
    // A new integer invalidates the enumerated name, so lookupEval searches again.
    evalState = 2;
    return *this;
}

ValuePair& ValuePair::setValue(const char* data, uint32_t len) {
    // A null pointer leaves the value unchanged. setText differs from setValue only in clearing
    // exactValue.
    if (!data) return *this;
    strValue.assign(data, len);
    exactValue = 1;
    return *this;
}

ValuePair& ValuePair::setText(const char* data, uint32_t len) {
    if (!data) return *this;
    strValue.assign(data, len);
    exactValue = 0;
    return *this;
}

ValuePair& ValuePair::setAttr(DictAttr& a) {
    attrCode = a.attrCode;
    attrName = a.attrName;
    attrType = int32_t(a.attrType);
    typeName = a.typeName;
    vendorId = a.vendorId;
    subAttrFlag = a.subAttrFlag;
    // The attribute is taken as already looked up, so lookupAttr will not query the dictionary.
    // The enumerated name is still pending.
    attrLookupPending = 0;
    evalState = 2;
    return *this;
}

ValuePair& ValuePair::setValue(DictEval& e) {
    intValue = e.evalCode;
    evalName = e.evalName;
    // The vendor id is taken from the dictionary value as well.
    vendorId = e.vendorId;
    evalState = 2;
    return *this;
}

int ValuePair::lookupAttr(Dictionary& d, char flag) {
    // Already looked up: the answer stands (a pair the dictionary lacked stays unknown).
    if (attrLookupPending == 0) return attrType != RAD_TYPE_UNKNOWN ? 1 : 0;
    // Cleared before the search, so a miss is also final, and a later call returns 0 without
    // searching again.
    attrLookupPending = 0;
    const DictAttr* a = d.findAttribute(attrCode, vendorId, flag);
    if (!a) {
        attrType = RAD_TYPE_UNKNOWN;
        return 0;
    }
    // The dictionary's vendor id replaces the one the pair was made with.
    vendorId = a->vendorId;
    attrName = a->attrName;
    attrType = int32_t(a->attrType);
    typeName = a->typeName;
    // The flag is kept so that lookupEval searches values with the same flag.
    subAttrFlag = flag;
    return 1;
}

int ValuePair::lookupEval(Dictionary& d) {
    // Non-enumerated types, and names already found, need nothing and give 1.
    if (attrType != RAD_TYPE_ENUM || evalState == 0) return 1;
    // The value is searched with the flag its attribute was found with.
    const DictEval* e = d.findEval(attrCode, intValue, vendorId, subAttrFlag);
    if (!e) {
        // State 1 is still non-zero, so a later call searches again.
        evalState = 1;
        return 0;
    }
    evalName = e->evalName;
    evalState = 0;
    return 1;
}

int ValuePair::lookup(Dictionary& d) {
    // Uses flag 'P'. A pair made by makeVP_VSA with lookupNow was already looked up with 'S', and
    // that answer stands here.
    if (!lookupAttr(d, 'P')) return 0;
    return lookupEval(d);
}

ValuePair* ValuePair::makeVP(Dictionary& d, uint32_t code, uint32_t vid, uint32_t nas,
                             int lookupNow) {
    // The caller owns the new pair.
    auto* vp = new ValuePair;
    vp->setAttrCode(code);
    vp->vendorId = vid;
    vp->nasVendorId = nas;
    if (lookupNow) vp->lookupAttr(d, 'P');
    return vp;
}

ValuePair* ValuePair::makeVP_VSA(Dictionary& d, uint32_t code, uint32_t vid, uint32_t nas,
                                 int lookupNow) {
    ValuePair* vp = makeVP(d, code, vid, nas, 0);
    if (lookupNow) vp->lookupAttr(d, 'S');
    return vp;
}

ValuePair* ValuePair::makeVP(Dictionary& d, uint32_t code, uint32_t value, uint32_t vid,
                             uint32_t nas, int lookupNow) {
    // The inner lookupAttr already runs here when lookupNow is set. The lookup below then only
    // adds lookupEval, which must follow setValue because findEval searches by intValue.
    ValuePair* vp = makeVP(d, code, vid, nas, lookupNow);
    vp->setValue(value);
    if (lookupNow) vp->lookup(d);
    return vp;
}

ValuePair* ValuePair::makeVP(Dictionary& d, uint32_t code, const char* data, uint32_t len,
                             uint32_t vid, uint32_t nas, int lookupNow) {
    ValuePair* vp = makeVP(d, code, vid, nas, lookupNow);
    // With a null data pointer, the pair keeps an empty value.
    vp->setValue(data, len);
    if (lookupNow) vp->lookup(d);
    return vp;
}

// Octets as text: printable ones as themselves, others (and the quote and backslash, so a
// value cannot forge fields of a log line) as \xHH; with everyOctet, all of them as \xHH.
static void printEscaped(std::ostream& os, const RWCString& s, bool everyOctet = false) {
    if (!everyOctet) {
        std::string escaped;
        ascii::appendEscaped(escaped, s);
        os << escaped;
        return;
    }
    for (char c : s) {
        char hex[8];
        (void)std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(uint8_t(c)));  // fits hex
        os << hex;
    }
}

// Values that give a password away: the hidden User-Password (anyone holding the shared
// secret unhides it), and a CHAP response with its challenge (enough for an offline dictionary
// attack on the password).
static bool isSecretValue(const ValuePair& vp) {
    // Only vendor 0 attributes are masked, so a vendor sub-attribute with the same number is
    // printed.
    return vp.vendorId == 0 && (vp.attrCode == RAD_PASSWORD || vp.attrCode == RAD_CHAP_PASSWORD ||
                                vp.attrCode == RAD_CHAP_CHALLENGE);
}

std::ostream& ValuePair::log(std::ostream& os, const char* prefix, int unused) const {
    if (prefix) os << prefix;
    if (isSecretValue(*this)) {
        // Name and length only, as the configuration dumps show secrets.
        const bool octets = attrType == RAD_TYPE_STRING || attrType == RAD_TYPE_UNKNOWN;
        if (attrName.empty())
            os << "Undefined Attribute[" << attrCode << "]";
        else
            os << attrName;
        os << "=********(" << (octets ? strValue.size() : size_t(4)) << " octets)";
        return os;
    }
    os << attrName;
    // The vendor shown is nasVendorId, not the pair's own vendorId.
    if (vendorId == 0 && attrCode == RAD_VENDOR_SPECIFIC) os << "(vendor-" << nasVendorId << ")";
    switch (attrType) {
    case RAD_TYPE_STRING:
        // An empty string prints the name with no "=".
        if (!strValue.empty()) {
            os << "=\"";
            printEscaped(os, strValue);
            os << "\"";
        }
        break;
    case RAD_TYPE_INTEGER: os << "=" << intValue; break;
    case RAD_TYPE_IPADDR: os << "=" << inet::ipv4ToText(intValue); break;
    case RAD_TYPE_DATE: {
        char buf[32] = "";
        time_t t = time_t(intValue);
        struct tm tm {};
        // When conversion or formatting fails, "=" is printed with nothing after it.
        if (gmtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, "%b %e %V", &tm) == 0)
            buf[0] = '\0';
        os << "=";
        if (buf[0]) os << "\"" << buf << "\"";
        break;
    }
    // evalName stays empty when lookupEval found no name.
    case RAD_TYPE_ENUM: os << "=" << evalName; break;
    default:
        // attrName was already printed above and is usually empty for an unknown pair, so the
        // Undefined label follows it.
        if (vendorId != 0)
            os << "Undefined-SubAttribute[" << attrCode << "]";
        else
            os << "Undefined Attribute[" << attrCode << "]";
        if (!strValue.empty()) {
            bool printable = true;
            for (char c : strValue) printable = printable && ascii::isPrint(c);
            os << "=\"";
            // A single non-printable octet turns the whole value into \xHH form. For example, "A"
            // followed by octet 0x01 prints as \x41\x01.
            printEscaped(os, strValue, !printable);
            os << "\"";
        }
        break;
    }
    if (!subAttributes.isEmpty()) {
        os << "[";
        // Sub-attributes are printed inside brackets, each preceded by a space, and may nest
        // further.
        subAttributes.log(os, " ", unused);
        os << "]";
    }
    return os;
}
