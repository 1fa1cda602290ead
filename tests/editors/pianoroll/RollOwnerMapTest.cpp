/*
 * Checks OwnerMap, which maps UUID keys to owner texts, by comparing its behaviour with
 * std::unordered_map. Small fixed cases cover reading, writing, equality, cursor lookup and
 * printing, while a long random run applies the same edits to both maps and compares them after
 * each step. Identifiers come from sequentialID where a test needs close neighbours. contentsOf
 * turns an OwnerMap into a standard map, so whole contents can be compared without regard to
 * iteration order.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "editors/pianoroll/RollOwnerMap.h"

namespace qarn {
namespace {

// Identifiers that differ in their last byte only, as fixed test identifiers do.
UUID sequentialID(uint32_t n) {
    // The number goes big-endian into bytes 12 to 15 and the other bytes stay zero: 1 sets byte 15
    // to 1, while 256 sets byte 14 to 1 and leaves byte 15 at 0.
    std::array<uint8_t, 16> bytes{};
    bytes[12] = static_cast<uint8_t>(n >> 24);
    bytes[13] = static_cast<uint8_t>(n >> 16);
    bytes[14] = static_cast<uint8_t>(n >> 8);
    bytes[15] = static_cast<uint8_t>(n);
    return UUID(bytes);
}

// Walks the map with its iterator and copies each entry. emplace reports false for a key already
// present, so an identifier that the iteration yields twice fails the calling test instead of
// vanishing in the copy.
std::unordered_map<UUID, std::string> contentsOf(const OwnerMap& map) {
    std::unordered_map<UUID, std::string> contents;
    for (const auto& entry : map) EXPECT_TRUE(contents.emplace(entry.first, entry.second.text()).second);
    return contents;
}

TEST(RollOwnerMap, ReadsAndWritesLikeTheStandardMap) {
    const UUID a = sequentialID(1), b = sequentialID(2), c = sequentialID(3);
    OwnerMap map{{a, "A"}, {b, "B"}};
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(a), "A");
    EXPECT_EQ(map.find(b)->second, "B");
    EXPECT_EQ(map.find(b)->first, b);
    EXPECT_EQ(map.find(c), map.end());
    EXPECT_EQ(map.count(c), 0u);
    EXPECT_THROW((void)map.at(c), std::out_of_range);

    // Writes through operator[] from a literal and from a std::string, then through
    // insert_or_assign from a RollOwner. Here b and c take the text that a held at first while a
    // gets a new one, so a change to one entry must not show in another.
    map[c] = "A";
    map[a] = std::string("C");
    map.insert_or_assign(b, RollOwner("A"));
    EXPECT_EQ(contentsOf(map), (std::unordered_map<UUID, std::string>{{a, "C"}, {b, "A"}, {c, "A"}}));

    // Reading through operator[] inserts the empty owner, as with the standard map.
    const UUID d = sequentialID(4);
    EXPECT_EQ(static_cast<const RollOwner&>(map[d]), "");
    EXPECT_TRUE(map.contains(d));

    // The map holds a, b, c and d at this point. The first erase removes a, the second finds
    // nothing and returns 0, which leaves three entries.
    EXPECT_EQ(map.erase(a), 1u);
    EXPECT_EQ(map.erase(a), 0u);
    EXPECT_EQ(map.size(), 3u);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_EQ(map.find(b), map.end());
}

TEST(RollOwnerMap, EqualityComparesOwnerTextsRegardlessOfOrderAndSharing) {
    const UUID a = sequentialID(1), b = sequentialID(2);
    const OwnerMap map{{a, "A"}, {b, "B"}};
    // The entries come in the other order and one text is built from a std::string, so neither
    // filling order nor the source of a text may matter. The three unequal maps after it differ in
    // one respect each: an owner, the number of entries, and an identifier at equal size.
    EXPECT_EQ(map, (OwnerMap{{b, std::string("B")}, {a, "A"}}));
    EXPECT_NE(map, (OwnerMap{{a, "A"}, {b, "A"}}));
    EXPECT_NE(map, (OwnerMap{{a, "A"}}));
    EXPECT_NE(map, (OwnerMap{{a, "A"}, {sequentialID(3), "B"}}));
    OwnerMap copy = map;
    // Adding and removing a third entry must leave no trace that equality can see.
    copy[sequentialID(3)] = "C";
    EXPECT_EQ(copy.erase(sequentialID(3)), 1u);
    EXPECT_EQ(copy, map);

    // A map moved from can be filled again.
    OwnerMap moved = std::move(copy);
    EXPECT_EQ(moved, map);
    // clear() comes before the refill, so the test assumes nothing about what the moved-from map
    // still holds.
    copy.clear();
    copy.insert_or_assign(a, "A");
    copy.insert_or_assign(b, "B");
    EXPECT_EQ(copy, map);
}

// Random inserts, reassignments and erasures, checked step by step against the standard map:
// erasing shifts later entries of a probe run back, and a mistake there loses entries.
TEST(RollOwnerMap, FollowsTheStandardMapThroughRandomEdits) {
    // Five texts for 600 identifiers mean that many entries carry the same owner at once.
    const std::vector<std::string> owners{"A", "B", "C", "D", "E"};
    for (const bool sequential : {true, false}) {
        // Fixed seeds make each run repeat the same edits, so a reported step can be reproduced.
        std::mt19937 random(sequential ? 7 : 11);
        std::vector<UUID> ids;
        for (uint32_t i = 0; i < 600; ++i) {
            if (sequential) {
                // Multiples of 256 leave the last byte at zero in each identifier: 599 * 256 is
                // 0x25700, which fills bytes 13 and 14 only. Hashing that leaned on the last byte
                // alone would send all 600 to the same place.
                ids.push_back(sequentialID(i * 256));
            } else {
                std::array<uint8_t, 16> bytes{};
                for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
                ids.push_back(UUID(bytes));
            }
        }
        OwnerMap map;
        std::unordered_map<UUID, std::string> expected;
        // With 600 identifiers, 20000 steps touch each about 33 times on average, and about a
        // third of the steps erase. Entries are therefore added, overwritten, removed and added
        // again.
        for (int step = 0; step < 20000; ++step) {
            const UUID& id = ids[random() % ids.size()];
            const std::string& owner = owners[random() % owners.size()];
            switch (random() % 3) {
                case 0:
                    map.insert_or_assign(id, owner);
                    expected.insert_or_assign(id, owner);
                    break;
                case 1:
                    map[id] = owner;
                    expected[id] = owner;
                    break;
                default: ASSERT_EQ(map.erase(id), expected.erase(id)) << step;
            }
            ASSERT_EQ(map.size(), expected.size()) << step;
            // Only the identifier just edited is looked up here. Damage to some other entry shows
            // when a later step picks that one, or in the full comparison after the loop.
            const auto found = map.find(id);
            ASSERT_EQ(found != map.end(), expected.count(id) == 1) << step;
            if (found != map.end()) {
                ASSERT_EQ(found->second, expected.at(id)) << step;
            }
        }
        // Both checks are needed: iteration can still yield an entry that a lookup no longer
        // reaches, so the contents are compared first and each identifier is then looked up by
        // itself.
        EXPECT_EQ(contentsOf(map), expected);
        for (const auto& [id, owner] : expected) EXPECT_EQ(map.at(id), owner);
    }
}

TEST(RollOwnerMap, OwnerOfFollowsACursorAndFallsBackToTheTable) {
    const UUID a = sequentialID(1), b = sequentialID(2), c = sequentialID(3), stranger = sequentialID(9);
    OwnerMap map{{a, "A"}, {b, "B"}, {c, "C"}};
    // In filling order, out of it, and for an identifier the map does not hold.
    const std::vector<std::pair<UUID, const char*>> lookups{
        {a, "A"}, {b, "B"}, {c, "C"}, {b, "B"}, {a, "A"}, {stranger, nullptr}, {c, "C"}};
    // The same cursor variable goes into all seven lookups without a reset, so c must still be
    // found right after the miss on the stranger.
    size_t cursor = 0;
    for (const auto& [id, owner] : lookups) {
        const RollOwner* found = map.ownerOf(id, cursor);
        // A null owner in the table marks an identifier for which ownerOf must return null.
        if (!owner) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr) << owner;
        EXPECT_EQ(*found, owner);
    }
    // Erasing moves the last entry into the gap; lookups still find every entry.
    EXPECT_EQ(map.erase(a), 1u);
    cursor = 0;
    EXPECT_EQ(map.ownerOf(a, cursor), nullptr);
    for (const auto& [id, owner] : {std::pair{b, "B"}, std::pair{c, "C"}}) {
        const RollOwner* found = map.ownerOf(id, cursor);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, owner);
    }
}

TEST(RollOwnerMap, PrintsEachEntry) {
    const UUID a = *UUID::fromString("00000000-0000-4000-8000-000000000001");
    const OwnerMap map{{a, "A"}};
    std::ostringstream out;
    // A single entry keeps the expected text independent of iteration order. The stream operator
    // adds no line break of its own.
    for (const auto& entry : map) out << entry;
    EXPECT_EQ(out.str(), "00000000-0000-4000-8000-000000000001: A");
}

}  // namespace
}  // namespace qarn
