/*
 * Checks a list that shares one storage block among copies and is written only through mutate().
 * Unlike a container with mutable indexing, reading needs no const view here, because the write
 * path is explicit. Comparing data() pointers shows whether a write happened in place or in a new
 * block. Empty lists are a case of their own, as they share nothing and still compare equal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "model/document/CowList.h"

namespace qarn {
namespace {

using Names = CowList<std::string>;

TEST(CowList, ReadsLikeTheVectorItHolds) {
    const Names list{"a", "b", "c"};
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(list.empty());
    EXPECT_EQ(list[1], "b");
    EXPECT_EQ(list.at(2), "c");
    // at() checks the range, and the cast to void discards the result without a warning.
    EXPECT_THROW((void)list.at(3), std::out_of_range);
    EXPECT_EQ(list.front(), "a");
    EXPECT_EQ(list.back(), "c");
    EXPECT_EQ(std::vector<std::string>(list.rbegin(), list.rend()), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(std::count(list.begin(), list.end(), "b"), 1);
    std::string joined;
    for (const auto& name : list) joined += name;
    EXPECT_EQ(joined, "abc");
    // Code that takes the plain vector keeps working.
    const std::vector<std::string>& asVector = list;
    EXPECT_EQ(asVector, (std::vector<std::string>{"a", "b", "c"}));
    std::vector<std::string> copied = list;
    EXPECT_EQ(copied.size(), 3u);
}

// Empty lists reached by default construction, from an empty vector and by clearing must not be
// distinguishable through size, iteration or equality.
TEST(CowList, EmptyListsHoldNoStorageAndCompareEqual) {
    const Names none;
    const Names fromEmptyVector{std::vector<std::string>{}};
    Names emptiedByWrite{"x"};
    emptiedByWrite.mutate().clear();
    for (const Names* list : std::initializer_list<const Names*>{&none, &fromEmptyVector, &emptiedByWrite}) {
        EXPECT_TRUE(list->empty());
        EXPECT_EQ(list->size(), 0u);
        EXPECT_EQ(list->begin(), list->end());
        EXPECT_EQ(*list, none);
        EXPECT_EQ(*list, std::vector<std::string>{});
    }
    // Even a direct copy of an empty list reports no sharing, since there is no block to share.
    EXPECT_FALSE(none.sharesStorageWith(Names(none)));
    // mutate() has to create storage when the list has none yet.
    Names grown;
    grown.mutate().push_back("first");
    EXPECT_EQ(grown, (std::vector<std::string>{"first"}));
}

TEST(CowList, CopiesShareUntilOneWrites) {
    Names original{"a", "b"};
    Names copy = original;
    EXPECT_TRUE(copy.sharesStorageWith(original));
    EXPECT_EQ(copy.data(), original.data());

    // mutate() separates the copy before handing out the reference, so the original keeps its
    // contents.
    copy.mutate()[0] = "changed";
    EXPECT_FALSE(copy.sharesStorageWith(original));
    EXPECT_EQ(original, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(copy, (std::vector<std::string>{"changed", "b"}));

    // The sole owner writes in place.
    const std::string* before = copy.data();
    copy.mutate()[1] = "again";
    EXPECT_EQ(copy.data(), before);
    EXPECT_EQ(original[1], "b");
}

TEST(CowList, SoleOwnerAfterTheOtherCopyIsGoneWritesInPlace) {
    Names list{"a"};
    const std::string* storage = list.data();
    { Names snapshot = list; }
    list.mutate()[0] = "b";
    EXPECT_EQ(list.data(), storage);
    EXPECT_EQ(list, (std::vector<std::string>{"b"}));
}

TEST(CowList, EqualityComparesContentsAndShortCutsOnSharedStorage) {
    const Names a{"x", "y"};
    const Names sameContents{"x", "y"};
    const Names shared = a;
    const Names other{"x", "z"};
    const Names shorter{"x"};
    EXPECT_TRUE(a == shared);
    EXPECT_TRUE(a == sameContents);
    // Shows that the equality above came from comparing contents, not from a common block.
    EXPECT_FALSE(a.sharesStorageWith(sameContents));
    EXPECT_FALSE(a == other);
    EXPECT_FALSE(a == shorter);
    EXPECT_TRUE(a != other);
}

TEST(CowList, AssignAndMoveBehaveAsValues) {
    Names list{"a"};
    list = std::vector<std::string>{"b", "c"};
    EXPECT_EQ(list, (std::vector<std::string>{"b", "c"}));
    Names target;
    target = list;
    EXPECT_TRUE(target.sharesStorageWith(list));
    // Moving hands the block over from list while target goes on sharing it.
    Names moved = std::move(list);
    EXPECT_EQ(moved, (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(list.empty());  // a moved-from list is empty
    list = {};
    EXPECT_TRUE(list.empty());
    // Clearing target gives up only its own share; moved still holds both names.
    target.clear();
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(moved.size(), 2u);
}

}  // namespace
}  // namespace qarn
