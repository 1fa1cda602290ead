/*
 * Checks that copy-on-write containers behave as plain values while copies share storage. CowMap
 * shares the whole map and separates on the first mutable access, whereas CowVector shares item by
 * item, so changing one leaves its neighbours shared. Access through a non-const object counts as
 * a write, which is why the tests read through std::as_const wherever sharing must survive. The
 * last test follows this into the undo stack, where snapshots must share the tracks an edit did
 * not change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/document/Arrangement.h"
#include "model/document/CowMap.h"
#include "model/document/CowVector.h"
#include "storage/UndoStack.h"

namespace qarn {
namespace {

using Values = CowMap<std::string, float>;

// Takes a plain std::map, so calling it with a CowMap tests the implicit conversion, which must
// not separate the copies.
float readFirst(const std::map<std::string, float>& plain) { return plain.begin()->second; }

TEST(CowMap, CopiesShareUntilOneIsChangedThroughAnyMutableMember) {
    Values a{{"gain", 1.0f}, {"q", 0.7f}};
    const Values b = a;
    EXPECT_TRUE(a.sharesStorageWith(b));
    // Reading through const members never copies.
    EXPECT_EQ(std::as_const(a).at("q"), 0.7f);
    EXPECT_EQ(std::as_const(a).count("gain"), 1u);
    EXPECT_EQ(std::as_const(a).find("none"), std::as_const(a).end());
    EXPECT_EQ(readFirst(a), 1.0f);
    EXPECT_TRUE(a.sharesStorageWith(b));

    a["gain"] = 2.0f;
    EXPECT_FALSE(a.sharesStorageWith(b));
    EXPECT_EQ(b.at("gain"), 1.0f);
    EXPECT_EQ(a.at("gain"), 2.0f);
    EXPECT_FALSE(a == b);

    // Each entry changes a fresh copy through a different mutable member. A member that forgot to
    // separate first would write into b as well, and the check on b would name it through the what
    // text.
    struct Edit {
        const char* what;
        void (*change)(Values&);
    };
    const Edit edits[] = {
        {"at", [](Values& m) { m.at("q") = 9; }},
        {"loop",
         [](Values& m) {
             for (auto& [key, value] : m) value += 1;
         }},
        {"find", [](Values& m) { m.find("q")->second = 9; }},
        {"insert",
         [](Values& m) {
             m.insert({"mix", 0.5f});
         }},
        {"insert_or_assign", [](Values& m) { m.insert_or_assign("q", 3.0f); }},
        {"emplace", [](Values& m) { m.emplace("z", 1.0f); }},
        {"erase key", [](Values& m) { m.erase("q"); }},
        {"erase shared position", [](Values& m) { m.erase(std::as_const(m).find("q")); }},
        {"erase shared range", [](Values& m) { m.erase(std::as_const(m).begin(), std::as_const(m).end()); }},
        {"clear", [](Values& m) { m.clear(); }},
    };
    for (const Edit& edit : edits) {
        Values copy = b;
        edit.change(copy);
        EXPECT_FALSE(copy == b) << edit.what;
        EXPECT_EQ(b, (std::map<std::string, float>{{"gain", 1.0f}, {"q", 0.7f}})) << edit.what;
    }
    Values erased = b;
    // Erasing by position returns the next entry, and it must belong to the separated map: after
    // gain comes q.
    EXPECT_EQ(erased.erase(std::as_const(erased).find("gain"))->first, "q");
    EXPECT_EQ(erased.size(), 1u);
    EXPECT_EQ(erased.erase("absent"), 0u);
    EXPECT_TRUE(Values().empty());
    EXPECT_EQ(Values(), Values(std::map<std::string, float>{}));
}

struct Item {
    std::string name;
    int value = 0;
    bool operator==(const Item&) const = default;
};

TEST(CowVector, CopiesShareEachItemUntilItIsReachedToChange) {
    CowVector<Item> a{{"a", 1}, {"b", 2}, {"c", 3}};
    const CowVector<Item> b = a;
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(a.sharesItemWith(i, b, i));

    // Mutable indexing separates item 1 alone; items 0 and 2 stay shared with b.
    a[1].value = 20;
    EXPECT_TRUE(a.sharesItemWith(0, b, 0));
    EXPECT_FALSE(a.sharesItemWith(1, b, 1));
    EXPECT_TRUE(a.sharesItemWith(2, b, 2));
    EXPECT_EQ(b[1].value, 2);
    EXPECT_FALSE(a == b);

    // Reading through a const vector never copies; a mutable loop copies what it passes.
    CowVector<Item> c = b;
    int sum = 0;
    for (const Item& item : std::as_const(c)) sum += item.value;
    EXPECT_EQ(sum, 6);
    EXPECT_TRUE(c.sharesItemWith(0, b, 0));
    for (Item& item : c) item.value *= 10;
    EXPECT_EQ(b, (std::vector<Item>{{"a", 1}, {"b", 2}, {"c", 3}}));
    EXPECT_EQ(c, (std::vector<Item>{{"a", 10}, {"b", 20}, {"c", 30}}));

    // Changing the sequence moves items without copying them.
    CowVector<Item> d = b;
    // Starting from a, b, c, the appends and the insert give z, a, b, c, d, e, and erasing index 2
    // removes b. So a is now at 1 and c at 2, both still shared with their originals at 0 and 2.
    d.push_back({"d", 4});
    d.emplace_back(Item{"e", 5});
    d.insert(d.begin(), Item{"z", 0});
    d.erase(d.begin() + 2);
    EXPECT_TRUE(d.sharesItemWith(1, b, 0));
    EXPECT_TRUE(d.sharesItemWith(2, b, 2));
    // Removes d and e, with values 4 and 5, and returns how many went.
    EXPECT_EQ(d.eraseIf([](const Item& item) { return item.value >= 4; }), 2u);
    EXPECT_EQ(d, (std::vector<Item>{{"z", 0}, {"a", 1}, {"c", 3}}));
    // Sorting goes through mutable iterators, so it must reorder items correctly even while some
    // are still shared with b.
    std::sort(d.begin(), d.end(), [](const Item& x, const Item& y) { return x.value > y.value; });
    EXPECT_EQ(d, (std::vector<Item>{{"c", 3}, {"a", 1}, {"z", 0}}));
    EXPECT_EQ(std::find_if(std::as_const(d).begin(), std::as_const(d).end(),
                           [](const Item& item) { return item.name == "a"; }) -
                  std::as_const(d).begin(),
              1);
    // Code written against the plain vector keeps working.
    const std::vector<Item> plain = d;
    EXPECT_EQ(plain.size(), 3u);
    d = plain;
    EXPECT_EQ(d.back().name, "z");
    d.clear();
    EXPECT_TRUE(d.empty());

    // Every new item is made on its own, as a vector makes them.
    CowVector<Track> tracks(2);
    tracks.resize(4);
    EXPECT_FALSE(tracks[0].id == tracks[1].id);
    EXPECT_FALSE(tracks[2].id == tracks[3].id);
}

// An undo step after a one-track edit shares every other track, also when the edit reached its
// track through a loop over the mutable list (which copied every track it passed).
TEST(CowVector, UndoStepsShareTheTracksAnEditLeftAlone) {
    Arrangement doc("Shared");
    for (int t = 0; t < 5; ++t) doc.tracks.push_back(Track("gm-" + std::to_string(t)));
    doc.tracks[0].effects.push_back(EffectSlot(EffectType::eq));
    UndoStack stack;
    stack.push(doc, "first");
    // The id is read through a const view, so that looking it up does not itself separate the
    // track.
    const UUID edited = std::as_const(doc).tracks[3].id;
    for (Track& track : doc.tracks) {
        if (track.id == edited) track.customName = "Edited";
    }
    stack.push(doc, "second");
    const auto [undo, redo] = stack.exportSnapshots();
    ASSERT_EQ(undo.size(), 2u);
    // Snapshots run from oldest to newest. Only track 3 differs between them; the others must
    // share again although the loop had copied them, so the second push has to match equal tracks
    // with the previous snapshot.
    for (size_t t = 0; t < 5; ++t) EXPECT_EQ(undo[1].tracks.sharesItemWith(t, undo[0].tracks, t), t != 3) << t;
    // Sharing reaches down to the parameter map of an effect inside an unchanged track.
    EXPECT_TRUE(undo[1].tracks[0].effects[0].params.sharesStorageWith(undo[0].tracks[0].effects[0].params));
    EXPECT_EQ(undo[1], doc);
    EXPECT_FALSE(undo[0] == doc);
}

}  // namespace
}  // namespace qarn
