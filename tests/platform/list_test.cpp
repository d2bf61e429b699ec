#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "List.h"

namespace {

int v[6] = {0, 1, 2, 3, 4, 5};

std::vector<int> walk(List& l) {
    std::vector<int> out;
    for (void* p = l.SetListPtr(l.FirstElement()); p; p = l.NextElement())
        out.push_back(*static_cast<int*>(p));
    return out;
}

std::vector<int> walkBack(List& l) {
    std::vector<int> out;
    for (void* p = l.SetListPtr(l.LastElement()); p; p = l.PreviousElement())
        out.push_back(*static_cast<int*>(p));
    return out;
}

TEST(List, InsertAndRemoveAtBothEndsKeepOrderAndCount) {
    List l;
    EXPECT_EQ(l.RemoveHeadElement(), nullptr);
    EXPECT_EQ(l.RemoveTailElement(), nullptr);
    EXPECT_EQ(l.FirstElement(), nullptr);
    EXPECT_EQ(l.LastElement(), nullptr);
    EXPECT_EQ(l.InsertTailElement(&v[2]), &v[2]);
    l.InsertHeadElement(&v[1]);
    l.InsertTailElement(&v[3]);
    l.InsertHeadElement(&v[0]);
    EXPECT_EQ(l.NumberOfElements(), 4u);
    EXPECT_EQ(walk(l), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(walkBack(l), (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(l.NthElement(0), &v[0]);
    EXPECT_EQ(l.NthElement(3), &v[3]);
    EXPECT_EQ(l.NthElement(4), nullptr);
    EXPECT_EQ(l.RemoveHeadElement(), &v[0]);
    EXPECT_EQ(l.RemoveTailElement(), &v[3]);
    EXPECT_EQ(walk(l), (std::vector<int>{1, 2}));
    EXPECT_EQ(l.RemoveTailElement(), &v[2]);
    EXPECT_EQ(l.RemoveTailElement(), &v[1]);
    EXPECT_EQ(l.NumberOfElements(), 0u);
    EXPECT_EQ(l.FirstElement(), nullptr);
    // The emptied list is usable again.
    l.InsertHeadElement(&v[5]);
    EXPECT_EQ(walk(l), (std::vector<int>{5}));
}

TEST(List, CursorMovesAndRunsOffTheEnds) {
    List l;
    for (int i = 0; i < 3; ++i) l.InsertTailElement(&v[i]);
    EXPECT_EQ(l.SetListPtr(&v[4]), nullptr);
    EXPECT_EQ(l.CurrentElement(), nullptr);
    EXPECT_EQ(l.NextElement(), nullptr);
    EXPECT_EQ(l.PreviousElement(), nullptr);
    EXPECT_EQ(l.SetListPtr(&v[1]), &v[1]);
    EXPECT_EQ(l.CurrentElement(), &v[1]);
    EXPECT_EQ(l.PreviousElement(), &v[0]);
    EXPECT_EQ(l.PreviousElement(), nullptr);
    EXPECT_EQ(l.CurrentElement(), nullptr);
    l.SetListPtr(&v[2]);
    EXPECT_EQ(l.NextElement(), nullptr);
    EXPECT_EQ(l.CurrentElement(), nullptr);
    // FirstElement/LastElement leave the cursor alone.
    l.SetListPtr(&v[1]);
    l.FirstElement();
    l.LastElement();
    EXPECT_EQ(l.CurrentElement(), &v[1]);
}

TEST(List, SetListPtrFindsTheFirstOfEqualPointers) {
    List l;
    l.InsertTailElement(&v[1]);
    l.InsertTailElement(&v[2]);
    l.InsertTailElement(&v[1]);
    l.SetListPtr(&v[1]);
    EXPECT_EQ(l.NextElement(), &v[2]);
}

TEST(List, RemoveThisElementKeepsEndsRightAndClearsCursor) {
    struct Case {
        int remove;
        std::vector<int> rest;
    };
    for (const Case& c : {Case{0, {1, 2}}, Case{1, {0, 2}}, Case{2, {0, 1}}}) {
        SCOPED_TRACE(c.remove);
        List l;
        for (int i = 0; i < 3; ++i) l.InsertTailElement(&v[i]);
        l.SetListPtr(&v[c.remove]);
        EXPECT_EQ(l.RemoveThisElement(), &v[c.remove]);
        EXPECT_EQ(l.CurrentElement(), nullptr);
        EXPECT_EQ(l.NextElement(), nullptr);
        EXPECT_EQ(l.RemoveThisElement(), nullptr);
        EXPECT_EQ(l.NumberOfElements(), 2u);
        EXPECT_EQ(walk(l), c.rest);
        EXPECT_EQ(walkBack(l), (std::vector<int>{c.rest[1], c.rest[0]}));
        EXPECT_EQ(l.FirstElement(), &v[c.rest[0]]);
        EXPECT_EQ(l.LastElement(), &v[c.rest[1]]);
    }
    // Removing the only element empties the list.
    List one;
    one.InsertHeadElement(&v[3]);
    one.SetListPtr(&v[3]);
    EXPECT_EQ(one.RemoveThisElement(), &v[3]);
    EXPECT_EQ(one.FirstElement(), nullptr);
    EXPECT_EQ(one.LastElement(), nullptr);
    one.InsertTailElement(&v[4]);
    EXPECT_EQ(walk(one), (std::vector<int>{4}));
}

TEST(List, HeadOrTailRemovalUnderTheCursorClearsIt) {
    List l;
    for (int i = 0; i < 3; ++i) l.InsertTailElement(&v[i]);
    l.SetListPtr(&v[0]);
    l.RemoveHeadElement();
    EXPECT_EQ(l.CurrentElement(), nullptr);
    l.SetListPtr(&v[2]);
    l.RemoveTailElement();
    EXPECT_EQ(l.CurrentElement(), nullptr);
    EXPECT_EQ(walk(l), (std::vector<int>{1}));
}

static_assert(!std::is_copy_constructible_v<List> && !std::is_copy_assignable_v<List>);

}  // namespace
