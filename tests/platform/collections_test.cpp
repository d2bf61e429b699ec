/*
 * Checks the collection classes, the string class and the binary stream. Item counts live
 * instances through its constructor and destructor, so the count at the end of a scope shows which
 * objects a container deleted and which it left alone. Equality goes by key only, while the hash
 * is set separately, so the set tests can place equal keys in different chains. The stream tests
 * write values with the factory and binary puts, then read them back in the same order from the
 * same buffer.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Collections.h"
#include "RWCString.h"
#include "VStream.h"

namespace {

// Counts live instances so ownership mistakes show up as a wrong count.
struct Item : RWCollectable {
    // Shared by every test; it returns to 0 only when every Item has been destroyed.
    static int live;
    int key;
    unsigned h;
    // The default hash of 7 puts every Item into the same chain unless a test gives another value.
    explicit Item(int k, unsigned hashValue = 7) : key(k), h(hashValue) { ++live; }
    ~Item() override { --live; }
    bool isEqual(const RWCollectable* o) const override {
        auto* i = dynamic_cast<const Item*>(o);
        return i && i->key == key;
    }
    unsigned hash() const override { return h; }
};
int Item::live = 0;

TEST(Collections, ListKeepsOrderFindsFirstAndOwnsElements) {
    {
        RWSlistCollectables list;
        auto* a = new Item(1);
        auto* b = new Item(2);
        auto* c = new Item(1);  // equal to a
        list.insert(a);
        list.insert(b);
        list.insert(c);
        Item probe(1);
        // find and remove return the first equal element in insertion order. remove hands a back
        // without deleting it, so it is deleted here by hand.
        EXPECT_EQ(list.find(&probe), a);
        EXPECT_EQ(list.entries(), 3u);
        EXPECT_EQ(list.remove(&probe), a);
        EXPECT_EQ(list.find(&probe), c);
        delete a;
        EXPECT_EQ(Item::live, 3);  // b, c and the probe
    }
    // Zero after the scope shows the list deleted b and c when it was destroyed.
    EXPECT_EQ(Item::live, 0);
}

TEST(Collections, SetRefusesEqualElementsAndSearchesOneChainInOrder) {
    RWSet set;
    auto* a = new Item(1, 1);
    auto* dup = new Item(1, 1);
    EXPECT_EQ(set.insert(a), a);
    // A refused duplicate returns nullptr and stays with the caller, who deletes it.
    EXPECT_EQ(set.insert(dup), nullptr);
    delete dup;
    set.insert(new Item(2, 5));
    Item probe(2, 5), wrongHash(2, 6);
    ASSERT_NE(set.find(&probe), nullptr);
    // Same key but a different hash is not found, because only the chain for the probe's hash is
    // searched.
    EXPECT_EQ(set.find(&wrongHash), nullptr);
    delete set.remove(&probe);
    EXPECT_EQ(set.find(&probe), nullptr);
    EXPECT_EQ(set.entries(), 1u);
}

TEST(Collections, ClearLetsGoWithoutDeleting) {
    Item kept(9);
    {
        RWOrdered view;
        view.insert(&kept);
        // kept lives on the stack, so clear must drop the pointer without deleting it.
        view.clear();
    }
    EXPECT_EQ(kept.key, 9);
}

TEST(RWCString, CaseHandlingIsAsciiOnly) {
    RWCString s("Ab\xc4z");
    s.toUpper();
    // Only ASCII letters change case; the byte above 0x7F stays as it was.
    EXPECT_EQ(s, "AB\xc4Z");
    EXPECT_EQ(RWCString("abc").compareTo("ABC", RWCString::ignoreCase), 0);
    EXPECT_LT(RWCString("abc").compareTo("ABD", RWCString::ignoreCase), 0);
    EXPECT_EQ(RWCString("xxHeLLo").index("hello", 0, RWCString::ignoreCase), 2u);
    EXPECT_EQ(RWCString(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(RWCString(std::string("a\0b", 3)).size(), 3u);
}

TEST(VStream, ObjectsRoundTripThroughTheFactory) {
    std::stringstream buf;
    RWvostream out(buf);
    RWCollectableString original(std::string("x\0y", 3));
    rwSaveObject(out, &original);
    // A null object is saved too and comes back as nullptr. The string's inner NUL survives the
    // round trip.
    rwSaveObject(out, nullptr);
    out.putInt32(-5).putDouble(2.5);
    RWvistream in(buf);
    RWCollectable* back = rwRestoreObject(in);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(&original));
    delete back;
    EXPECT_EQ(rwRestoreObject(in), nullptr);
    int32_t i;
    double d;
    ASSERT_TRUE(in.getInt32(i) && in.getDouble(d));
    EXPECT_EQ(i, -5);
    EXPECT_EQ(d, 2.5);
    EXPECT_FALSE(in.getInt32(i));  // past the end
}

TEST(VStream, CorruptStringLengthIsRefused) {
    std::stringstream buf(
        "\xff\xff\xff\xf0"
        "abc");
    RWvistream in(buf);
    RWCString s;
    // A corrupt length field makes getString fail and leaves the stream not good.
    EXPECT_FALSE(in.getString(s));
    EXPECT_FALSE(in.good());
}

}  // namespace
