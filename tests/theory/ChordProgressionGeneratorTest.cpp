/*
 * Pins down chord progression generation, from the style tables through phrase splitting, weighted
 * choice, extensions, borrowing and cadences to whole sections of beat cells. Many tests feed a
 * scripted random source and compare both the chords and the recorded bounds, so the number and
 * order of random draws are part of what is checked. A section is divided into slots and the slots
 * into phrases; a phrase picks an idiom, decorates it slot by slot and writes its cadence, and the
 * slots are then stretched over cells. The last test runs without a scripted source and checks
 * properties that do not depend on the draws.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ScriptedRandom.h"
#include "theory/ChordProgressionGenerator.h"
#include "theory/ChordTheory.h"

namespace qarn {
namespace {

namespace Gen = ChordProgressionGenerator;
using Cells = std::vector<std::string>;
using qarn::randomtest::LowestRandom;
using qarn::randomtest::ScriptedRandom;

// The role keys the style tables must hold. TableShape pairs a size check of 6 with a lookup of
// each name here, so a new role has to be added both to this list and to those counts.
const char* const allRoles[] = {"intro", "verse", "prechorus", "chorus", "bridge", "outro"};

// at() throws on an unknown id, so a mistyped style stops the test. The returned reference points
// into the table and must not outlive it.
const Gen::ChordStyleProfile& profile(const char* id) { return Gen::styleProfiles().at(id); }

// Expands run lengths into one entry per cell: {{"1", 2}, {"5", 1}} becomes 1, 1, 5. Counts must
// not be negative, because the cast to size_t would turn -1 into a huge length.
Cells repeated(std::initializer_list<std::pair<const char*, int>> runs) {
    Cells out;
    for (const auto& [degree, times] : runs) out.insert(out.end(), size_t(times), degree);
    return out;
}

// The degree converts to a chord that sounds, in every key and mode.
void expectSoundsEverywhere(const std::string& degree) {
    for (const auto& [key, pitchClass] : ChordTheory::keyRoots())
        for (const auto& mode : ChordTheory::modes()) {
            const Chord chord = ChordTheory::chordFromDegree(degree, key, mode.id);
            // A root of "?" marks a degree that could not be converted, so it is ruled out before
            // notes are asked for. A failed ASSERT leaves only this helper; the caller's loop goes
            // on with the next degree.
            ASSERT_NE(chord.root, "?") << degree;
            ASSERT_FALSE(Chord::midiNotes(chord.root, chord.type, chord.bass).empty())
                << degree << " in " << key << " " << mode.id;
        }
}

TEST(ChordStyleProfiles, TableShape) {
    const auto& table = Gen::styleProfiles();
    ASSERT_EQ(table.size(), 3u);
    for (const char* id : {"kpop", "jazz", "poprock"}) {
        const Gen::ChordStyleProfile& p = profile(id);
        EXPECT_EQ(p.id, id);
        ASSERT_EQ(p.vocab.size(), 7u) << id;
        // Together with the size of 7 this proves the keys are exactly 1 to 7: at() throws for a
        // missing one, and seven entries leave no room for another.
        for (int degree = 1; degree <= 7; ++degree) EXPECT_FALSE(p.vocab.at(degree).empty()) << id << degree;
        EXPECT_EQ(p.complexity.size(), 6u) << id;
        EXPECT_EQ(p.density.size(), 6u) << id;
        EXPECT_EQ(p.cadence.size(), 6u) << id;
        for (const char* role : allRoles) {
            EXPECT_EQ(p.complexity.count(role), 1u) << id << role;
            EXPECT_EQ(p.density.count(role), 1u) << id << role;
            EXPECT_EQ(p.cadence.count(role), 1u) << id << role;
        }
        for (const auto& idiom : p.idioms)
            for (int degree : idiom.pattern) EXPECT_TRUE(degree >= 1 && degree <= 7) << id;
    }
    // Counts the entries of degree 5 at exactly this complexity, each comparison adding 1 or 0.
    // The two kpop entries at complexity 1 tie in with ApplyExtension, where level 1 offers 3
    // options: these two and one below them.
    auto countAt = [](const char* id, int complexity) {
        int n = 0;
        for (const auto& entry : profile(id).vocab.at(5)) n += entry.complexity == complexity;
        return n;
    };
    EXPECT_EQ(countAt("kpop", 1), 2);
    EXPECT_EQ(countAt("jazz", 3), 3);
    EXPECT_EQ(profile("kpop").idioms.size(), 12u);
    EXPECT_EQ(profile("jazz").idioms.front().pattern, (std::vector<int>{2, 5, 1}));
    EXPECT_EQ(profile("poprock").vocab.at(7).size(), 1u);
    EXPECT_EQ(profile("poprock").extLevel, 0.35);
}

TEST(ChordStyleProfiles, EveryDegreeTheGeneratorCanWriteSounds) {
    // Chords that do not depend on a style's vocab, among them the ones cadenceChord returns (1,
    // 5, 4, 6m, b6), are listed by hand. The set absorbs those the tables produce again.
    std::set<std::string> degrees = {"1", "5", "57", "b27", "2m", "4", "6m", "b6"};
    for (const auto& [id, p] : Gen::styleProfiles()) {
        // applyExtension keeps a leading # or b and appends a vocab suffix, as when b3 becomes
        // b3m7, so each entry is tried plain and with both accidentals.
        for (const auto& [degree, entries] : p.vocab)
            for (const auto& entry : entries)
                for (const char* prefix : {"", "#", "b"})
                    degrees.insert(prefix + std::to_string(degree) + entry.suffix);
        // Borrowed degrees are complete chords that replace the old one whole, so they get neither
        // prefix nor suffix here.
        for (const auto& entry : p.borrowMajor) degrees.insert(entry.degree);
        for (const auto& entry : p.borrowMinor) degrees.insert(entry.degree);
    }
    for (const std::string& degree : degrees) expectSoundsEverywhere(degree);
}

TEST(ChordProgressionGenerator, DividePhrases) {
    struct Case {
        int64_t slots, bars;
        std::vector<int64_t> expected;
    };
    // Sizes are rounded and the last phrase takes what is left, but at least 1. 7 slots over 8
    // bars: 3.5 rounds to 4 and leaves 3. 6 slots over 16 bars: 1.5 rounds to 2 three times, and
    // the 0 left becomes 1.
    const Case cases[] = {
        {6, 16, {2, 2, 2, 1}},  // adds up to 7: the cadence phrase never appears
        {16, 16, {4, 4, 4, 4}},
        {5, 6, {2, 2, 1}},
        {10, 12, {3, 3, 4}},
        {12, 12, {4, 4, 4}},
        {3, 2, {3}},
        {8, 8, {4, 4}},
        {7, 8, {4, 3}},
        {3, 5, {2, 1}},
        {5, 7, {2, 2, 1}},  // 0.4 x 5 = 2, 0.3 x 5
                            // = 1.5 rounds away from
                            // zero to 2
        {2, 4, {1, 1}},
        {2, 1, {2}},
    };
    for (const Case& c : cases) EXPECT_EQ(Gen::dividePhrases(c.slots, c.bars), c.expected) << c.slots << "/" << c.bars;
}

TEST(ChordProgressionGenerator, WeightedPickWalksTheWeights) {
    const std::vector<Gen::Idiom> pair = {{{1}, 1}, {{2}, 1}};
    for (uint64_t r : {0u, 1u}) {
        ScriptedRandom random({r}, {});
        EXPECT_EQ(Gen::weightedPick(pair, random), &pair[0]) << r;  // the second is never chosen
    }
    // The bound is the sum of the weights, 2 + 3 + 4 = 9. A draw equal to a running sum still
    // belongs to the entry that reaches it: with sums 2, 5 and 9, draw 2 takes the first entry, 3
    // and 5 the second, 6 and 8 the third.
    const std::vector<Gen::Idiom> three = {{{1}, 2}, {{2}, 3}, {{3}, 4}};
    const std::pair<uint64_t, size_t> draws[] = {{0, 0}, {2, 0}, {3, 1}, {5, 1}, {6, 2}, {8, 2}};
    for (const auto& [r, expected] : draws) {
        ScriptedRandom random({r}, {});
        EXPECT_EQ(Gen::weightedPick(three, random), &three[expected]) << r;
        EXPECT_EQ(random.bounds, std::vector<uint64_t>{9});
    }
    // An empty list gives null and a list whose weights sum to 0 gives its last entry. Neither
    // case may ask for a number, so the recorded bounds stay empty.
    ScriptedRandom none({}, {});
    EXPECT_EQ(Gen::weightedPick({}, none), nullptr);
    const std::vector<Gen::Idiom> weightless = {{{1}, 0}, {{2}, 0}};
    EXPECT_EQ(Gen::weightedPick(weightless, none), &weightless[1]);
    EXPECT_TRUE(none.bounds.empty());
}

TEST(ChordProgressionGenerator, ApplyExtension) {
    // draws feeds the choice of suffix, and bounds lists how many options each choice had; empty
    // bounds mean the degree came back without a draw. slot counts from 0 within a phrase of the
    // given number of slots.
    struct Case {
        std::string deg, style;
        int64_t level, slot, slots;
        std::string cadence;
        std::vector<uint64_t> draws;
        std::string expected;
        std::vector<uint64_t> bounds;
    };
    // The single-option shortcut concerns the whole vocab entry list, not what the level leaves of
    // it: poprock 7 draws nothing, while poprock 5 at level 0 is down to one candidate and still
    // draws with bound 1. In the two kpop rows for 5, half lowers level 2 to 1 and offers 3
    // options, whereas deceptive stays at 2 and offers 4.
    const Case cases[] = {
        {"4m", "poprock", 2, 0, 4, "half", {}, "4m", {}},
        {"b7m", "kpop", 2, 0, 4, "half", {}, "b7m", {}},
        {"7", "poprock", 3, 0, 4, "half", {}, "7", {}},  // a single option
        {"x5", "kpop", 3, 0, 4, "half", {}, "x5", {}},
        {"\u4E94", "kpop", 3, 0, 4, "half", {}, "\u4E94", {}},
        {"1", "poprock", 0, 0, 4, "half", {0}, "1", {2}},
        {"1", "poprock", 0, 0, 4, "half", {1}, "15", {2}},
        {"b3", "kpop", 1, 0, 4, "plagal", {1}, "b3m7", {2}},
        {"#4", "jazz", 3, 0, 8, "half", {3}, "#4#11", {4}},
        // The last two slots before a perfect or half cadence lose one level, not below 0.
        {"5", "kpop", 2, 2, 4, "half", {1}, "57", {3}},
        {"5", "kpop", 2, 2, 4, "deceptive", {3}, "59", {4}},
        {"5", "poprock", 0, 3, 4, "perfect", {0}, "5", {1}},
        {"2", "jazz", -1, 0, 4, "half", {}, "2", {}},  // no candidate
    };
    for (const Case& c : cases) {
        ScriptedRandom random(c.draws, {});
        EXPECT_EQ(Gen::applyExtension(c.deg, profile(c.style.c_str()), c.level, c.slot, c.slots, c.cadence, random),
                  c.expected)
            << c.deg << " " << c.style;
        EXPECT_EQ(random.bounds, c.bounds) << c.deg << " " << c.style;
    }
}

TEST(ChordProgressionGenerator, MaybeBorrowAndCadences) {
    struct Case {
        std::string mode;
        double chance;
        std::vector<uint64_t> draws;
        std::string expected;
    };
    // A fraction too high to borrow returns the chord without an integer draw. Otherwise the pick
    // follows weightedPick: major sums 6, 10 and 15 send draw 6 to b7, 7 to b3 and 14 to 4m; minor
    // sums 5, 11 and 18 send 5 to b7, 11 to 4 and 17 to 5.
    const Case cases[] = {
        {"major", 0.5, {}, "1maj7"}, {"major", 0.1, {0}, "b7"},  // 0.1 is not above 0.1
        {"major", 0.0, {6}, "b7"},                               // poprock major weights 6, 4, 5
        {"major", 0.0, {7}, "b3"},   {"major", 0.0, {14}, "4m"},
        {"minor", 0.0, {5}, "b7"},  // poprock minor weights 5, 6, 7
        {"minor", 0.0, {11}, "4"},   {"minor", 0.0, {17}, "5"},
        {"dorian", 0.0, {0}, "b7"},
    };
    for (const Case& c : cases) {
        ScriptedRandom random(c.draws, {c.chance});
        EXPECT_EQ(Gen::maybeBorrow("1maj7", profile("poprock"), c.mode, random), c.expected) << c.mode << c.chance;
        // Requires the script to be used up, so a row also fails when an expected draw is skipped.
        EXPECT_TRUE(random.finished());
    }
    // The returned chord does not matter here: a fraction of 0 forces the borrow, and the bound
    // shows that the jazz minor weights sum to 23.
    ScriptedRandom minorBorrow({0}, {0.0});
    Gen::maybeBorrow("1", profile("jazz"), "minor", minorBorrow);
    EXPECT_EQ(minorBorrow.bounds, std::vector<uint64_t>{23});

    // The mode is matched by exact text: Minor with a capital is not minor, so its perfect cadence
    // is 1 and not 5. An unknown cadence name falls back to 1.
    const std::tuple<const char*, const char*, const char*> cadences[] = {
        {"perfect", "minor", "5"},    {"perfect", "major", "1"},    {"half", "minor", "5"},   {"half", "dorian", "5"},
        {"deceptive", "minor", "b6"}, {"deceptive", "major", "6m"}, {"plagal", "minor", "4"}, {"plagal", "lydian", "4"},
        {"other", "minor", "1"},      {"perfect", "Minor", "1"},
    };
    for (const auto& [cadence, mode, expected] : cadences)
        EXPECT_EQ(Gen::cadenceChord(cadence, mode), expected) << cadence << " " << mode;
}

TEST(ChordProgressionGenerator, PhraseEdges) {
    ScriptedRandom none({}, {});
    EXPECT_EQ(Gen::generatePhrase(0, profile("kpop"), "major", "perfect", "verse", none), Cells{"1"});

    // Two slots before a perfect cadence: the first keeps its chord, at one level less.
    ScriptedRandom two({0, 1, 0}, {0.9, 0.9});
    // Draws run idiom first, then one suffix per slot: 0 takes the first idiom, 1 picks 1maj7, and
    // the last 0 picks a suffix for the second chord, which the cadence then overwrites with 1.
    // Fractions of 0.9 are too high to borrow.
    EXPECT_EQ(Gen::generatePhrase(2, profile("kpop"), "major", "perfect", "chorus", two), (Cells{"1maj7", "1"}));
    EXPECT_EQ(two.bounds, (std::vector<uint64_t>{76, 2, 3}));  // kpop chorus level 2 lowered to 1
    ScriptedRandom twoMinor({0, 0, 0}, {0.9, 0.9});
    EXPECT_EQ(Gen::generatePhrase(2, profile("kpop"), "minor", "perfect", "chorus", twoMinor), (Cells{"1", "5"}));

    // One slot: no cadence replacement.
    ScriptedRandom one({0, 0}, {0.9});
    EXPECT_EQ(Gen::generatePhrase(1, profile("poprock"), "major", "perfect", "verse", one), Cells{"1"});

    // A role the style does not know runs at level 1; a deceptive phrase keeps its second-to-last.
    ScriptedRandom unknown({0, 0, 0, 1, 1}, {0.9, 0.9, 0.9, 0.9});
    EXPECT_EQ(Gen::generatePhrase(4, profile("poprock"), "major", "deceptive", "solo", unknown),
              (Cells{"1", "5", "6m7", "6m"}));
    // 56 is the sum of the poprock idiom weights, followed by one suffix choice per slot. The last
    // choice, with bound 4, is made although 6m replaces its result. A half cadence would add one
    // more draw, for the chord before it.
    EXPECT_EQ(unknown.bounds, (std::vector<uint64_t>{56, 4, 3, 2, 4}));
}

TEST(ChordProgressionGenerator, ScriptedPopRockVerse) {
    // 8 bars at 120 BPM in 4/4: one chord per bar, phrases of 4 and 4, both ending on a half cadence.
    ScriptedRandom random({0, 2, 1, 7, 0, 1, 1, 55, 3, 0, 0, 0, 2}, {0.5, 0.05, 0.05, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5});
    // Each slot fills four cells, so 5 for 12 cells is three slots in a row. Nine fractions serve
    // eight slots: the second slot passes two of 0.05 before its weight draw of 7 gives b3.
    const Cells cells = Gen::generateProgression(8, 4, 4, 120, "C", "major", "poprock", "verse", std::nullopt, random);
    EXPECT_EQ(cells, repeated({{"1maj7", 4}, {"b3", 4}, {"4", 4}, {"5", 4}, {"1sus2", 4}, {"5", 12}}));
    // Two phrases, each opening with 56 for the idiom. In the first, 4 and 3 are suffix options,
    // 15 is the sum of the borrow weights, 1 and 2 are the options of the last two slots at a
    // lowered level, and the closing 3 chooses the chord before the half cadence. The second
    // phrase borrows nothing and so has no 15.
    EXPECT_EQ(random.bounds, (std::vector<uint64_t>{56, 4, 3, 15, 1, 2, 3, 56, 4, 3, 1, 2, 3}));
    EXPECT_TRUE(random.finished());
}

TEST(ChordProgressionGenerator, SlotCountsAndSpreading) {
    struct Case {
        const char* name;
        int64_t bars, beatsPerBar, beatUnit;
        double tempo;
        const char *style, *role;
        // Without a value the section gets bars times beatsPerBar cells, such as 8 x 4 = 32.
        std::optional<int64_t> cells;
        Cells expected;
    };
    // Cells per slot are rounded, and the result is cut at the requested count: 7 cells over 2
    // slots give 3.5, rounded to 4, then the 3 left; 3 cells over 4 slots give one each and drop
    // the fourth slot. One bar still holds two slots, although a verse at 120 BPM has one chord
    // per bar.
    const Case cases[] = {
        // 90 BPM: chords of half a bar, density 0.5: one chord per bar.
        {"intro at 90", 8, 4, 4, 90, "poprock", "intro", std::nullopt,
         repeated({{"1", 4}, {"5", 4}, {"2m", 4}, {"5", 4}, {"1", 4}, {"5", 4}, {"2m", 4}, {"5", 4}})},
        // 170 BPM: chords of two bars, density 1.4 rounds to one chord per two bars.
        {"prechorus at 170", 8, 4, 4, 170, "kpop", "prechorus", std::nullopt,
         repeated({{"1", 8}, {"5", 8}, {"1", 8}, {"5", 8}})},
        // 2.5 slots round to 3, and 20 / 3 cells to 7 per slot.
        {"outro of 5 bars", 5, 4, 4, 120, "poprock", "outro", std::nullopt, repeated({{"1", 7}, {"5", 7}, {"1", 6}})},
        // 10 cells over 4 slots: 2.5 rounds to 3 per slot, the last slot takes the one left.
        {"ten cells", 8, 4, 4, 170, "kpop", "prechorus", 10, repeated({{"1", 3}, {"5", 3}, {"1", 3}, {"5", 1}})},
        {"three cells", 8, 4, 4, 170, "kpop", "prechorus", 3, (Cells{"1", "5", "1"})},
        {"one bar", 1, 4, 4, 120, "poprock", "verse", std::nullopt, repeated({{"1", 2}, {"5", 2}})},
        {"no cells", 8, 4, 4, 120, "poprock", "verse", 0, {}},
        {"negative cells", 8, 4, 4, 120, "poprock", "verse", -4, {}},
        {"more cells than slots fill", 1, 4, 4, 120, "poprock", "verse", 7, repeated({{"1", 4}, {"5", 3}})},
        {"unknown style and role", 4, 4, 4, 120, "polka", "solo", std::nullopt,
         repeated({{"1", 4}, {"5", 4}, {"1", 4}, {"5", 4}})},
    };
    for (const Case& c : cases) {
        LowestRandom random;
        EXPECT_EQ(Gen::generateProgression(c.bars, c.beatsPerBar, c.beatUnit, c.tempo, "C", "major", c.style, c.role,
                                           c.cells, random),
                  c.expected)
            << c.name;
    }
}

TEST(ChordProgressionGenerator, MixedSignatures) {
    LowestRandom random;
    const std::vector<TimeSignatureSlot> fourThenThree = {{0, 4, 4}, {7680, 3, 4}};
    // The last two numbers are the start bar and the end bar; a start at or past the end gives no
    // cells. With 1920 ticks to a 4/4 bar, the 3/4 signature at 7680 begins at bar 4.
    EXPECT_TRUE(
        Gen::generateProgressionMixed(fourThenThree, 8, 120, "C", "major", "poprock", "verse", 4, 4.0, random).empty());
    EXPECT_TRUE(
        Gen::generateProgressionMixed(fourThenThree, 8, 120, "C", "major", "poprock", "verse", 5, 4.0, random).empty());
    // Bars 2 to 6 cover two 4/4 bars and two 3/4 bars: 8 + 6 = 14 cells. The end bar sets the
    // length here, not the bar count of 8.
    EXPECT_EQ(
        Gen::generateProgressionMixed(fourThenThree, 8, 120, "C", "major", "poprock", "verse", 2, 6.0, random).size(),
        14u);

    // A change before the start still in force opens the first segment at the start; one that has
    // ended before it gives nothing. Segments before the last are verses.
    const std::vector<TimeSignatureSlot> three = {{0, 4, 4}, {1920, 3, 4}, {4800, 4, 4}};
    // The 3/4 signature holds for bars 1 and 2, so a start at bar 2 leaves one bar of 3 cells,
    // split 2 and 1 over two slots. Bars 3 and 4 are 4/4 and add 8 cells, with the progression
    // starting again on 1.
    EXPECT_EQ(Gen::generateProgressionMixed(three, 8, 120, "C", "major", "poprock", "bridge", 2, 5.0, random),
              repeated({{"1", 2}, {"5", 1}, {"1", 4}, {"5", 4}}));

    // One signature, or none: the stretch is one section; a negative start counts as 0.
    EXPECT_EQ(
        Gen::generateProgressionMixed({{0, 6, 8}}, 2, 150, "C", "major", "poprock", "bridge", -3, std::nullopt, random),
        repeated({{"1", 6}, {"5", 6}}));
    // Without a signature the metre is 4/4, and without an end bar the bar count sets the length.
    EXPECT_EQ(Gen::generateProgressionMixed({}, 1, 120, "C", "major", "poprock", "verse", 0, std::nullopt, random),
              repeated({{"1", 2}, {"5", 2}}));
}

TEST(ChordProgressionGenerator, BeatCells) {
    // A beat is 1920 ticks divided by the beat unit: 480 in 4/4 and 240 in 6/8, so 1440 ticks hold
    // six eighths.
    const TimeSignatureSlot fourFour(0, 4, 4), sixEight(0, 6, 8), oneOverZero(0, 1, 0), none(0, 0, 4);
    EXPECT_EQ(Gen::beatCellCount(0, 1920, fourFour), 4);
    EXPECT_EQ(Gen::beatCellCount(0, 1440, sixEight), 6);
    // 10 / 480 would round to 0, but a short stretch still gets one cell.
    EXPECT_EQ(Gen::beatCellCount(0, 10, fourFour), 1);
    EXPECT_EQ(Gen::beatCellCount(0, 720, fourFour), 2);  // 1.5 beats round away from zero
    // A length this close to zero counts as empty, so the minimum of one cell does not apply.
    EXPECT_EQ(Gen::beatCellCount(0, 1e-10, fourFour), 0);
    EXPECT_EQ(Gen::beatCellCount(10, 0, fourFour), 0);
    EXPECT_EQ(Gen::beatCellCount(0, 960, oneOverZero), 2);  // the beat is 480 ticks
    EXPECT_EQ(Gen::beatCellCount(0, 960, none), 0);
}

TEST(ChordProgressionGenerator, RealRandomProperties) {
    for (const auto& [style, p] : Gen::styleProfiles())
        for (const char* role : allRoles)
            for (const auto& mode : ChordTheory::modes())
                for (double tempo : {70.0, 125.0, 175.0}) {
                    EXPECT_EQ(Gen::generateProgression(8, 4, 4, tempo, "C", mode.id, style, role).size(), 32u);
                    // 8 bars hold 4 to 24 slots and the last phrase always fits; 240 cells spread
                    // evenly over any of those counts, so the last cell is the section's cadence.
                    const Cells cells = Gen::generateProgression(8, 4, 4, tempo, "C", mode.id, style, role, 240);
                    ASSERT_EQ(cells.size(), 240u) << style << " " << role;
                    EXPECT_EQ(cells.back(), Gen::cadenceChord(p.cadence.at(role), mode.id)) << style << " " << role;
                    for (const std::string& degree : cells) {
                        const Chord chord = ChordTheory::chordFromDegree(degree, "C", mode.id);
                        EXPECT_NE(chord.root, "?") << degree;
                        EXPECT_NE(chord.root, "-") << degree;
                    }
                    // Bars 1 to 5 cross both changes: one 4/4 bar, the two 3/4 bars between ticks
                    // 3840 and 6720, and one 6/8 bar, hence 4 + 6 + 6 cells.
                    const Cells mixed = Gen::generateProgressionMixed({{0, 4, 4}, {3840, 3, 4}, {6720, 6, 8}}, 6, tempo,
                                                                      "C", mode.id, style, role, 1, 5.0);
                    EXPECT_EQ(mixed.size(), 4u + 6u + 6u) << style << " " << role;
                }
}

}  // namespace
}  // namespace qarn
