#include "FileDictionary.h"

#include <cstdio>
#include <memory>
#include <ostream>
#include <vector>

#include "MessageLogger.h"
#include "ProtocolMessages.h"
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
        log << TAG_LOAD << "FileDictionary::load()?: Cannot open file " << fileName << std::endl;
        ml << ml.getLogMessage(m::NotOpened, TAG_LOAD) << fileName << std::endl;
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
            log << TAG_LOAD << "FileDictionary::load(): Cannot read file " << fileName << std::endl;
            ml << ml.getLogMessage(m::NotRead, TAG_LOAD) << fileName << std::endl;
            return 0;
        }
        const unsigned long lineNo = reader.lineNumber();
        if (status == textfile::LineReader::TooLong) {
            const std::string head = line.substr(0, 64);
            log << TAG_LOAD << "FileDictionary::load(): Unknown FileDictionary entry: " << head
                << "... (line " << lineNo << " is longer than " << MAX_LINE << " characters)"
                << std::endl;
            ml << ml.getLogMessage(m::UnknownEntry, TAG_LOAD) << head << "... (line " << lineNo
               << " too long)" << std::endl;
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
            log << TAG_LOAD << "FileDictionary::load(): Unknown FileDictionary entry: " << line
                << std::endl;
            ml << ml.getLogMessage(m::UnknownEntry, TAG_LOAD) << line << std::endl;
        }
    }
    return 1;
}

void FileDictionary::loadVendor(const std::string& line) {
    const std::vector<std::string> w = words(line);
    uint32_t id = 0;
    if (w.size() < 3 || !number(w[1], id)) {
        log << TAG_VENDOR << "Error on " << line
            << "The format should be VENDOR  VendorId VendorDescription" << std::endl;
        ml << ml.getLogMessage(m::VendorFormat, TAG_VENDOR) << line << std::endl;
        return;
    }
    // The description runs from the first place the first description word occurs.
    std::string desc = line.substr(line.find(w[2]));
    while (!desc.empty() && ascii::isSpace(desc.back())) desc.pop_back();
    if (desc.size() > MAX_DESCRIPTION) desc.resize(MAX_DESCRIPTION);
    if (!vendors.insert(new DictVendor(id, desc))) {
        vendors.clearAndDestroy();
        log << TAG_VENDOR << "Error occurred when appending a new vendor" << std::endl;
        ml << ml.getLogMessage(m::VendorNotAppended, TAG_VENDOR) << std::endl;
    }
}

void FileDictionary::loadAttr(const std::string& line) {
    const std::vector<std::string> w = words(line);
    uint32_t vendorId = 0, code = 0;
    if (w.size() < 6 || !number(w[1], vendorId) || !number(w[3], code)) {
        log << TAG_ATTR << "sscanf error on [" << line
            << "]. The correct format is ATTRIBUTE VendorId AttrName AttrCode AttrTypeString"
            << std::endl;
        ml << ml.getLogMessage(m::AttrFormat, TAG_ATTR) << line << std::endl;
        return;
    }
    const std::string& name = w[2];
    if (name.size() > MAX_NAME) {
        log << TAG_ATTR << "The length of attribute name [" << name << "]is longer than 31"
            << std::endl;
        ml << ml.getLogMessage(m::AttrNameTooLong, TAG_ATTR) << name << std::endl;
        return;
    }
    DictVendor* vendor = findVendor(vendorId);
    if (!vendor) {
        log << TAG_ATTR << "Cannot find a vendor with id [" << vendorId << "]" << std::endl;
        ml << ml.getLogMessage(m::NoSuchVendor, TAG_ATTR) << vendorId << std::endl;
        return;
    }
    const int32_t type = getAttrType(w[4].c_str());
    if (type == RAD_TYPE_UNKNOWN) {
        log << TAG_ATTR << "Unknown attrbute type in [" << line << "]" << std::endl;
        ml << ml.getLogMessage(m::UnknownType, TAG_ATTR) << line << std::endl;
        return;
    }
    auto* attr = new DictAttr(code, name, uint32_t(type), w[4], vendorId, w[5][0]);
    if (!vendor->attributes.insert(attr)) {
        delete attr;
        log << TAG_ATTR << "Error occured when appending new attribute [" << name << "] to vendor ["
            << vendorId << "]" << std::endl;
        ml << ml.getLogMessage(m::AttrNotAppended, TAG_ATTR) << name << "/ " << vendorId
           << std::endl;
    }
}

void FileDictionary::loadEval(const std::string& line) {
    const std::vector<std::string> w = words(line);
    uint32_t vendorId = 0, code = 0;
    if (w.size() < 6 || !number(w[1], vendorId) || !number(w[4], code)) {
        log << TAG_EVAL << "sccanf error on [" << line
            << "]. The correct format is VALUE VendorId AttrName EvalValue" << std::endl;
        ml << ml.getLogMessage(m::ValueFormat, TAG_EVAL) << line << std::endl;
        return;
    }
    const std::string& attrName = w[2];
    const std::string& evalName = w[3];
    // Both names are held to 31 characters; the report names the one that is too long.
    for (const std::string* n : {&attrName, &evalName}) {
        if (n->size() > MAX_NAME) {
            log << TAG_EVAL << "The length of attribute name [" << *n << "] is longer than 31"
                << std::endl;
            ml << ml.getLogMessage(m::ValueNameTooLong, TAG_EVAL) << *n << std::endl;
            return;
        }
    }
    DictAttr* attr = findAttribute(attrName, vendorId, 'P');
    if (!attr) {
        log << TAG_EVAL << "Error occured when processing [" << line << "]. No attribute named ["
            << attrName << "] is defined" << std::endl;
        ml << ml.getLogMessage(m::NoSuchAttr, TAG_EVAL) << line << attrName << std::endl;
        return;
    }
    auto* eval = new DictEval(vendorId, attr->attrCode, code, evalName, w[5][0]);
    if (!attr->evals.insert(eval)) {
        delete eval;
        log << TAG_EVAL << "Error occured when appending enum value for attribute ["
            << attr->attrCode << "]" << std::endl;
        ml << ml.getLogMessage(m::ValueNotAppended, TAG_EVAL) << attr->attrCode << std::endl;
    }
}

std::ostream& operator<<(std::ostream& os, const FileDictionary& d) {
    for (const RWCollectable* c : d.vendors) os << static_cast<const DictVendor*>(c) << "\n";
    return os;
}
