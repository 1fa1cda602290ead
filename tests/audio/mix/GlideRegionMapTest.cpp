/*
 * Checks the path from instrument text to the decision whether a gliding voice holds its sample.
 * regionKeyRanges turns text into inclusive key ranges in the order the regions appear. composite
 * takes one such list per member and builds a table that gives a key an id or nothing. shouldHold
 * then compares the ids of two keys. The range lists are plain values, so the tests feed them in
 * either parsed or written by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "audio/mix/GlideRegionMap.h"
#include "audio/mix/GlideRegionTable.h"

namespace qarn {
namespace glide_region_map_test {

using GlideRegionMap::KeyRange;
using Ranges = std::vector<KeyRange>;

TEST(GlideRegionMapTest, KeyRangesFromText) {
    struct Case {
        const char* text;
        Ranges ranges;
    };
    // Opcodes apply in the order written. key=5 sets both bounds to 5 and the later lokey=7 moves
    // just the lower one, so {7, 5} comes out, and an inverted range is kept rather than dropped
    // or swapped. A bound that is missing or has an unreadable value such as c4 or 6x stays at its
    // default, 0 or 127.
    const Case cases[] = {
        {"<region> sample=a.wav lokey=48 hikey=59\n<region> sample=b.wav key=60\n", {{48, 59}, {60, 60}}},
        {"<region> sample=a.wav", {{0, 127}}},
        // A group's lokey is not inherited, and a group ends the region before it.
        {"<group> lokey=10\n<region> hikey=20", {{0, 20}}},
        {"<region> lokey=10 <group> hikey=5", {{10, 127}}},
        {"<region> lokey=200 hikey=-5", {{127, 0}}},
        // Overlong numbers clamp to the key range instead of failing.
        {"<region> lokey=-99999999999999999999999 hikey=99999999999999999999999999", {{0, 127}}},
        {"<region> lokey=c4 hikey=6x key= pitch_keycenter=60 keycenter=61", {{0, 127}}},
        {"<REGION> LOKEY=3 HiKey=4 //lokey=9\n<Region> lokey=5", {{3, 4}, {5, 127}}},
        {"<region> lokey=3 < region > lokey=5", {{5, 127}}},  // spaced brackets are no header
        {"<region>lokey=5", {}},                              // header and opcode in one token: not a header
        {"<region> key=5 lokey=7", {{7, 5}}},
        {"<control> default_path=x\n<global> key=3\n<master> key=4", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(GlideRegionMap::regionKeyRanges(c.text), c.ranges) << c.text;
    // Expected here are {1, 2} and {9, 9}: an opcode on a following line still belongs to its
    // region, and a tab separates as well as a space. The same text with the other two line
    // endings must give the same list.
    const std::string unix = "<region> lokey=1\n hikey=2\n<region>\tkey=9\n";
    std::string windows, mac;
    for (char ch : unix) {
        windows += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        mac += ch == '\n' ? '\r' : ch;
    }
    EXPECT_EQ(GlideRegionMap::regionKeyRanges(windows), GlideRegionMap::regionKeyRanges(unix));
    EXPECT_EQ(GlideRegionMap::regionKeyRanges(mac), GlideRegionMap::regionKeyRanges(unix));
}

// An instrument as a sample-library builder writes it: one region per recorded root, each spanning
// the keys up to the next root, inside groups by velocity layer.
TEST(GlideRegionMapTest, GeneratedMultiSampleInstrument) {
    std::string text = "// generated\r\n<control> default_path=Piano/\r\n<global> ampeg_release=0.4 lokey=0\r\n";
    const int roots[] = {24, 36, 48, 60, 72, 84, 96};
    for (int layer = 0; layer < 2; ++layer) {
        text += "<group> lovel=" + std::to_string(layer * 64 + 1) + " hivel=" + std::to_string(layer * 64 + 64) +
                "\r\n";
        for (std::size_t r = 0; r < std::size(roots); ++r) {
            // A region starts one key above the previous root, so root 36 covers 25 to 36. The
            // lowest has no predecessor and starts at 21.
            const int lo = r == 0 ? 21 : roots[r - 1] + 1;
            text += "<region> sample=" + std::to_string(roots[r]) + "_" + std::to_string(layer) +
                    ".wav pitch_keycenter=" + std::to_string(roots[r]) + " lokey=" + std::to_string(lo) +
                    " hikey=" + std::to_string(roots[r]) + "\r\n";
        }
    }
    const auto ranges = GlideRegionMap::regionKeyRanges(text);
    // Two layers of seven roots give 14 ranges; index 13 is the second layer's last one, from 84 +
    // 1 to 96.
    ASSERT_EQ(ranges.size(), 14u);
    EXPECT_EQ(ranges[0], KeyRange(21, 24));
    EXPECT_EQ(ranges[13], KeyRange(85, 96));
    const auto table = GlideRegionTable::composite({ranges});
    // The second velocity layer repeats the first one's ranges: the earliest region answers.
    EXPECT_EQ(table.region(20), std::nullopt);
    EXPECT_EQ(table.region(21), 0);
    EXPECT_EQ(table.region(24), 0);
    EXPECT_EQ(table.region(25), 1);
    EXPECT_EQ(table.region(60), 3);
    EXPECT_EQ(table.region(96), 6);
    EXPECT_EQ(table.region(97), std::nullopt);
    // Keys 49 and 60 both lie in region 3, so the voice holds, while 61 opens region 4 and forces
    // a new start.
    EXPECT_TRUE(GlideVoicePolicy::shouldHold(GlideSamplePolicy::automatic, table.region(49), table.region(60)));
    EXPECT_FALSE(GlideVoicePolicy::shouldHold(GlideSamplePolicy::automatic, table.region(60), table.region(61)));
}

TEST(GlideRegionMapTest, IndicesResolveOverlapsToTheEarliest) {
    // The inverted {25, 5} contains no key, so it is missing from the indices of 17, and 26
    // resolves to index 1. The queried key is not clamped: 200 matches nothing, not even {0, 127}.
    const Ranges ranges{{10, 20}, {15, 30}, {25, 5}, {0, 127}};
    EXPECT_EQ(GlideRegionMap::regionIndex(17, ranges), 0u);
    EXPECT_EQ(GlideRegionMap::regionIndices(17, ranges), (std::vector<std::size_t>{0, 1, 3}));
    EXPECT_EQ(GlideRegionMap::regionIndex(200, ranges), std::nullopt);
    EXPECT_TRUE(GlideRegionMap::regionIndices(200, ranges).empty());
    EXPECT_EQ(GlideRegionMap::regionIndex(26, ranges), 1u);
    EXPECT_TRUE(KeyRange(-4, 300) == KeyRange(0, 127));
}

TEST(GlideRegionMapTest, CompositeTables) {
    // A key's signature is the tuple of region indices, one per member: (0, 0) up to key 63 and
    // (1, 0) from 64 on, hence two ids.
    const auto table = GlideRegionTable::composite({{{0, 63}, {64, 127}}, {{0, 127}}});
    ASSERT_TRUE(table.isKnown());
    for (int key = 0; key < 128; ++key) EXPECT_EQ(table.region(key), key < 64 ? 0 : 1) << key;

    // Ids number signatures as keys first show them; keys no member plays have none.
    const auto gaps = GlideRegionTable::composite({{{40, 50}, {10, 20}}, {{0, 45}}});
    EXPECT_EQ(gaps.region(5), 0);  // (none, 0)
    EXPECT_EQ(gaps.region(15), 1);
    EXPECT_EQ(gaps.region(40), 2);
    EXPECT_EQ(gaps.region(46), 3);
    EXPECT_EQ(gaps.region(60), std::nullopt);
    EXPECT_EQ(gaps.region(21), 0);

    const std::vector<std::vector<KeyRange>> noMembers;
    EXPECT_FALSE(GlideRegionTable::composite(noMembers).isKnown());
    // One member without any range makes the whole table unknown, although the other member covers
    // all keys.
    const auto unknown = GlideRegionTable::composite({{{0, 127}}, GlideRegionMap::regionKeyRanges("<group> key=1")});
    EXPECT_EQ(unknown, GlideRegionTable::empty());
    for (int key = 0; key < 128; ++key) EXPECT_EQ(unknown.region(key), std::nullopt);
}

TEST(GlideRegionMapTest, VoicePolicy) {
    using P = GlideSamplePolicy;
    // The automatic policy needs two known, equal ids; two missing ids do not count as equal. The
    // other two policies ignore the ids.
    EXPECT_TRUE(GlideVoicePolicy::shouldHold(P::automatic, 3, 3));
    EXPECT_FALSE(GlideVoicePolicy::shouldHold(P::automatic, 3, 4));
    EXPECT_FALSE(GlideVoicePolicy::shouldHold(P::automatic, std::nullopt, std::nullopt));
    EXPECT_TRUE(GlideVoicePolicy::shouldHold(P::hold, std::nullopt, 4));
    EXPECT_FALSE(GlideVoicePolicy::resolvesToHold(P::retrigger, 3, 3));
}

}  // namespace glide_region_map_test
}  // namespace qarn
