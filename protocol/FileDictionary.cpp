#include "FileDictionary.h"

#include <cstdio>
#include <memory>
#include <ostream>
#include <vector>

#include "MessageLogger.h"
#include "ProtocolMessages.h"
#include "Report.h"
#include "TextFile.h"
#include "VStream.h"

namespace {

namespace m = msg::dictionary;
constexpr const char* TAG_LOAD = "FileDictionary::load";
constexpr const char* TAG_VENDOR = "FileDictionary::loadVendor";
constexpr const char* TAG_ATTR = "FileDictionary::loadAttr";
constexpr const char* TAG_EVAL = "FileDictionary::loadEval";

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && ascii::isSpace(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !ascii::isSpace(line[i])) ++i;
        if (i > start) out.emplace_back(line, start, i - start);
    }
    return out;
}

// An optionally signed decimal number kept as an unsigned 32-bit value, so "-1" is
// 4294967295. The whole word must be the number, within -2147483648 to 4294967295.
bool number(const std::string& w, uint32_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
    if (i == w.size()) return false;
    uint64_t v = 0;
    for (; i < w.size(); ++i) {
        if (!ascii::isDigit(w[i])) return false;
        v = v * 10 + uint64_t(w[i] - '0');
        if (v > 0xFFFFFFFFull) return false;
    }
    if (negative) {
        if (v > 0x80000000ull) return false;
        out = uint32_t(0x100000000ull - v);
        if (v == 0) out = 0;
    } else {
        out = uint32_t(v);
    }
    return true;
}

bool startsWith(const std::string& line, const char* prefix) {
    return line.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

FileDictionary::FileDictionary(const RWCString& name, std::ostream& l)
    : Dictionary(l), fileName(name) {}

unsigned FileDictionary::binaryStoreSize() const {
    return Dictionary::binaryStoreSize() + 4 + unsigned(fileName.size());
}

void FileDictionary::saveGuts(RWvostream& out) const {
    Dictionary::saveGuts(out);
    out.putString(fileName);
}

void FileDictionary::restoreGuts(RWvistream& in) {
    Dictionary::restoreGuts(in);
    in.getString(fileName);
}

int FileDictionary::load() {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(fileName.c_str(), "r"), std::fclose);
    if (!f) {
        logReport({log, &ml, TAG_LOAD}, SameLevel, m::NotOpened,
                  "FileDictionary::load()?: Cannot open file {}", "{}", fileName);
        return 0;
    }
    textfile::LineReader reader(f.get(), MAX_LINE);
    std::string line;
    while (true) {
        // One line, line end included (a CRLF end reads as "\n"); a line longer than
        // MAX_LINE is reported and skipped whole.
        const auto status = reader.next(line);
        if (status == textfile::LineReader::End) break;
        if (status == textfile::LineReader::Error) {
            logReport({log, &ml, TAG_LOAD}, SameLevel, m::NotRead,
                      "FileDictionary::load(): Cannot read file {}", "{}", fileName);
            return 0;
        }
        const unsigned long lineNo = reader.lineNumber();
        if (status == textfile::LineReader::TooLong) {
            const std::string head = line.substr(0, 64);
            logReport({log, &ml, TAG_LOAD}, SameLevel, m::UnknownEntry,
                      "FileDictionary::load(): Unknown FileDictionary entry: {}... (line {} is "
                      "longer than {} characters)",
                      "{}... (line {} too long)", head, lineNo, MAX_LINE);
            continue;
        }
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\0') continue;
        if (startsWith(line, "VENDOR"))
            loadVendor(line);
        else if (startsWith(line, "ATTRIBUTE"))
            loadAttr(line);
        else if (startsWith(line, "VALUE"))
            loadEval(line);
        else {
            logReport({log, &ml, TAG_LOAD}, SameLevel, m::UnknownEntry,
                      "FileDictionary::load(): Unknown FileDictionary entry: {}", "{}", line);
        }
    }
    return 1;
}

void FileDictionary::loadVendor(const std::string& line) {
    const std::vector<std::string> w = words(line);
    uint32_t id = 0;
    if (w.size() < 3 || !number(w[1], id)) {
        logReport({log, &ml, TAG_VENDOR}, SameLevel, m::VendorFormat,
                  "Error on {}The format should be VENDOR  VendorId VendorDescription", "{}", line);
        return;
    }
    // The description runs from the first place the first description word occurs.
    std::string desc = line.substr(line.find(w[2]));
    while (!desc.empty() && ascii::isSpace(desc.back())) desc.pop_back();
    if (desc.size() > MAX_DESCRIPTION) desc.resize(MAX_DESCRIPTION);
    if (!vendors.insert(new DictVendor(id, desc))) {
        vendors.clearAndDestroy();
        logReport({log, &ml, TAG_VENDOR}, SameLevel, m::VendorNotAppended,
                  "Error occurred when appending a new vendor", "");
    }
}

void FileDictionary::loadAttr(const std::string& line) {
    const std::vector<std::string> w = words(line);
    uint32_t vendorId = 0, code = 0;
    if (w.size() < 6 || !number(w[1], vendorId) || !number(w[3], code)) {
        logReport({log, &ml, TAG_ATTR}, SameLevel, m::AttrFormat,
                  "sscanf error on [{}]. The correct format is ATTRIBUTE VendorId AttrName "
                  "AttrCode AttrTypeString",
                  "{}", line);
        return;
    }
    const std::string& name = w[2];
    if (name.size() > MAX_NAME) {
        logReport({log, &ml, TAG_ATTR}, SameLevel, m::AttrNameTooLong,
                  "The length of attribute name [{}]is longer than 31", "{}", name);
        return;
    }
    DictVendor* vendor = findVendor(vendorId);
    if (!vendor) {
        logReport({log, &ml, TAG_ATTR}, SameLevel, m::NoSuchVendor,
                  "Cannot find a vendor with id [{}]", "{}", vendorId);
        return;
    }
    const int32_t type = getAttrType(w[4].c_str());
    if (type == RAD_TYPE_UNKNOWN) {
        logReport({log, &ml, TAG_ATTR}, SameLevel, m::UnknownType, "Unknown attrbute type in [{}]",
                  "{}", line);
        return;
    }
    auto* attr = new DictAttr(code, name, uint32_t(type), w[4], vendorId, w[5][0]);
    if (!vendor->attributes.insert(attr)) {
        delete attr;
        logReport({log, &ml, TAG_ATTR}, SameLevel, m::AttrNotAppended,
                  "Error occured when appending new attribute [{}] to vendor [{}]", "{}/ {}", name,
                  vendorId);
    }
}

void FileDictionary::loadEval(const std::string& line) {
    const std::vector<std::string> w = words(line);
    uint32_t vendorId = 0, code = 0;
    if (w.size() < 6 || !number(w[1], vendorId) || !number(w[4], code)) {
        logReport({log, &ml, TAG_EVAL}, SameLevel, m::ValueFormat,
                  "sccanf error on [{}]. The correct format is VALUE VendorId AttrName EvalValue",
                  "{}", line);
        return;
    }
    const std::string& attrName = w[2];
    const std::string& evalName = w[3];
    // Both names are held to 31 characters; the report names the one that is too long.
    for (const std::string* n : {&attrName, &evalName}) {
        if (n->size() > MAX_NAME) {
            logReport({log, &ml, TAG_EVAL}, SameLevel, m::ValueNameTooLong,
                      "The length of attribute name [{}] is longer than 31", "{}", *n);
            return;
        }
    }
    DictAttr* attr = findAttribute(attrName, vendorId, 'P');
    if (!attr) {
        logReport({log, &ml, TAG_EVAL}, SameLevel, m::NoSuchAttr,
                  "Error occured when processing [{}]. No attribute named [{}] is defined", "{}{}",
                  line, attrName);
        return;
    }
    auto* eval = new DictEval(vendorId, attr->attrCode, code, evalName, w[5][0]);
    if (!attr->evals.insert(eval)) {
        delete eval;
        logReport({log, &ml, TAG_EVAL}, SameLevel, m::ValueNotAppended,
                  "Error occured when appending enum value for attribute [{}]", "{}",
                  attr->attrCode);
    }
}

std::ostream& operator<<(std::ostream& os, const FileDictionary& d) {
    for (const RWCollectable* c : d.vendors) os << static_cast<const DictVendor*>(c) << "\n";
    return os;
}
