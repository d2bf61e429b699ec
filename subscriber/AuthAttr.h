// Attribute sets: named lists of check items (a request must match them) and reply items (an
// Access-Accept carries them), read once per serving process from the attribute-set file.
//
// File format, one item per line, fields separated by blanks and tabs:
//   <set id> <vendor id> <attribute code> <P|S> <C|R> <value to the end of the line>
// "#" in the first column starts a comment. The value is kept as text (sval) and, when it is
// an unsigned number (decimal, 0x hexadecimal, 0 octal) followed only by white space, as nval.
#ifndef SUBSCRIBER_AUTHATTR_H
#define SUBSCRIBER_AUTHATTR_H

#include <cstdint>
#include <ostream>
#include <string_view>

#include "Collectable.h"
#include "Collections.h"
#include "RWCString.h"
#include "ValuePair.h"

class Dictionary;

class AuthAttrEntry : public RWCollectable {
public:
    static constexpr uint32_t NOT_A_NUMBER = 0xFFFFFFFFu;

    // The factory's default object: set "-1", vendor 0, code all ones, 'P', 'R', no number.
    AuthAttrEntry();
    AuthAttrEntry(const RWCString& attrId, uint32_t vendorId, uint32_t attrCode, char subAttrFlag,
                  char checkReplyFlag, uint32_t nval, const RWCString& sval);
    // A lookup key for the set attrId.
    static AuthAttrEntry key(const RWCString& attrId);

    RWCollectable* newSpecies() const override;
    RWCollectable* copy() const override;
    RWClassID isA() const override;
    // Entries of the same set are equal: attrId compared byte for byte.
    bool isEqual(const RWCollectable* other) const override;

    static RWClassID classId();

    const RWCString& getAttrId() const { return attrId; }
    uint32_t getVendorId() const { return vendorId; }
    uint32_t getAttrCode() const { return attrCode; }
    char getSubAttrFlag() const { return subAttrFlag; }
    char getCheckReplyFlag() const { return checkReplyFlag; }
    uint32_t getNval() const { return nval; }

    // What the item is for, by its stored letter: 'C' a check item, 'R' a reply item; an item
    // with any other letter is neither and is passed over.
    enum class Role { Check, Reply, Neither };
    Role role() const {
        return checkReplyFlag == 'C'   ? Role::Check
               : checkReplyFlag == 'R' ? Role::Reply
                                       : Role::Neither;
    }
    // 'P' a plain attribute; any other letter a vendor sub-attribute.
    bool plainAttribute() const { return subAttrFlag == 'P'; }
    const RWCString& getSval() const { return sval; }

    // The item as the dictionary reads it: its pair with the value converted and, for a
    // sub-attribute, the Vendor-Specific to carry it. The pairs name no NAS vendor; whoever
    // puts them in a packet sets it.
    struct Resolved {
        const Dictionary* dict = nullptr;  // the dictionary resolved against
        bool known = false;                // the dictionary has the attribute
        bool valueOk = true;               // an address item's text is a dotted address
        ValuePair pair;
        ValuePair container;
    };
    // Resolves the item against d; FileAuthAttr::load does it for the process's dictionary.
    void resolve(Dictionary& d);
    // The resolved form for d, resolving first when the item was made without it (a set
    // built by hand) or against another dictionary.
    const Resolved& resolvedFor(Dictionary& d);

    RWCString attrId;
    uint32_t vendorId;
    uint32_t attrCode;
    char subAttrFlag;     // 'P' plain attribute; anything else: vendor sub-attribute
    char checkReplyFlag;  // 'C' check item, 'R' reply item
    uint32_t nval;        // NOT_A_NUMBER when the value is not a number
    RWCString sval;
    Resolved resolved;
};

std::ostream& operator<<(std::ostream& os, const AuthAttrEntry& entry);

// The attribute sets: one group (an RWSlistCollectables of AuthAttrEntry) per set id, groups
// in the order their ids first appeared, entries in insertion order. Owns groups and entries.
class AuthAttr : public RWCollectable {
public:
    AuthAttr() = default;
    ~AuthAttr() override;
    AuthAttr(const AuthAttr&) = delete;
    AuthAttr& operator=(const AuthAttr&) = delete;

    RWCollectable* newSpecies() const override;
    // A deep copy (the group list is not shared, so each copy owns what it destroys).
    RWCollectable* copy() const override;
    RWClassID isA() const override;
    static RWClassID classId();

    // Takes ownership of entry (allocated with new) and files it under its set.
    void insert(AuthAttrEntry& entry);
    // The group of key's set, or null; borrowed and read-only for the caller.
    RWSlistCollectables* find(const AuthAttrEntry& key) const;
    // The group of the set attrId (compared byte for byte), or null; as above.
    RWSlistCollectables* find(std::string_view attrId) const;
    virtual int load() { return 1; }

    size_t groupCount() const { return groups.entries(); }
    const RWSlistCollectables& getGroups() const { return groups; }

protected:
    RWSlistCollectables groups;
};

// Attribute sets read from a file. load() gives 1 when the file was read, 0 when it could not
// be opened ("Could not open file <name>" on log). Lines that are too long or carry numbers
// out of range are reported on log with file and line number and skipped; other malformed
// lines are skipped silently.
class FileAuthAttr : public AuthAttr {
public:
    static constexpr size_t MAX_LINE = 1023;

    FileAuthAttr(const RWCString fileName, std::ostream& log);
    ~FileAuthAttr() override = default;

    RWCollectable* newSpecies() const override;
    RWCollectable* copy() const override;
    RWClassID isA() const override;
    static RWClassID classId();
    int load() override;

    // Parses one line (without its line end) into entry. 1: an item; 0: skipped silently
    // (comment or malformed); -1: skipped with the reason in why.
    static int parseLine(std::string_view line, AuthAttrEntry& entry, std::string& why);

    const RWCString& getFileName() const { return fileName; }

private:
    RWCString fileName;
    std::ostream* log;
};

#endif
