/*
 * Pins the arithmetic behind the score of a single candidate chord. A key and mode are first
 * turned into a list of diatonic chords; functionOf and score then look roots up in that list, so
 * the lists are built before anything is scored. The expected scores are mostly written as sums of
 * their terms, so a changed bonus can be matched to one summand. The tests share no mutable state
 * and do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "theory/ChordRecommender.h"
#include "theory/ChordTheory.h"

namespace qarn {
namespace {

using ChordRecommender::Cfg;
using ChordRecommender::DiatonicChord;
using Root = std::optional<std::string>;

// Only the function weight, so each term can be seen on its own.
Cfg plain(double weight = 1.0) {
    Cfg cfg;
    cfg.funcWeight = weight;
    return cfg;
}

TEST(ChordScoring, DiatonicChordsOfAKey) {
    // Each entry is a zero-based degree, a pitch class and a triad type. Pitch classes wrap at 12:
    // Eb is 3, so the seventh degree of minor is 3 + 10 = 13, stored as 1.
    const std::vector<DiatonicChord> expected = {{0, 3, "min"},  {1, 5, "dim"},  {2, 6, "maj"}, {3, 8, "min"},
                                                 {4, 10, "min"}, {5, 11, "maj"}, {6, 1, "maj"}};
    EXPECT_EQ(ChordRecommender::diatonicChords("Eb", "minor"), expected);
    // Neither "Gb" nor the capitalised "Major" is a known name, so the key falls back to C and the
    // mode to major instead of failing.
    EXPECT_EQ(ChordRecommender::diatonicChords("Gb", "Major"), ChordRecommender::diatonicChords("C", "major"));
    // Functions are found by pitch class, not by degree: 1 is the seventh entry and gives D, 8 is
    // the fourth and gives S, and 4 is in no entry and gives X.
    EXPECT_EQ(ChordRecommender::functionOf(1, expected), "D");
    EXPECT_EQ(ChordRecommender::functionOf(8, expected), "S");
    EXPECT_EQ(ChordRecommender::functionOf(4, expected), "X");
}

TEST(ChordScoring, PositionContexts) {
    struct Case {
        int64_t beat, perBar, total;
        const char* expected;
    };
    // Bar positions win over phrase positions: beat 0 is barStart and beat 15 of 16 is barEnd.
    // With one beat per bar a beat is both first and last, and barStart wins; zero beats per bar
    // also gives barStart. Beat -1 is not wrapped to the last beat of a bar, so it gives
    // phraseStart. With a total of 0, beat 1 is still phraseStart while beat 5 is phraseEnd.
    const Case cases[] = {
        {0, 4, 16, "barStart"},     {3, 4, 16, "barEnd"},    {1, 4, 16, "phraseStart"}, {5, 4, 16, "mid"},
        {6, 4, 16, "mid"},          {9, 4, 16, "phraseEnd"}, {8, 4, 16, "barStart"},    {15, 4, 16, "barEnd"},
        {14, 4, 16, "phraseEnd"},   {4, 3, 6, "phraseEnd"},  {7, 1, 10, "barStart"},    {3, 0, 4, "barStart"},
        {-1, 4, 16, "phraseStart"}, {5, 4, 0, "phraseEnd"},  {1, 4, 0, "phraseStart"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChordRecommender::positionContext(c.beat, c.perBar, c.total), c.expected)
            << c.beat << " of " << c.total << " at " << c.perBar;
}

TEST(ChordScoring, Scores) {
    const auto cMajor = ChordRecommender::diatonicChords("C", "major");
    const auto aMinor = ChordRecommender::diatonicChords("A", "minor");
    // This corner of the pad weights functions by 1.5, so the tonic's 54 becomes 81 and the
    // dominant's 52 becomes 78. It also adds 15 to the triads below.
    const Cfg pad00 = ChordRecommender::cfgFromXY(0, 0, false);
    struct Case {
        const char* name;
        const char* root;
        const char* type;
        // Zero-based degree. An empty value makes the chord chromatic whatever its root is: C in C
        // major then starts from 30 instead of the tonic's 54.
        std::optional<int> deg;
        Cfg cfg;
        std::vector<DiatonicChord> diatonic;
        // An empty neighbour adds no interval or function-change terms. An empty next also counts
        // as the end, where a diminished chord earns 12 times the function weight.
        Root prev, next;
        // Pitch class of the key's root. With 9 for A, G# (8) lies one semitone below it, which
        // earns the diminished triad its extra 8 in minor.
        int k;
        bool minor;
        const char* pos;
        // Counts for chromatic chords: 0.5 adds 20 and 0.0125 adds 1. That fits 40 times padX with
        // the half rounded up, unlike the weighted terms, which are cut.
        double padX;
        int64_t expected;
    };
    // At weight 1 the sums start from 54 for T, 52 for D, 50 for S and 30 for a chord without a
    // function. Interval terms count semitones upward from the earlier chord, so D to E is 2 and F
    // to E is 11.
    const Case cases[] = {
        {"tonic at bar start", "C", "", 0, pad00, cMajor, {}, {}, 0, false, "barStart", 0, 81 + 15 + 8},
        // 78 + 15 + 35 (up a fifth) + 25 (up a fourth) + 27 (D to T) + 20 (T-D-T cadence) + 10 (bar end).
        {"dominant in a cadence", "G", "", 4, pad00, cMajor, "C", "C", 0, false, "barEnd", 0, 210},
        // Chromatic at x 0.5: 30 + 20, and the chroma bonus though C is in the key.
        {"chromatic",
         "C",
         "",
         std::nullopt,
         [] {
             Cfg c = plain();
             c.chromaBonus = -9;
             return c;
         }(),
         cMajor,
         {},
         {},
         0,
         false,
         "mid",
         0.5,
         41},
        {"chromatic rounds the pad", "C", "", std::nullopt, plain(), cMajor, {}, {}, 0, false, "mid", 0.0125, 31},
        // Up a step within the key (+8) and down a step (+5), with S to T (+12).
        {"step up", "E", "m", 2, plain(), cMajor, "D", {}, 0, false, "mid", 0, 54 + 22 + 12 + 8},
        {"step down", "E", "m", 2, plain(), cMajor, "F", {}, 0, false, "mid", 0, 54 + 14 + 12 + 5},
        // Interval 6 has no bonus.
        {"tritone", "C", "", 0, plain(), cMajor, "F#", {}, 0, false, "mid", 0, 54},
        // Each weighted term is cut on its own: 65 + 18 (18.75) + 22 (22.5), not 106.25 cut once.
        {"separate truncation", "G", "", 4, plain(1.25), cMajor, "F", "C", 0, false, "mid", 0,
         65 + 22 + 18 + 8 + 25 + 22 + 15},
        {"D to S", "F", "", 3, plain(), cMajor, "G", {}, 0, false, "mid", 0, 50 + 22 + 5 - 8},
        {"S to D before T", "G", "", 4, plain(), cMajor, "D", "A", 0, false, "mid", 0, 52 + 30 + 15 + 18 + 18 + 15},
        {"sus without its bonus",
         "C",
         "sus4",
         0,
         [] {
             // susBonus stays at its default, so 54 + 5 shows that a sus chord takes the extension
             // bonus by itself.
             Cfg c = plain();
             c.extBonus = 5;
             return c;
         }(),
         cMajor,
         {},
         {},
         0,
         false,
         "mid",
         0,
         54 + 5},
        {"sus with its bonus",
         "C",
         "sus2",
         0,
         [] {
             Cfg c = plain();
             c.extBonus = 5;
             c.susBonus = 4;
             return c;
         }(),
         cMajor,
         {},
         {},
         0,
         false,
         "mid",
         0,
         54 + 5 + 4},
        {"aug is extended",
         "C",
         "aug",
         0,
         [] {
             // The two bonuses have different signs, so the result tells which one was used: 47
             // means extended, while 63 would mean triad.
             Cfg c = plain();
             c.extBonus = -7;
             c.triadBonus = 9;
             return c;
         }(),
         cMajor,
         {},
         {},
         0,
         false,
         "mid",
         0,
         54 - 7},
        {"dim welcome at the end", "B", "dim", 6, pad00, cMajor, {}, {}, 0, false, "mid", 0, 78 + 15 + 18},
        {"dim at the end", "B", "dim", 6, plain(), cMajor, {}, {}, 0, false, "mid", 0, 52 + 12},
        {"dim before a chord", "B", "dim", 6, pad00, cMajor, {}, "C", 0, false, "mid", 0, 78 + 15 + 10 + 27},
        {"seventh at the phrase end", "G", "7", 4, plain(), cMajor, {}, {}, 0, false, "phraseEnd", 0, 52 + 10 + 5 + 8},
        {"tonic at phrase start", "A", "m", 5, plain(), cMajor, {}, {}, 0, false, "phraseStart", 0, 54 + 6},
        // Minor: B before the tonic A; the leading-tone diminished; the major dominant.
        {"B before the minor tonic", "A", "m", 0, plain(), aMinor, "B", {}, 9, true, "mid", 0, 54 + 22 + 12 + 5 + 25},
        {"leading-tone dim in minor",
         "G#",
         "dim",
         std::nullopt,
         plain(),
         aMinor,
         {},
         {},
         9,
         true,
         "mid",
         0,
         30 + 12 + 8},
        {"leading-tone dim7 in minor", "G#", "dim7", std::nullopt, plain(), aMinor, {}, {}, 9, true, "mid", 0, 30 + 12},
        {"major dominant in minor", "E", "", 4, plain(), aMinor, {}, {}, 9, true, "mid", 0, 52 + 5},
        {"dominant seventh in minor", "E", "7", 4, plain(), aMinor, {}, {}, 9, true, "mid", 0, 52 + 8 + 5},
        {"minor dominant in minor", "E", "m", 4, plain(), aMinor, {}, {}, 9, true, "mid", 0, 52},
        {"no diatonic chords", "C", "", 0, plain(), {}, "G", {}, 0, false, "barStart", 0, 30 + 30},
        {"unknown names count as C", "H", "", 0, plain(), cMajor, "Q", {}, 0, false, "mid", 0, 54 + 8 + 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChordRecommender::score(c.root, c.type, c.deg, c.cfg, c.diatonic, c.prev, c.next, c.k, c.minor, c.pos,
                                          c.padX),
                  c.expected)
            << c.name;
}

TEST(ChordScoring, TheMinorLeadingToneRuleReadsPitchClassEleven) {
    // +25 when B (not the key's leading tone) comes before the tonic of a "minor" key.
    const auto score = [](const char* key, const char* prev, const char* root, bool minor) {
        return ChordRecommender::score(root, "m", 0, ChordRecommender::cfgFromXY(0, 0, false),
                                       ChordRecommender::diatonicChords(key, "minor"), std::string(prev), std::nullopt,
                                       ChordTheory::keyRoot(key), minor, "mid", 0);
    };
    // The two calls differ only in the minor flag, so every other term cancels and the difference
    // is the rule's own bonus.
    EXPECT_EQ(score("A", "B", "A", true) - score("A", "B", "A", false), 25);
    EXPECT_EQ(score("C", "B", "C", true) - score("C", "B", "C", false), 25);
    EXPECT_EQ(score("D", "B", "D", true) - score("D", "B", "D", false), 25);
    EXPECT_EQ(score("D", "C#", "D", true) - score("D", "C#", "D", false), 0);
}

}  // namespace
}  // namespace qarn
