#include "AuthAttr.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "Ascii.h"
#include "Dictionary.h"
#include "InetText.h"
#include "TextFile.h"

namespace {

RWCollectable* makeEntry() { return new AuthAttrEntry; }
RWCollectable* makeAuthAttr() { return new AuthAttr; }
RWCollectable* makeFileAuthAttr() { return new FileAuthAttr("", std::cerr); }

// Registered at start-up so that the factory knows the classes before any object is made.
const RWClassID entryId = rwRegisterClass("AuthAttrEntry", makeEntry);
const RWClassID authAttrId = rwRegisterClass("AuthAttr", makeAuthAttr);
const RWClassID fileAuthAttrId = rwRegisterClass("FileAuthAttr", makeFileAuthAttr);

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next run of non-blanks at or after pos; pos moves past it. Empty when none is left.
std::string_view nextField(std::string_view line, size_t& pos) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
    return line.substr(start, pos - start);
}

// atol's reading of a field (leading digits, optional sign; no digits is 0), checked against
// the 32-bit range. False when the number does not fit.
bool readCode(std::string_view field, uint32_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    size_t digitsEnd = i;
    while (digitsEnd < field.size() && ascii::isDigit(field[digitsEnd])) ++digitsEnd;
    if (digitsEnd == i) {
        out = 0;
        return true;
    }
    uint64_t value = 0;
    auto [p, ec] = std::from_chars(field.data() + i, field.data() + digitsEnd, value);
    (void)p;
    if (ec != std::errc() || value > UINT32_MAX) return false;
    if (negative && value != 0) return false;
    out = uint32_t(value);
    return true;
}

// strtoul with base 0 over the whole value: the number when only white space follows it,
// NOT_A_NUMBER otherwise. A value of white space only reads as 0; negative or out-of-range
// numbers are not numbers.
uint32_t readValueNumber(std::string_view v) {
    size_t i = 0;
    while (i < v.size() && ascii::isSpace(v[i])) ++i;
    if (i < v.size() && v[i] == '+')
        ++i;
    else if (i < v.size() && v[i] == '-')
        return AuthAttrEntry::NOT_A_NUMBER;
    int base = 10;
    if (i + 1 < v.size() && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X') &&
        i + 2 < v.size() && ascii::isXDigit(v[i + 2])) {
        base = 16;
        i += 2;
    } else if (i < v.size() && v[i] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    const char* begin = v.data() + i;
    const char* end = v.data() + v.size();
    auto [p, ec] = std::from_chars(begin, end, value, base);
    if (ec == std::errc::result_out_of_range) return AuthAttrEntry::NOT_A_NUMBER;
    if (ec != std::errc()) p = begin;  // no digits: strtoul reads 0
    for (const char* q = p; q < end; ++q)
        if (!ascii::isSpace(*q)) return AuthAttrEntry::NOT_A_NUMBER;
    if (value > UINT32_MAX) return AuthAttrEntry::NOT_A_NUMBER;
    return uint32_t(value);
}

}  // namespace

// ---- AuthAttrEntry ----

AuthAttrEntry::AuthAttrEntry() : AuthAttrEntry("-1", 0, NOT_A_NUMBER, 'P', 'R', NOT_A_NUMBER, "") {}

AuthAttrEntry::AuthAttrEntry(const RWCString& attrId_, uint32_t vendorId_, uint32_t attrCode_,
                             char subAttrFlag_, char checkReplyFlag_, uint32_t nval_,
                             const RWCString& sval_)
    : attrId(attrId_),
      vendorId(vendorId_),
      attrCode(attrCode_),
      subAttrFlag(subAttrFlag_),
      checkReplyFlag(checkReplyFlag_),
      nval(nval_),
      sval(sval_) {}

void AuthAttrEntry::resolve(Dictionary& d) {
    resolved = Resolved{};
    resolved.dict = &d;
    std::unique_ptr<ValuePair> vp(ValuePair::makeVP(d, attrCode, vendorId, 0, 0));
    resolved.known = vp->lookupAttr(d, subAttrFlag) != 0;
    if (!resolved.known) return;
    switch (vp->attrType) {
    case RAD_TYPE_STRING: vp->setValue(sval.data(), uint32_t(sval.size())); break;
    case RAD_TYPE_INTEGER:
    case RAD_TYPE_DATE:
    case RAD_TYPE_ENUM: vp->setValue(uint32_t(nval)); break;
    case RAD_TYPE_IPADDR: {
        uint32_t address = 0;
        resolved.valueOk = inet::ipv4FromText(sval, address);
        vp->setValue(address);
        break;
    }
    default: break;
    }
    if (vp->lookupAttr(d, 'P')) vp->lookupEval(d);
    resolved.pair = *vp;
    if (subAttrFlag != 'P') {
        std::unique_ptr<ValuePair> c(ValuePair::makeVP(d, RAD_VENDOR_SPECIFIC, 0, 0, 1));
        resolved.container = *c;
    }
}

const AuthAttrEntry::Resolved& AuthAttrEntry::resolvedFor(Dictionary& d) {
    if (resolved.dict != &d) resolve(d);
    return resolved;
}

AuthAttrEntry AuthAttrEntry::key(const RWCString& id) {
    return AuthAttrEntry(id, 0, NOT_A_NUMBER, 'P', 'R', NOT_A_NUMBER, "");
}

RWCollectable* AuthAttrEntry::newSpecies() const { return new AuthAttrEntry; }
RWCollectable* AuthAttrEntry::copy() const { return new AuthAttrEntry(*this); }
RWClassID AuthAttrEntry::isA() const { return classId(); }
RWClassID AuthAttrEntry::classId() { return entryId; }

bool AuthAttrEntry::isEqual(const RWCollectable* other) const {
    auto* o = dynamic_cast<const AuthAttrEntry*>(other);
    return o && o->attrId == attrId;
}

std::ostream& operator<<(std::ostream& os, const AuthAttrEntry& e) {
    return os << "attrId: " << e.attrId << " vendorId: " << e.vendorId
              << " attrCode: " << e.attrCode << " subAttrFlag: " << e.subAttrFlag
              << " checkReplyFlag: " << e.checkReplyFlag << " nval: " << e.nval
              << " sval: " << e.sval;
}

// ---- AuthAttr ----

AuthAttr::~AuthAttr() {
    // Entries first, then the groups that held them.
    for (RWCollectable* g : groups) static_cast<RWSlistCollectables*>(g)->clearAndDestroy();
    groups.clearAndDestroy();
}

RWCollectable* AuthAttr::newSpecies() const { return new AuthAttr; }

RWCollectable* AuthAttr::copy() const {
    auto* other = new AuthAttr;
    for (RWCollectable* g : groups)
        for (RWCollectable* e : *static_cast<RWSlistCollectables*>(g))
            other->insert(*static_cast<AuthAttrEntry*>(e->copy()));
    return other;
}

RWClassID AuthAttr::isA() const { return classId(); }
RWClassID AuthAttr::classId() { return authAttrId; }

void AuthAttr::insert(AuthAttrEntry& entry) {
    for (RWCollectable* g : groups) {
        auto* group = static_cast<RWSlistCollectables*>(g);
        if (entry.isEqual(group->first())) {
            group->append(&entry);
            return;
        }
    }
    auto* group = new RWSlistCollectables;
    group->append(&entry);
    groups.append(group);
}

RWSlistCollectables* AuthAttr::find(const AuthAttrEntry& key) const { return find(key.attrId); }

RWSlistCollectables* AuthAttr::find(std::string_view attrId) const {
    for (RWCollectable* g : groups) {
        auto* group = static_cast<RWSlistCollectables*>(g);
        const auto* first = dynamic_cast<const AuthAttrEntry*>(group->first());
        if (first && std::string_view(first->attrId) == attrId) return group;
    }
    return nullptr;
}

// ---- FileAuthAttr ----

FileAuthAttr::FileAuthAttr(const RWCString fileName_, std::ostream& log_)
    : fileName(fileName_), log(&log_) {}

RWCollectable* FileAuthAttr::newSpecies() const { return new FileAuthAttr("", *log); }

RWCollectable* FileAuthAttr::copy() const {
    auto* other = new FileAuthAttr(fileName, *log);
    for (RWCollectable* g : groups)
        for (RWCollectable* e : *static_cast<RWSlistCollectables*>(g))
            other->insert(*static_cast<AuthAttrEntry*>(e->copy()));
    return other;
}

RWClassID FileAuthAttr::isA() const { return classId(); }
RWClassID FileAuthAttr::classId() { return fileAuthAttrId; }

int FileAuthAttr::parseLine(std::string_view line, AuthAttrEntry& entry, std::string& why) {
    if (line.empty() || line[0] == '#') return 0;
    size_t pos = 0;
    std::string_view f[5];
    for (auto& field : f) {
        field = nextField(line, pos);
        if (field.empty()) return 0;
    }
    // The value starts after the one blank or tab that ends field 5.
    if (pos + 1 >= line.size()) return 0;
    std::string_view value = line.substr(pos + 1);

    uint32_t vendor = 0, code = 0;
    if (!readCode(f[1], vendor)) {
        why = "vendor id " + std::string(f[1]) + " out of range";
        return -1;
    }
    if (!readCode(f[2], code)) {
        why = "attribute code " + std::string(f[2]) + " out of range";
        return -1;
    }
    entry.attrId = RWCString(f[0]);
    entry.vendorId = vendor;
    entry.attrCode = code;
    entry.subAttrFlag = f[3][0];
    entry.checkReplyFlag = f[4][0];
    entry.nval = readValueNumber(value);
    size_t start = 0;
    while (start < value.size() && ascii::isSpace(value[start])) ++start;
    size_t end = value.size();
    while (end > start && ascii::isSpace(value[end - 1])) --end;
    entry.sval = RWCString(value.substr(start, end - start));
    return 1;
}

int FileAuthAttr::load() {
    const auto problem = [this](textfile::Problem p, const std::string& detail) {
        if (!log) return;
        switch (p) {
        case textfile::Problem::NotOpened:
            *log << "Could not open file " << detail << std::endl;
            break;
        case textfile::Problem::NotRead:
            *log << "Could not read file " << detail << std::endl;
            break;
        case textfile::Problem::TooLong:
            *log << detail << ": longer than " << MAX_LINE << " characters, skipped" << std::endl;
            break;
        }
    };
    const auto onLine = [this](std::string& line, const std::string& where) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        auto* entry = new AuthAttrEntry;
        std::string why;
        const int r = parseLine(line, *entry, why);
        if (r == 1) {
            // Sets are read once per process: their items are resolved here, not per request.
            if (dictionary) entry->resolve(*dictionary);
            insert(*entry);
            return;
        }
        delete entry;
        if (r < 0 && log) *log << where << ": " << why << ", skipped" << std::endl;
    };
    // A file cut short by a read error is not the configured sets: a failure like a missing one.
    return textfile::eachLine(std::string(fileName.c_str()), MAX_LINE, problem, onLine);
}
