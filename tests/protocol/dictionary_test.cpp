/*
 * Tests that a FileDictionary loads dictionary text from a file and that its lookups, persistence,
 * printing and error reports behave as expected. Most tests build a Loaded fixture, which writes
 * the text to a temporary file, constructs the dictionary with a log stream, and calls load()
 * once. Bad lines are reported twice: once as free text in the log stream, and once as a numbered
 * catalogue message, which CatalogueCapture collects and the tests compare after removing its time
 * stamp. The tests cover vendor, ATTRIBUTE and VALUE lines, long lines, CRLF line ends, and the
 * project's own dictionary.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "FileDictionary.h"
#include "VStream.h"
#include "protocol_support.h"

namespace {

// Performs one load of a dictionary text: the file is named "dictionary" inside a fresh temporary
// directory, reports go to log, and load()'s return is kept in result. Members are constructed in
// declaration order before the constructor body runs, so the catalogue capture is already active
// when load() reports anything.
struct Loaded {
    prot::TempDir dir;
    std::ostringstream log;
    prot::CatalogueCapture cat;
    std::unique_ptr<FileDictionary> dict;
    int result = -1;
    explicit Loaded(const std::string& text) {
        dict = std::make_unique<FileDictionary>(dir.write("dictionary", text), log);
        result = dict->load();
    }
};

// Vendor 0 declares attribute number 6 twice (Service-Type, then Shadow), so the rule that the
// first declaration wins can be checked. The first VALUE line spells the attribute name in lower
// case, to show that VALUE lines match attribute names without regard to case.
const char* kSmall =
    "# test dictionary\n"
    "\n"
    "VENDOR 0 Standard\n"
    "VENDOR 9 Acme Widgets\n"
    "ATTRIBUTE 0 User-Name 1 string P\n"
    "ATTRIBUTE 0 Service-Type 6 enum P\n"
    "ATTRIBUTE 0 NAS-IP-Address 4 IPADDR P\n"
    "ATTRIBUTE 0 Shadow 6 integer P\n"
    "ATTRIBUTE 9 Acme-Level 1 enum S\n"
    "VALUE 0 service-type Login 1 P\n"
    "VALUE 0 Service-Type Framed 2 P\n"
    "VALUE 9 Acme-Level High 7 S\n";

}  // namespace

TEST(Dictionary, LookupsByNumberNameAndFlag) {
    Loaded l(kSmall);
    ASSERT_EQ(l.result, 1);
    EXPECT_EQ(l.log.str(), "");
    Dictionary& d = *l.dict;

    // findVendor is overloaded on number and on description, and the description lookup ignores
    // case: "acme WIDGETS" finds vendor 9.
    ASSERT_NE(d.findVendor(9u), nullptr);
    EXPECT_EQ(d.findVendor(9u)->description, "Acme Widgets");
    EXPECT_EQ(d.findVendor(RWCString("acme WIDGETS"))->vendorId, 9u);
    EXPECT_EQ(d.findVendor(10u), nullptr);

    // The first declaration of a number wins.
    DictAttr* st = d.findAttribute(6u, 0u, 'P');
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->attrName, "Service-Type");
    // The word IPADDR maps to the code RAD_TYPE_IPADDR, while typeName keeps the word as the file
    // spelled it.
    EXPECT_EQ(d.findAttribute(4u, 0u, 'P')->attrType, uint32_t(RAD_TYPE_IPADDR));
    EXPECT_EQ(d.findAttribute(4u, 0u, 'P')->typeName, "IPADDR");

    // By number the flag must match; by name any flag finds it.
    EXPECT_EQ(d.findAttribute(1u, 9u, 'P'), nullptr);
    // findVSAttribute takes no flag, so it finds the S-flagged attribute 1 of vendor 9 that the
    // 'P' lookup on the line above missed.
    EXPECT_NE(d.findVSAttribute(1u, 9u), nullptr);
    EXPECT_NE(d.findAttribute(RWCString("ACME-LEVEL"), 9u, 'P'), nullptr);
    EXPECT_EQ(d.findAttribute(RWCString("User-Name"), 9u, 'P'), nullptr);
    EXPECT_EQ(d.findAttribute(RWCString(""), 0u, 'P'), nullptr);  // empty name: number 0
    // Vendor 77 is never declared, so the lookup returns null.
    EXPECT_EQ(d.findAttribute(1u, 77u, 'P'), nullptr);

    // Values: all four forms, case-blind names, flag as asked.
    EXPECT_EQ(d.findEval(6u, 1u, 0u, 'P')->evalName, "Login");
    // The four findEval forms are: attribute number with value number, number with value name,
    // name with value number, and name with value name.
    EXPECT_EQ(d.findEval(6u, RWCString("FRAMED"), 0u, 'P')->evalCode, 2u);
    EXPECT_EQ(d.findEval(RWCString("service-TYPE"), 2u, 0u, 'P')->evalName, "Framed");
    EXPECT_EQ(d.findEval(RWCString("Service-Type"), RWCString("login"), 0u, 'P')->evalCode, 1u);
    // Attribute 6 exists but has no value 3; the next line shows that the miss is in the value,
    // not the attribute.
    EXPECT_EQ(d.findEval(6u, 3u, 0u, 'P'), nullptr);
    EXPECT_NE(d.findAttribute(6u, 0u, 'P'), nullptr);
    EXPECT_EQ(d.findVSEval(1u, 7u, 9u)->evalName, "High");
    EXPECT_EQ(d.findVSEval(RWCString("Acme-Level"), RWCString("high"), 9u)->evalCode, 7u);
    // Value 7 of vendor 9 is declared only under flag S, so the 'P' form misses it; the next line
    // misses because vendor 42 is undeclared.
    EXPECT_EQ(d.findEval(1u, 7u, 9u, 'P'), nullptr);
    EXPECT_EQ(d.findEval(6u, 1u, 42u, 'P'), nullptr);

    // The vendor's own lookups.
    DictVendor* acme = d.findVendor(9u);
    // A DictVendor offers lookups scoped to itself and keeps the same flag rule: its VS forms find
    // the S entries, and findEval with 'P' does not.
    EXPECT_NE(acme->findVSAttribute(1u), nullptr);
    EXPECT_NE(acme->findVSAttribute(RWCString("acme-level")), nullptr);
    EXPECT_EQ(acme->findVSEval(1u, RWCString("High"))->evalCode, 7u);
    EXPECT_EQ(acme->findVSEval(RWCString("Acme-Level"), 7u)->evalName, "High");
    EXPECT_EQ(acme->findEval(1u, 7u, 'P'), nullptr);
}

// getAttrType maps the five type words to the codes 0 to 4, ignoring case. It returns -1 for a
// prefix, an extended word, an empty string and null.
TEST(Dictionary, TypeWords) {
    struct {
        const char* word;
        int32_t code;
    } cases[] = {
        {"string", 0}, {"Integer", 1}, {"IPADDR", 2}, {"date", 3},
        {"ENUM", 4},   {"ip", -1},     {"", -1},      {"strings", -1},
    };
    // Streaming c.word after the check names the failing case in the test output.
    for (auto& c : cases) EXPECT_EQ(Dictionary::getAttrType(c.word), c.code) << c.word;
    EXPECT_EQ(Dictionary::getAttrType(nullptr), -1);
}

// saveGuts must write exactly binaryStoreSize() bytes. restoreGuts into a dictionary constructed
// with another file name replaces its fileName and its entries, so printing the two dictionaries
// gives identical text.
TEST(Dictionary, PersistenceRoundTrip) {
    Loaded l(kSmall);
    std::stringstream ss;
    RWvostream out(ss);
    l.dict->saveGuts(out);
    EXPECT_EQ(ss.str().size(), l.dict->binaryStoreSize());
    std::ostringstream log2;
    FileDictionary copy("other", log2);
    RWvistream in(ss);
    copy.restoreGuts(in);
    EXPECT_EQ(copy.fileName, l.dict->fileName);
    EXPECT_EQ(copy.findEval(6u, 2u, 0u, 'P')->evalName, "Framed");
    std::ostringstream a, b;
    a << *l.dict;
    b << copy;
    EXPECT_EQ(a.str(), b.str());
    // The printed form puts each vendor's description on one line, followed by its attributes on
    // tab-indented lines.
    EXPECT_NE(a.str().find("Vendor Desc: Acme Widgets\n\tAttr Code: 1\n"), std::string::npos);
    std::ostringstream n;
    // Streaming a null DictAttr pointer prints the word NULL.
    n << static_cast<const DictAttr*>(nullptr);
    EXPECT_EQ(n.str(), "NULL");
}

// An empty file and a file holding only comments and blank lines both load successfully, with
// nothing defined and nothing logged.
TEST(FileDictionary, EmptyAndCommentOnlyFilesLoad) {
    for (const char* text : {"", "# nothing\n#\n\n"}) {
        Loaded l(text);
        EXPECT_EQ(l.result, 1);
        EXPECT_EQ(l.dict->findAttribute(1u, 0u, 'P'), nullptr);
        EXPECT_EQ(l.log.str(), "");
    }
}

// A missing file makes load() return 0. The log text and the catalogue text differ slightly, and
// only the catalogue text has a colon before the path.
TEST(FileDictionary, MissingFileAndReadError) {
    prot::TempDir dir;
    prot::CatalogueCapture cat;
    std::ostringstream log;
    FileDictionary missing(dir.path() + "/nope", log);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(log.str(), "FileDictionary::loadFileDictionary::load()?: Cannot open file " +
                             dir.path() + "/nope\n");
    EXPECT_NE(cat.text().find("[FileDictionary::load]FileDictionary::load()?: Cannot open file :" +
                              dir.path() + "/nope\n"),
              std::string::npos);
    // A directory opens but cannot be read.
    std::ostringstream log2;
    // A directory path fails at reading rather than at opening, so the log says "Cannot read file"
    // instead of the open message.
    FileDictionary dirAsFile(dir.path(), log2);
    EXPECT_EQ(dirAsFile.load(), 0);
    EXPECT_NE(log2.str().find("Cannot read file"), std::string::npos);
}

// A description is the rest of the line after the id: trailing blanks and tabs are dropped, and
// inner runs of spaces are kept. The ids -1 and 4294967295 name the same vendor, so the first
// line's "All Ones" is kept.
TEST(FileDictionary, VendorDescriptions) {
    Loaded l(
        "VENDOR 9 Acme   Widgets  \t\n"
        "VENDOR 12 12 Tel\n"
        "VENDOR -1 All Ones\n"
        "VENDOR 4294967295 Same\n");
    EXPECT_EQ(l.log.str(), "");
    EXPECT_EQ(l.dict->findVendor(9u)->description, "Acme   Widgets");
    // The first description word occurs earlier in the line, inside the vendor id.
    EXPECT_EQ(l.dict->findVendor(12u)->description, "12 12 Tel");
    EXPECT_EQ(l.dict->findVendor(4294967295u)->description, "All Ones");
    // A 300-character description is stored as its first 255 characters.
    std::string longDesc(300, 'd');
    Loaded l2("VENDOR 5 " + longDesc + "\n");
    EXPECT_EQ(l2.dict->findVendor(5u)->description, longDesc.substr(0, 255));
}

namespace {

// The catalogue message of each report number: the operation's tag and the default text.
struct DictionaryMessage {
    const char* tag;
    const char* text;
};
const std::map<int, DictionaryMessage> kDictionaryMessages = {
    {2, {"FileDictionary::load", "FileDictionary::load(): Unknown FileDictionary entry: "}},
    {3,
     {"FileDictionary::loadVendor",
      "Error. The format should be VENDOR  VendorId VendorDescription: "}},
    {5,
     {"FileDictionary::loadAttr",
      "sscanf error. The correct format is ATTRIBUTE VendorId AttrName AttrCode AttrTypeString: "}},
    {6, {"FileDictionary::loadAttr", "The length of attribute name is longer than 31: "}},
    {7, {"FileDictionary::loadAttr", "Cannot find a vendor with id: "}},
    {8, {"FileDictionary::loadAttr", "Unknown attrbute type: "}},
    {10,
     {"FileDictionary::loadEval",
      "sccanf error. The correct format is VALUE VendorId AttrName EvalValue: "}},
    {11, {"FileDictionary::loadEval", "The length of attribute name is longer than 31: "}},
    {13, {"FileDictionary::loadEval", "Error occured. No attribute named is defined: "}},
};

// The catalogue text without the time stamp that opens each message.
std::string unstamped(const std::string& text) {
    // The stamp is taken to be 21 characters with '[' first and ']' at index 20. Text of any other
    // shape is returned whole, so a missing stamp fails the comparison instead of being silently
    // cut.
    if (text.size() < 21 || text[0] != '[' || text[20] != ']') return text;
    return text.substr(21);
}

}  // namespace

// Each bad line is placed between a valid header and a valid trailing attribute 7. load() must
// still return 1, log the case's text, raise exactly one catalogue message, and go on to load the
// line after the bad one.
TEST(FileDictionary, BadLinesAreReportedAndSkipped) {
    const std::string name31(31, 'n'), name32(32, 'n');
    // The cases are: a VENDOR line with no description or a non-numeric id (3); an ATTRIBUTE line
    // without a flag, or with a code too big for 32 bits (5); a 32-character name (6, 11); an
    // undeclared vendor (7); an unknown type word (8); a VALUE line without a flag (10); an
    // unknown attribute name (13); and a line starting with a blank or tab, which is an unknown
    // entry (2).
    struct Case {
        std::string line;
        std::string logText;  // what the log line must hold
        int number;           // catalogue number
        std::string detail;   // after the catalogue text
    } cases[] = {
        {"VENDOR 9\n",
         "FileDictionary::loadVendorError on VENDOR 9\nThe format should be VENDOR  VendorId "
         "VendorDescription\n",
         3, "VENDOR 9\n"},
        {"VENDOR x9 Acme\n", "Error on VENDOR x9 Acme\n", 3, "VENDOR x9 Acme\n"},
        {"ATTRIBUTE 0 User-Name 1 string\n",
         "FileDictionary::loadAttrsscanf error on [ATTRIBUTE 0 User-Name 1 string\n]. The correct "
         "format is ATTRIBUTE VendorId AttrName AttrCode AttrTypeString\n",
         5, "ATTRIBUTE 0 User-Name 1 string\n"},
        {"ATTRIBUTE 0 " + name32 + " 1 string P\n",
         "The length of attribute name [" + name32 + "]is longer than 31\n", 6, name32},
        {"ATTRIBUTE 9 Acme-Level 1 enum S\n",
         "FileDictionary::loadAttrCannot find a vendor with id [9]\n", 7, "9"},
        {"ATTRIBUTE 0 Foo 1 ip P\n", "Unknown attrbute type in [ATTRIBUTE 0 Foo 1 ip P\n]\n", 8,
         "ATTRIBUTE 0 Foo 1 ip P\n"},
        {"ATTRIBUTE 0 Foo 99999999999 string P\n", "The correct format is ATTRIBUTE", 5,
         "ATTRIBUTE 0 Foo 99999999999 string P\n"},
        {"VALUE 0 Service-Type Login 1\n",
         "FileDictionary::loadEvalsccanf error on [VALUE 0 Service-Type Login 1\n]. The correct "
         "format is VALUE VendorId AttrName EvalValue\n",
         10, "VALUE 0 Service-Type Login 1\n"},
        {"VALUE 0 Service-Type " + name32 + " 1 P\n",
         "The length of attribute name [" + name32 + "] is longer than 31\n", 11, name32},
        {"VALUE 0 No-Such Login 1 P\n",
         "Error occured when processing [VALUE 0 No-Such Login 1 P\n]. No attribute named "
         "[No-Such] is defined\n",
         13, "VALUE 0 No-Such Login 1 P\nNo-Such"},
        {" VENDOR 9 Acme\n",
         "FileDictionary::loadFileDictionary::load(): Unknown FileDictionary entry:  VENDOR 9 "
         "Acme\n\n",
         2, " VENDOR 9 Acme\n"},
        {"\tATTRIBUTE 0 X 1 string P\n", "Unknown FileDictionary entry: \t", 2,
         "\tATTRIBUTE 0 X 1 string P\n"},
        {"BOGUS\n", "Unknown FileDictionary entry: BOGUS\n", 2, "BOGUS\n"},
    };
    for (const Case& c : cases) {
        Loaded l("VENDOR 0 Standard\nATTRIBUTE 0 Service-Type 6 enum P\n" + c.line +
                 "ATTRIBUTE 0 After 7 string P\n");
        EXPECT_EQ(l.result, 1);
        EXPECT_NE(l.log.str().find(c.logText), std::string::npos) << c.line << "\n" << l.log.str();
        // Exactly one catalogue message: the one of the case's number, with its detail.
        const DictionaryMessage& m = kDictionaryMessages.at(c.number);
        // The whole catalogue text is compared, not searched, so a second message from the same
        // line would fail the test.
        EXPECT_EQ(unstamped(l.cat.text()),
                  "[" + std::string(m.tag) + "]" + m.text + c.detail + "\n")
            << c.line;
        // The line after the bad one is still loaded.
        EXPECT_NE(l.dict->findAttribute(7u, 0u, 'P'), nullptr) << c.line;
    }
    // A name of exactly 31 characters is accepted.
    Loaded ok("VENDOR 0 S\nATTRIBUTE 0 " + name31 + " 1 string SX\n");
    // A 31-character name is accepted, and the flag field "SX" is read as its first character
    // only, giving subAttrFlag 'S'.
    EXPECT_EQ(ok.log.str(), "");
    ASSERT_NE(ok.dict->findVSAttribute(1u, 0u), nullptr);
    EXPECT_EQ(ok.dict->findVSAttribute(1u, 0u)->subAttrFlag, 'S');
}

// The first ATTRIBUTE line comes before VENDOR 9 and is rejected with report 7, while the same
// line after the declaration loads. Of the two VALUE lines named High, the one with code 7 is
// kept.
TEST(FileDictionary, CatalogueTextsAndDeclarationOrder) {
    Loaded l(
        "ATTRIBUTE 9 Acme-Level 1 enum S\nVENDOR 9 Acme\nATTRIBUTE 9 Acme-Level 1 enum S\n"
        "VALUE 9 Acme-Level High 7 S\nVALUE 9 Acme-Level High 8 S\n");
    EXPECT_EQ(l.result, 1);
    EXPECT_NE(l.dict->findVendor(9u), nullptr);
    EXPECT_EQ(l.dict->findVSEval(1u, RWCString("High"), 9u)->evalCode, 7u);  // first one wins
    EXPECT_NE(l.cat.text().find("[FileDictionary::loadAttr]Cannot find a vendor with id: 9\n"),
              std::string::npos);
}

// A line of 4095 characters plus its newline still loads: the 27-character entry is padded with
// 4068 spaces. The 5000-character line is dropped whole. The last line loads even without a line
// end.
TEST(FileDictionary, LongLinesAreSkippedWhole) {
    std::string longLine = "ATTRIBUTE 0 Long 2 string P " + std::string(5000, 'x') + "\n";
    std::string exact = "ATTRIBUTE 0 Fits 3 string P";
    exact += std::string(4095 - exact.size(), ' ') + "\n";
    Loaded l("VENDOR 0 S\n" + longLine + exact + "ATTRIBUTE 0 After 4 string P");
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.dict->findAttribute(2u, 0u, 'P'), nullptr);
    EXPECT_NE(l.dict->findAttribute(3u, 0u, 'P'), nullptr);
    EXPECT_NE(l.dict->findAttribute(4u, 0u, 'P'), nullptr);  // last line without line end
    EXPECT_NE(l.log.str().find("line 2 is longer than 4095"), std::string::npos);
    // The log names the long line by number only and never echoes its contents.
    EXPECT_EQ(
        l.log.str().find(
            "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"),
        std::string::npos);
}

// Loads the project's own dictionary and spot-checks standard attributes with their type codes (0
// string, 1 integer, 2 ipaddr, 4 enum, as in TypeWords), the accounting status values and the
// vendor-specific entries.
TEST(FileDictionary, ProjectDictionaryLoadsClean) {
    prot::ProjectDictionary p;
    ASSERT_EQ(p.loaded, 1);
    EXPECT_EQ(p.log.str(), "");
    Dictionary& d = p.dict;
    struct {
        uint32_t code;
        const char* name;
        int32_t type;
    } attrs[] = {
        {1, "User-Name", 0},          {2, "User-Password", 0},
        {4, "NAS-IP-Address", 2},     {5, "NAS-Port", 1},
        {6, "Service-Type", 4},       {26, "Vendor-Specific", 0},
        {33, "Proxy-State", 0},       {40, "Acct-Status-Type", 4},
        {42, "Acct-Input-Octets", 1}, {49, "Acct-Terminate-Cause", 4},
        {61, "NAS-Port-Type", 4},     {63, "Login-LAT-Port", 0},
    };
    for (auto& a : attrs) {
        DictAttr* da = d.findAttribute(a.code, 0u, 'P');
        ASSERT_NE(da, nullptr) << a.code;
        EXPECT_EQ(da->attrName, a.name);
        EXPECT_EQ(int32_t(da->attrType), a.type);
    }
    struct {
        const char* value;
        uint32_t code;
    } status[] = {
        {"Start", 1},         {"Stop", 2},           {"Interim-Update", 3},
        {"Accounting-On", 7}, {"Accounting-Off", 8},
    };
    for (auto& s : status)
        EXPECT_EQ(d.findEval(RAD_ACCT_STATUS_TYPE, RWCString(s.value), 0u, 'P')->evalCode, s.code);
    EXPECT_EQ(d.findEval(RAD_USER_SERVICE_TYPE, RAD_LOGIN_USER, 0u, 'P')->evalName, "Login");
    EXPECT_EQ(d.findEval(RAD_LOGIN_SERVICE, RAD_TELNET, 0u, 'P')->evalName, "Telnet");
    ASSERT_NE(d.findVSAttribute(RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID), nullptr);
    // A type of 0 is the string type.
    EXPECT_EQ(d.findVSAttribute(RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID)->attrType, 0u);
    for (uint32_t v : {USR_VENDOR_ID, ASCEND_VENDOR_ID, REDBACK_VENDOR_ID, ZELMORA_VENDOR_ID})
        EXPECT_NE(d.findVendor(v), nullptr) << v;
    for (uint32_t c : {RAD_KLT_INFO, RAD_KLT_SPEED, RAD_ZELMORA_USER_ID, RAD_ZELMORA_SAMPLE_CODE,
                       RAD_ZELMORA_REALM_ID})
        EXPECT_NE(d.findVSAttribute(c, ZELMORA_VENDOR_ID), nullptr) << c;
}

// A dictionary written with CRLF line ends loads as the same file with LF ends: blank lines
// are blank, and no CR ends up in a name, a word or a description.
TEST(FileDictionary, CrlfLineEndsReadLikeLf) {
    // Puts a '\r' before every '\n' of kSmall, then appends a blank CRLF line and a final comment
    // that ends in a bare CR with no LF.
    std::string crlf;
    for (char c : std::string(kSmall)) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    crlf += "\r\n#last\r";
    Loaded l(crlf);
    ASSERT_EQ(l.result, 1);
    EXPECT_EQ(l.log.str(), "");
    // A CR left behind as a line of its own would be reported as an unknown entry, so its absence
    // here shows every CR was removed.
    EXPECT_EQ(l.cat.text().find("Unknown FileDictionary entry"), std::string::npos);
    Dictionary& d = *l.dict;
    ASSERT_NE(d.findVendor(9u), nullptr);
    EXPECT_EQ(d.findVendor(9u)->description, "Acme Widgets");
    ASSERT_NE(d.findAttribute(1u, 0u, 'P'), nullptr);
    EXPECT_EQ(d.findAttribute(1u, 0u, 'P')->attrName, "User-Name");
    ASSERT_NE(d.findVSAttribute(1u, 9u), nullptr);
    EXPECT_EQ(d.findVSAttribute(1u, 9u)->subAttrFlag, 'S');
    ASSERT_NE(d.findEval(6u, 2u, 0u, 'P'), nullptr);
    EXPECT_EQ(d.findEval(6u, 2u, 0u, 'P')->evalName, "Framed");
}

// An entry of a class of its own is still asked whether it is equal to the probe; entries of
// the dictionary's own class are compared by their fields.
TEST(Dictionary, EntriesOfAnotherClassAnswerForThemselves) {
    // Refusing always declines equality. Placed ahead of the file's User-Name, it must not stop
    // the search, so the lookup has to go on to the file's entry.
    struct Refusing : DictAttr {
        using DictAttr::DictAttr;
        bool isEqual(const RWCollectable*) const override { return false; }
    };
    struct Vendor : DictVendor {
        using DictVendor::DictVendor;
        bool isEqual(const RWCollectable*) const override { return false; }
    };
    Loaded l(kSmall);
    ASSERT_EQ(l.result, 1);
    DictVendor* standard = l.dict->findVendor(0u);
    ASSERT_NE(standard, nullptr);
    // In front of the file's User-Name: it declines, the file's entry is found after it.
    standard->attributes.prepend(
        new Refusing(1u, RWCString("Other-Name"), RAD_TYPE_STRING, RWCString("string"), 0u, 'P'));
    ASSERT_NE(l.dict->findAttribute(1u, 0u, 'P'), nullptr);
    EXPECT_EQ(l.dict->findAttribute(1u, 0u, 'P')->attrName, "User-Name");
    // The same holds for the vendor list: a declining vendor 9 placed in front does not hide the
    // loaded one.
    l.dict->vendors.prepend(new Vendor(9u, RWCString("Declining")));
    ASSERT_NE(l.dict->findVendor(9u), nullptr);
    EXPECT_EQ(l.dict->findVendor(9u)->description, "Acme Widgets");
}
