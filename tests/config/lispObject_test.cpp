#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Collections.h"
#include "ConfigTestUtil.h"
#include "RWxmsg.h"
#include "VStream.h"
#include "lispObject.h"

using cfgtest::str;

namespace {

lispObject listOf(std::initializer_list<const char*> items) {
    lispObject l;
    for (const char* i : items) l.insert(RWCString(i));
    return l;
}

TEST(LispObject, NilConvertsToNothing) {
    lispObject nil;
    EXPECT_TRUE(nil.isNull());
    EXPECT_TRUE(nil.isAtom());
    EXPECT_EQ(str(nil), "NIL");
    EXPECT_EQ(static_cast<int>(nil), 0);
    EXPECT_EQ(static_cast<double>(nil), 0.0);
    EXPECT_STREQ(static_cast<const char*>(nil), "");
    EXPECT_EQ(static_cast<const RWCString&>(nil), "");
    EXPECT_EQ(nil.entries(), 1);
    EXPECT_FALSE(nil.asBool(true));
}

TEST(LispObject, AtomConversionTable) {
    struct Case {
        const char* text;
        int asInt;
        double asDouble;
    } cases[] = {
        {"yes", 1, -1.0},
        {"YES", 1, -1.0},
        {"True", 1, -1.0},
        {"y", 1, -1.0},
        {"T", 1, -1.0},
        {"NO", 0, -1.0},
        {"nil", 0, -1.0},
        {"False", 0, -1.0},
        {"n", 0, -1.0},
        {"F", 0, -1.0},
        {"maybe", -1, -1.0},
        {"on", -1, -1.0},
        {"off", -1, -1.0},
        {" yes", -1, -1.0},
        {"yess", -1, -1.0},
        {"Y ", -1, -1.0},
        {"-5", -5, -5.0},
        {"42", 42, 42.0},
        {"12abc", -1, -1.0},
        {"3.5", -1, 3.5},
        {"1.5", -1, 1.5},
        {"", 0, 0.0},
        {"-", 0, 0.0},
        {"1-2", 1, 1.0},
        {"--5", 0, 0.0},
        {"1.2.3", -1, 1.2},
        {"-.5", -1, -0.5},
        {".", -1, 0.0},
        {"2147483647", 2147483647, 2147483647.0},
        {"2147483648", -1, 2147483648.0},  // beyond int: not a valid value
        {"-99999999999", -1, -99999999999.0},
        {"1e5", -1, -1.0},
        {"0x10", -1, -1.0},
    };
    for (const auto& c : cases) {
        lispObject v(c.text);
        EXPECT_EQ(static_cast<int>(v), c.asInt) << '"' << c.text << '"';
        EXPECT_EQ(v.asInt(), c.asInt) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(static_cast<double>(v), c.asDouble) << '"' << c.text << '"';
        EXPECT_FLOAT_EQ(static_cast<float>(v), static_cast<float>(c.asDouble)) << c.text;
        EXPECT_EQ(v.asString(), c.text);
    }
}

TEST(LispObject, HugeNumbersAreNotValidValues) {
    const std::string digits(400, '9');
    lispObject v(digits.c_str());
    EXPECT_EQ(static_cast<int>(v), -1);
    EXPECT_EQ(static_cast<double>(v), -1.0);
    // Fits a double but not a float.
    lispObject big(("1" + std::string(39, '0')).c_str());
    EXPECT_DOUBLE_EQ(static_cast<double>(big), 1e39);
    EXPECT_EQ(static_cast<float>(big), -1.0f);
}

TEST(LispObject, BoolifyTable) {
    struct Case {
        const char* text;
        int result;
    } cases[] = {{"1", 1}, {"0", 0},  {"yEs", 1},   {"tRUE", 1},   {"NIL", 0}, {"nO", 0},
                 {"", -1}, {"2", -1}, {"yes ", -1}, {"truth", -1}, {"1.5", -1}};
    for (const auto& c : cases) EXPECT_EQ(lispObjectShell::boolify(c.text), c.result) << c.text;
}

TEST(LispObject, AsBoolUsesFallbackOnlyForInvalidValues) {
    EXPECT_TRUE(lispObject("yes").asBool(false));
    EXPECT_TRUE(lispObject("7").asBool(false));
    EXPECT_FALSE(lispObject("no").asBool(true));
    EXPECT_TRUE(lispObject("maybe").asBool(true));
    EXPECT_FALSE(lispObject("maybe").asBool(false));
}

TEST(LispObject, NulIsNeverPartOfANumber) {
    struct Case {
        std::string text;
        int asInt;
        double asDouble;
    } cases[] = {
        {std::string("18\0"
                     "12",
                     5),
         -1, -1.0},
        {std::string("\0", 1), -1, -1.0},
        {std::string("1.5\0", 4), -1, -1.0},
        {std::string("-\0"
                     "5",
                     3),
         -1, -1.0},
        {std::string("1\0", 2), -1, -1.0},  // not the yes/no word 1 either
    };
    for (const auto& c : cases) {
        const lispObject v{RWCString(c.text)};
        EXPECT_EQ(v.asInt(), c.asInt) << c.text.size();
        EXPECT_DOUBLE_EQ(v.asDouble(), c.asDouble) << c.text.size();
    }
}

TEST(LispObject, PrintedFormFollowsInsertsAfterItWasRead) {
    lispObject l = listOf({"a"});
    EXPECT_EQ(l.asString(), "( a ) ");
    l.insert(RWCString("b"));
    EXPECT_EQ(l.asString(), "( a b ) ");
    lispObject outer;
    outer.insert(l);
    EXPECT_EQ(outer.asString(), "( ( a b )  ) ");
    l.insert(RWCString("c"));  // l is shared with outer: it is unshared first
    EXPECT_EQ(outer.asString(), "( ( a b )  ) ");
    EXPECT_EQ(l.asString(), "( a b c ) ");
    lispObject copy = outer;
    copy.insert(RWCString("d"));
    EXPECT_EQ(copy.asString(), "( ( a b )  d ) ");
    EXPECT_EQ(outer.asString(), "( ( a b )  ) ");
    lispObject fresh;
    fresh.insert(listOf({"a", "b"}));
    fresh.insert(RWCString("d"));
    EXPECT_EQ(copy.hash(), fresh.hash()) << "a list of the same shape built fresh";
}

TEST(LispObject, ListConvertsToCountAndPrintedForm) {
    lispObject l = listOf({"a", "b", "c"});
    EXPECT_FALSE(l.isAtom());
    EXPECT_EQ(l.entries(), 3);
    EXPECT_EQ(static_cast<int>(l), 3);
    EXPECT_DOUBLE_EQ(static_cast<double>(l), 3.0);
    EXPECT_EQ(l.asString(), "( a b c ) ");
    EXPECT_EQ(str(l), "( a b c ) ");

    lispObject nested;
    nested.insert(listOf({"a", "b"}));
    nested.insert(RWCString("c"));
    EXPECT_EQ(str(nested), "( ( a b )  c ) ");
    EXPECT_EQ(nested.asString(), "( ( a b )  c ) ");
    EXPECT_FALSE(nested[0].isAtom());  // a temporary list goes in as a list, not as its text
    // A NIL element prints as nothing.
    lispObject withNil = listOf({"x"});
    lispObject nil;
    withNil.insert(nil);
    EXPECT_EQ(str(withNil), "( x  ) ");
}

TEST(LispObject, InsertIntoAtomOrNilMakesAList) {
    lispObject atom("old");
    atom.insert(RWCString("new"));
    EXPECT_EQ(str(atom), "( new ) ");  // the atom's text is not kept
    lispObject nil;
    nil.insert(RWCString("x"));
    EXPECT_FALSE(nil.isNull());
    EXPECT_EQ(nil.entries(), 1);
}

TEST(LispObject, InsertIntoItselfAppendsTheValueAsItWas) {
    lispObject a("a");
    a.insert(a);
    EXPECT_EQ(str(a), "( a ) ");
    lispObject xy = listOf({"x", "y"});
    xy.insert(&xy);
    EXPECT_EQ(xy.entries(), 3);
    EXPECT_EQ(str(xy), "( x y ( x y )  ) ");
    EXPECT_EQ(str(xy[2]), "( x y ) ");
}

TEST(LispObject, CopyOnWriteLeavesOtherHandlesAlone) {
    lispObject a = listOf({"x"});
    lispObject b = a;
    EXPECT_EQ(a.getNode(), b.getNode());
    EXPECT_EQ(a.getNode()->getReferenceCount(), 2);
    lispObject z("z");
    b.insert(z);
    EXPECT_EQ(str(a), "( x ) ");
    EXPECT_EQ(str(b), "( x z ) ");
    EXPECT_NE(a.getNode(), b.getNode());
    EXPECT_EQ(a.getNode()->getReferenceCount(), 1);
    // The element x is shared by both lists.
    EXPECT_EQ((*a.getNode())[0], (*b.getNode())[0]);
    EXPECT_EQ((*a.getNode())[0]->getReferenceCount(), 2);

    lispObject c = a;
    c.insert(RWCString("w"));
    EXPECT_EQ(str(a), "( x ) ");

    // Assigning a text gives the handle a new node.
    lispObject d = a;
    d = "plain";
    EXPECT_EQ(str(a), "( x ) ");
    EXPECT_EQ(str(d), "plain");
}

TEST(LispObject, QuotedFlagChangesUnshareFirst) {
    lispObject a("x");
    lispObject b = a;
    b.setQuoted();
    EXPECT_EQ(b.getQuoted(), 1);
    EXPECT_EQ(a.getQuoted(), 0);
    lispObject c = b;
    c.setUnQuoted();
    EXPECT_EQ(b.getQuoted(), 1);
    EXPECT_EQ(c.getQuoted(), 0);
}

TEST(LispObject, NodeInsertRefusesSelfAndLoops) {
    lispObjectShell* outer = new lispObjectShell;
    lispObjectShell* inner = new lispObjectShell;
    try {
        outer->insert(outer);
        FAIL() << "no exception";
    } catch (const RWxmsg& e) {
        EXPECT_STREQ(e.why(), "lispObject: cannot insert self into self");
    }
    EXPECT_TRUE(outer->isNull());
    outer->insert(inner);
    lispObjectShell* middle = new lispObjectShell;
    middle->insert(outer);  // middle -> outer -> inner
    try {
        inner->insert(middle);
        FAIL() << "no exception";
    } catch (const RWxmsg& e) {
        EXPECT_STREQ(e.why(), "lispObject: would cause loop");
    }
    EXPECT_TRUE(inner->isNull());
    EXPECT_EQ(middle->getReferenceCount(), 1);
    // Copying a list into one of its own elements would loop as well.
    EXPECT_THROW(*inner = *middle, RWxmsg);
    inner->decReferenceCount();
    outer->decReferenceCount();
    middle->decReferenceCount();  // frees middle, outer and inner
}

TEST(LispObject, IndexGivesCopiesAndFallsBackToTheWholeValue) {
    lispObject l = listOf({"a", "b", "c"});
    EXPECT_EQ(str(l[1]), "b");
    EXPECT_EQ(str(l[5]), "( a b c ) ");
    EXPECT_EQ(str(l[-1]), "( a b c ) ");
    lispObject atom("q");
    EXPECT_EQ(str(atom[0]), "q");
    EXPECT_NE(atom[0].getNode(), atom.getNode());
    // Changing a copy of an element leaves the list alone.
    lispObject e = l[0];
    e.insert(RWCString("x"));
    EXPECT_EQ(str(l), "( a b c ) ");
}

TEST(LispObject, PrintedFormsAndEscapes) {
    lispObject quoted("a\tb\"c\\");
    quoted.setQuoted();
    EXPECT_EQ(str(quoted), "a\tb\"c\\");  // on its own: raw
    lispObject l;
    l.insert(quoted);
    l.insert(RWCString("\xE9\x01"));
    l.insert(RWCString("\a\b\f\n\r\v"));
    EXPECT_EQ(str(l), "( \"a\\tb\"c\\\" \\xE9\\x01 \\a\\b\\f\\n\\r\\v ) ");
    EXPECT_EQ(lispObjectShell::reEscapeIt("~ \x7F", 0), "~ \\x7F");
    std::ostringstream os;
    os << static_cast<const lispObject*>(nullptr) << ' ' << &quoted;
    EXPECT_EQ(os.str(), "NULL a\tb\"c\\");
}

TEST(LispObject, EqualityComparesAtomTextsAndListElementIdentity) {
    lispObject a("x"), b("x");
    b.setQuoted();
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_FALSE(lispObject() == lispObject("x"));
    EXPECT_TRUE(lispObject() == lispObject());
    lispObject l1 = listOf({"x"});
    lispObject l2 = listOf({"x"});
    EXPECT_FALSE(l1 == l2);                       // same shape, different nodes
    EXPECT_TRUE(l1 == lispObject(l1.getNode()));  // a copy shares the elements
    EXPECT_FALSE(lispObject("( x ) ") == l1);     // an atom never equals a list
    EXPECT_TRUE(a.isEqual(&b));
    RWCollectableString s("x");
    EXPECT_FALSE(a.isEqual(&s));
    EXPECT_EQ(a.compareTo(&s), 0);
    EXPECT_LT(lispObject("a").compareTo(&b), 0);
    EXPECT_EQ(a.hash(), b.hash());
}

TEST(LispObject, ReferenceCountsFallBackWhenHandlesGo) {
    lispObject keep("e");
    {
        lispObject l;
        l.insert(keep);
        lispObject l2 = l;
        EXPECT_EQ(keep.getNode()->getReferenceCount(), 2);
    }
    EXPECT_EQ(keep.getNode()->getReferenceCount(), 1);
    lispObject self;
    lispObject& same = self;
    self = same;  // self-assignment must not release the node
    EXPECT_TRUE(self.isNull());
}

TEST(LispObject, StreamRoundTripKeepsKindsQuotesAndNesting) {
    lispObject q("two words\t");
    q.setQuoted();
    lispObject value;
    value.insert(RWCString("a"));
    value.insert(q);
    lispObject de = listOf({"d", "e"});
    value.insert(de);
    lispObject nil;
    value.insert(nil);

    std::ostringstream bytes;
    RWvostream out(bytes);
    rwSaveObject(out, &value);
    std::istringstream in(bytes.str());
    RWvistream vin(in);
    RWCollectable* restored = rwRestoreObject(vin);
    ASSERT_NE(restored, nullptr);
    auto* back = dynamic_cast<lispObject*>(restored);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(str(*back), str(value));
    EXPECT_EQ(back->entries(), 4);
    EXPECT_EQ((*back)[1].getQuoted(), 1);
    EXPECT_TRUE((*back)[3].isNull());
    EXPECT_EQ((*back)[2].asString(), "( d e ) ");
    EXPECT_EQ(back->getNode()->getReferenceCount(), 1);
    // The declared store size is what the node writes.
    std::ostringstream nodeBytes;
    RWvostream nodeOut(nodeBytes);
    value.getNode()->saveGuts(nodeOut);
    EXPECT_EQ(nodeBytes.str().size(), value.getNode()->binaryStoreSize());
    delete restored;
}

TEST(LispObject, FileRoundTripAndTruncatedInput) {
    cfgtest::TempDir dir;
    const std::string path = dir.file("value.bin");
    lispObject value = listOf({"x", "y"});
    {
        RWFile f(path.c_str(), RWFile::Write);
        value.saveGuts(f);
    }
    lispObject back("junk");
    {
        RWFile f(path.c_str(), RWFile::Read);
        back.restoreGuts(f);
    }
    EXPECT_EQ(str(back), "( x y ) ");

    // A cut stream gives a consistent value, never a crash.
    std::ostringstream bytes;
    RWvostream out(bytes);
    value.saveGuts(out);
    const std::string all = bytes.str();
    for (size_t n = 0; n < all.size(); ++n) {
        std::istringstream in(all.substr(0, n));
        RWvistream vin(in);
        lispObject v;
        v.restoreGuts(vin);
        // NIL, or a list holding a leading part of the elements; never a stray atom.
        const std::string text = str(v);
        if (v.isNull()) {
            EXPECT_EQ(text, "NIL") << n;
        } else {
            EXPECT_FALSE(v.isAtom()) << n << ": " << text;
            EXPECT_TRUE(text == "( x ) " || text == "( x y ) ") << n << ": " << text;
        }
    }
}

}  // namespace
