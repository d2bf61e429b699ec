/*
 * Checks ValuePair, a single attribute carrying a code, type, value, dictionary names and nested
 * sub-attributes, and ValuePairList, the list that holds such pairs. Pairs made through makeVP and
 * makeVP_VSA take their names and types from a dictionary, while bare pairs have these fields set
 * by hand. A container's sub-attributes live in its own ValuePairList. The tests cover equality,
 * the printed form of each type, dictionary lookups, list search and iteration, and the copying
 * that assignment does for both lists and pairs.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ValuePair.h"
#include "protocol_support.h"

namespace {

// log writes the pair after the given separator, which is why every expected string starts with a
// blank.
std::string print(const ValuePair& vp) {
    std::ostringstream os;
    vp.log(os, " ");
    return os.str();
}

}  // namespace

// Equality ignores vendorId, compares string values over all their octets including embedded
// zeros, and treats a pair of unknown type as unequal even to itself.
TEST(ValuePair, EqualityComparesCodeTypeAndValueOnly) {
    ValuePair a, b;
    a.setAttrCode(5).setValue(7u);
    b.setAttrCode(5).setValue(7u);
    // The type is set by hand because no dictionary is involved here.
    a.attrType = b.attrType = RAD_TYPE_INTEGER;
    a.vendorId = 1;
    b.vendorId = 2;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.isEqual(&b));
    b.setValue(8u);
    EXPECT_FALSE(a == b);

    ValuePair s1, s2;
    s1.attrType = s2.attrType = RAD_TYPE_STRING;
    // Lengths are passed explicitly, so the embedded zero is kept and only the third octet tells
    // the values apart.
    s1.setValue("a\0b", 3);
    s2.setValue("a\0c", 3);
    EXPECT_FALSE(s1 == s2);
    s2.setValue("a\0b", 3);
    EXPECT_TRUE(s1 == s2);

    ValuePair u;  // unknown type equals nothing, itself included
    ValuePair copy(u);
    EXPECT_FALSE(u == copy);
    EXPECT_FALSE(u == u);
}

// Strings escape the quote, the backslash and octets outside printable ASCII as \xHH in upper-case
// hex. An empty value prints the name alone. Addresses print dotted, integers unsigned, dates as
// month, blank-padded day and a two-digit week, and enums by their value name.
TEST(ValuePair, PrintingForms) {
    ValuePair s;
    s.attrName = "User-Name";
    s.attrType = RAD_TYPE_STRING;
    s.setValue("a\0\"\\\x7f\xff z", 8);
    EXPECT_EQ(print(s), " User-Name=\"a\\x00\\x22\\x5C\\x7F\\xFF z\"");
    // Escaping happens only in the output; the stored value keeps all 8 octets.
    EXPECT_EQ(s.strValue.size(), 8u);
    s.setValue("", 0);
    EXPECT_EQ(print(s), " User-Name");

    ValuePair ip;
    ip.attrName = "NAS-IP-Address";
    ip.attrType = RAD_TYPE_IPADDR;
    ip.setValue(0xC0000207u);
    EXPECT_EQ(print(ip), " NAS-IP-Address=192.0.2.7");

    ValuePair n;
    n.attrName = "NAS-Port";
    n.attrType = RAD_TYPE_INTEGER;
    n.setValue(4294967295u);
    EXPECT_EQ(print(n), " NAS-Port=4294967295");

    ValuePair d;
    d.attrName = "When";
    d.attrType = RAD_TYPE_DATE;
    d.setValue(uint32_t(1700000000));  // 2023-11-14 22:13:20 UTC, ISO week 46
    EXPECT_EQ(print(d), " When=\"Nov 14 46\"");
    d.setValue(uint32_t(86400 * 4));  // 1970-01-05
    EXPECT_EQ(print(d), " When=\"Jan  5 02\"");

    ValuePair e;
    e.attrName = "Service-Type";
    e.attrType = RAD_TYPE_ENUM;
    e.evalName = "Login";
    EXPECT_EQ(print(e), " Service-Type=Login");

    ValuePair unk;
    unk.setAttrCode(200);
    // A pair with no dictionary name prints its code in brackets. A quote alone is escaped by
    // itself, but one non-printable octet makes every octet print escaped.
    unk.setValue("ab\"c", 4);
    EXPECT_EQ(print(unk), " Undefined Attribute[200]=\"ab\\x22c\"");
    unk.setValue("a\x01", 2);
    EXPECT_EQ(print(unk), " Undefined Attribute[200]=\"\\x61\\x01\"");
    // A vendor id switches the label to the sub-attribute form.
    unk.vendorId = 9;
    unk.setValue("", 0);
    EXPECT_EQ(print(unk), " Undefined-SubAttribute[200]");

    ValuePair vsa;
    vsa.attrName = "Vendor-Specific";
    vsa.setAttrCode(26);
    vsa.attrType = RAD_TYPE_STRING;
    // The container prints its nasVendorId in parentheses and its sub-attributes inside brackets.
    vsa.nasVendorId = 2352;
    auto* sub = new ValuePair;
    sub->attrName = "Redback-PPPoE-HURL";
    sub->attrType = RAD_TYPE_STRING;
    sub->vendorId = 2352;
    sub->setValue("http://x", 8);
    vsa.subAttributes.insert(sub);
    EXPECT_EQ(print(vsa), " Vendor-Specific(vendor-2352)[ Redback-PPPoE-HURL=\"http://x\"]");
}

TEST(ValuePair, LookupsAgainstTheDictionary) {
    prot::ProjectDictionary p;
    ASSERT_EQ(p.loaded, 1);
    std::unique_ptr<ValuePair> st(ValuePair::makeVP(p.dict, RAD_USER_SERVICE_TYPE, 0, 0, 1));
    EXPECT_EQ(st->attrName, "Service-Type");
    // A pending flag of 0 shows makeVP already found the attribute in the dictionary.
    EXPECT_EQ(st->attrLookupPending, 0);
    st->setValue(RAD_LOGIN_USER);
    EXPECT_EQ(st->lookup(p.dict), 1);
    EXPECT_EQ(st->evalName, "Login");
    // A resolved name leaves evalState at 0. Setting a new integer makes it 2, and a failed
    // lookupEval for 99 leaves it at 1.
    EXPECT_EQ(st->evalState, 0);
    st->setValue(99u);
    EXPECT_EQ(st->evalState, 2);
    EXPECT_EQ(st->lookupEval(p.dict), 0);
    EXPECT_EQ(st->evalState, 1);

    // Unknown stays unknown on a second call.
    std::unique_ptr<ValuePair> unk(ValuePair::makeVP(p.dict, 250, 0, 0, 1));
    EXPECT_EQ(unk->attrType, RAD_TYPE_UNKNOWN);
    // A code the dictionary lacks keeps failing on every lookup, and its type stays unknown.
    EXPECT_EQ(unk->lookupAttr(p.dict, 'P'), 0);
    EXPECT_EQ(unk->lookup(p.dict), 0);

    std::unique_ptr<ValuePair> hurl(
        ValuePair::makeVP_VSA(p.dict, RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID, 9, 1));
    EXPECT_EQ(hurl->attrName, "Redback-PPPoE-HURL");
    // makeVP_VSA finds the code among the vendor's sub-attributes; makeVP with the same code and
    // vendor does not.
    EXPECT_EQ(hurl->lookup(p.dict), 1);  // already known as a sub-attribute
    std::unique_ptr<ValuePair> asP(
        ValuePair::makeVP(p.dict, RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID, 9, 1));
    EXPECT_EQ(asP->attrType, RAD_TYPE_UNKNOWN);

    // These overloads also take an integer, or data with a length. The integer form resolves the
    // value name at once.
    std::unique_ptr<ValuePair> withInt(
        ValuePair::makeVP(p.dict, RAD_ACCT_STATUS_TYPE, 3u, 0, 0, 1));
    EXPECT_EQ(withInt->evalName, "Interim-Update");
    std::unique_ptr<ValuePair> withData(
        ValuePair::makeVP(p.dict, RAD_USER_NAME, "nemo", 4, 0, 0, 1));
    EXPECT_EQ(withData->strValue, "nemo");
    EXPECT_EQ(withData->attrName, "User-Name");

    // A pair built from a DictAttr takes its name from it and the given NAS vendor; setValue from
    // a DictEval takes that value's name.
    DictAttr* da = p.dict.findAttribute(RAD_NAS_PORT, 0u, 'P');
    ValuePair fromAttr(*da, 7);
    EXPECT_EQ(fromAttr.attrName, "NAS-Port");
    EXPECT_EQ(fromAttr.nasVendorId, 7u);
    DictEval* ev = p.dict.findEval(RAD_LOGIN_SERVICE, RAD_TELNET, 0u, 'P');
    fromAttr.setValue(*ev);
    EXPECT_EQ(fromAttr.evalName, "Telnet");
}

// Level resolves because its VALUE line carries the same S flag as its ATTRIBUTE line.
TEST(ValuePair, EnumSubAttributeResolvesWithItsOwnFlag) {
    prot::TempDir dir;
    std::ostringstream log;
    FileDictionary d(dir.write("d",
                               "VENDOR 9 Acme\nATTRIBUTE 9 Level 1 enum S\n"
                               "VALUE 9 Level High 7 S\nATTRIBUTE 9 Mode 2 enum S\n"
                               "VALUE 9 Mode Fast 1 P\n"),
                     log);
    ASSERT_EQ(d.load(), 1);
    std::unique_ptr<ValuePair> lvl(ValuePair::makeVP_VSA(d, 1, 9, 0, 1));
    lvl->setValue(7u);
    EXPECT_EQ(lvl->lookup(d), 1);
    EXPECT_EQ(lvl->evalName, "High");
    // A VALUE line written with P does not describe a sub-attribute.
    std::unique_ptr<ValuePair> mode(ValuePair::makeVP_VSA(d, 2, 9, 0, 1));
    mode->setValue(1u);
    EXPECT_EQ(mode->lookup(d), 0);
    EXPECT_EQ(mode->evalState, 1);
}

TEST(ValuePairList, FindCopyAndIterate) {
    ValuePairList list;
    auto* a = new ValuePair;
    a->setAttrCode(1).setValue("a", 1);
    auto* vsa = new ValuePair;
    vsa->setAttrCode(26);
    auto* sub = new ValuePair;
    sub->setAttrCode(1).setVendorId(9).setValue("s", 1);
    vsa->subAttributes.insert(sub);
    auto* vsa2 = new ValuePair;
    vsa2->setAttrCode(26);
    list.insert(a);
    list.insert(vsa);
    list.insert(vsa2);

    // findVP returns the first top-level match, so vsa is found before vsa2.
    EXPECT_EQ(list.findVP(26, 0), vsa);
    EXPECT_EQ(list.findVP(1, 9), nullptr);  // sub-attributes are not searched
    // findVSVP searches inside containers by code and vendor.
    EXPECT_EQ(list.findVSVP(1, 9), sub);
    EXPECT_EQ(list.findVP(1, 0), a);

    ValuePairList target;
    auto* old = new ValuePair;
    old->setAttrCode(77);
    target.insert(old);
    // List assignment keeps the target's own pairs and appends copies of the source's, so old
    // stays first and there are four entries.
    target = list;
    ValuePairList& sameList = target;  // self-assignment, past the compiler's warning
    // Self-assignment must leave the four entries as they are, not double them.
    target = sameList;
    ASSERT_EQ(target.entries(), 4u);
    EXPECT_EQ(target.first(), old);
    // Index 2 holds the copy of vsa; both it and its sub-attribute are new objects carrying the
    // same value.
    auto* copiedVsa = static_cast<ValuePair*>(target.at(2));
    EXPECT_NE(copiedVsa, vsa);
    ASSERT_EQ(copiedVsa->subAttributes.entries(), 1u);
    EXPECT_NE(copiedVsa->subAttributes.first(), sub);
    EXPECT_EQ(static_cast<ValuePair*>(copiedVsa->subAttributes.first())->strValue, "s");

    // Calling the iterator yields each pair in insertion order, then nullptr.
    ValuePairListIterator it(list);
    EXPECT_EQ(it(), a);
    EXPECT_EQ(it(), vsa);
    EXPECT_EQ(it(), vsa2);
    EXPECT_EQ(it(), nullptr);

    ValuePair copy;
    copy = *vsa;
    ValuePair& same = copy;  // self-assignment, past the compiler's warning
    copy = same;
    EXPECT_EQ(copy.subAttributes.entries(), 1u);

    // Assigned onto a pair that has sub-attributes of its own: they are replaced, not added to.
    ValuePair busy;
    busy.setAttrCode(26);
    auto* stale = new ValuePair;
    stale->setAttrCode(2).setVendorId(9).setValue("old", 3);
    busy.subAttributes.insert(stale);
    // Unlike list assignment, ValuePair assignment replaces the sub-attributes rather than adding
    // to them.
    busy = *vsa;
    ASSERT_EQ(busy.subAttributes.entries(), 1u);
    const auto* kept = static_cast<ValuePair*>(busy.subAttributes.first());
    EXPECT_NE(kept, sub);
    EXPECT_EQ(kept->attrCode, 1u);
    EXPECT_EQ(kept->strValue, "s");
}

// Assigning onto a pair replaces its sub-attributes with copies of the source's, whatever it
// held before, even when the source is one of its own sub-attributes.
TEST(ValuePair, AssignmentReplacesSubAttributes) {
    // Builds a Vendor-Specific pair holding one integer sub-attribute of code 1 and vendor 9 for
    // each value given.
    const auto container = [](const std::vector<uint32_t>& values) {
        ValuePair vp;
        vp.setAttrCode(RAD_VENDOR_SPECIFIC);
        for (uint32_t v : values) {
            auto* sub = new ValuePair;
            sub->setAttrCode(1).setValue(v);
            sub->attrType = RAD_TYPE_INTEGER;
            sub->vendorId = 9;
            vp.subAttributes.insert(sub);
        }
        return vp;
    };
    // Lists the sub-attribute integers in order, each followed by a blank.
    const auto values = [](const ValuePair& vp) {
        std::string out;
        for (const RWCollectable* c : vp.subAttributes)
            out += std::to_string(static_cast<const ValuePair*>(c)->intValue) + " ";
        return out;
    };
    struct Case {
        const char* name;
        std::vector<uint32_t> target, source;
        const char* want;
    } cases[] = {
        {"copy onto a copy", {7}, {7}, "7 "},
        {"more onto fewer", {1}, {2, 3}, "2 3 "},
        {"fewer onto more", {1, 2, 3}, {4}, "4 "},
        {"none onto some", {1, 2}, {}, ""},
    };
    for (const Case& c : cases) {
        ValuePair target = container(c.target);
        const ValuePair source = container(c.source);
        target = source;
        EXPECT_EQ(values(target), c.want) << c.name;
        EXPECT_EQ(values(source), c.want) << c.name << ": the source stays";
    }
    ValuePair a = container({5});
    // Assigning onto a copy replaces its one sub-attribute instead of adding a second.
    ValuePair b(a);
    b = a;
    EXPECT_EQ(b.subAttributes.entries(), 1u);

    // The source is the target's own sub-attribute (which itself holds one).
    ValuePair outer = container({1, 2});
    auto* inner = static_cast<ValuePair*>(outer.subAttributes.first());
    // inner gets a copy of the second sub-attribute, so it holds value 1 and one sub-attribute of
    // value 2.
    inner->subAttributes.insert(new ValuePair(*static_cast<ValuePair*>(outer.subAttributes.at(1))));
    // inner is owned by outer, so its fields and sub-attributes have to be copied before outer's
    // old sub-attributes, inner among them, are replaced.
    outer = *inner;
    EXPECT_EQ(outer.intValue, 1u);
    EXPECT_EQ(values(outer), "2 ");
}
