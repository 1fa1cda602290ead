#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "theory/ChordRecommender.h"
#include "theory/ChordTheory.h"

namespace qarn {
namespace {

using ChordRecommender::Recommendation;

struct Rec {
    std::string name;  // root and type
    int64_t score;
    std::string tag, group;
    bool operator==(const Rec&) const = default;
};

void PrintTo(const Rec& r, std::ostream* os) { *os << r.name << " " << r.score << " " << r.tag << " " << r.group; }

std::vector<Rec> recs(const std::vector<Recommendation>& list) {
    std::vector<Rec> out;
    for (const auto& r : list) out.push_back({r.root + r.type, r.score, r.tag, r.funcGroup});
    return out;
}

std::vector<std::string> names(const std::vector<Recommendation>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.root + r.type);
    return out;
}

std::vector<Recommendation> chromatic(const std::string& key, const std::string& mode, double x, double y,
                                      std::optional<std::string> next = std::nullopt) {
    std::vector<Recommendation> out;
    ChordRecommender::addChromaticCandidates(
        out, ChordRecommender::cfgFromXY(x, y, false), x, y, ChordRecommender::diatonicChords(key, mode),
        ChordTheory::keyRoot(key), mode == "minor", std::nullopt, next, ChordTheory::chordRoots(key), key, mode, "mid");
    return out;
}

const char* const diatonicTag = "调内";
const char* const borrowedTag = "借用";
const char* const secondaryTag = "副属";

TEST(ChordRecommender, EmptyTrackAtPadOrigin) {
    // Seven triads and one extension each; the best eight remain, equal scores in creation order.
    const auto list = ChordRecommender::recommend(0, "C", "major", 4, {}, {}, 0, 0, false);
    const std::vector<Rec> expected = {
        {"Bdim", 111, diatonicTag, "D"}, {"C", 104, diatonicTag, "T"},    {"Em", 104, diatonicTag, "T"},
        {"Am", 104, diatonicTag, "T"},   {"G", 93, diatonicTag, "D"},     {"Dm", 90, diatonicTag, "S"},
        {"F", 90, diatonicTag, "S"},     {"Bdim7", 86, diatonicTag, "D"},
    };
    EXPECT_EQ(recs(list), expected);
    std::set<UUID> ids;
    for (const auto& r : list) ids.insert(r.id);
    EXPECT_EQ(ids.size(), list.size());
}

TEST(ChordRecommender, MissingFunctionReplacesTheLastKept) {
    // At x 0.06 the borrowed triads score far below the diatonic ones; the best of them takes the
    // eighth place so that "X" is offered.
    const auto list = ChordRecommender::recommend(0, "C", "major", 4, {}, {}, 0.06, 0, false);
    EXPECT_EQ(names(list), (std::vector<std::string>{"Bdim", "C", "Em", "Am", "G", "Dm", "F", "G#"}));
    EXPECT_EQ(list.back().tag, borrowedTag);
    EXPECT_EQ(list.back().funcGroup, "X");
    EXPECT_EQ(list.back().score, 39);
}

TEST(ChordRecommender, CoverageRunsInGroupOrder) {
    // G before and C after: the ten best are all tonic chords. The best "S" takes the last place,
    // then the best "D" takes the last place again, which the "S" newcomer now holds.
    const std::vector<ChordSlot> chords = {{UUID::random(), 0, 1920, {"G", "maj"}},
                                           {UUID::random(), 3840, 1920, {"C", "maj"}}};
    const auto list = ChordRecommender::recommend(1, "C", "major", 4, chords, {}, 0, 0.5, false);
    EXPECT_EQ(names(list), (std::vector<std::string>{"Am", "C", "Am7", "Am6", "A7", "A9", "Cmaj7", "C6", "C7", "G"}));
    EXPECT_EQ(list.back().score, 117);
    EXPECT_EQ(list.back().funcGroup, "D");
}

TEST(ChordRecommender, BorrowedColourChords) {
    EXPECT_EQ(names(chromatic("C", "major", 0.06, 0.9)),
              (std::vector<std::string>{"G#", "G#maj7", "G#7", "G#9", "A#", "A#maj7", "A#7", "A#9", "D#", "D#maj7",
                                        "D#7", "D#9"}));
    for (const auto& r : chromatic("C", "major", 0.06, 0.9)) {
        EXPECT_EQ(r.tag, borrowedTag);
        EXPECT_EQ(r.funcGroup, "X");
    }
    EXPECT_TRUE(chromatic("Eb", "major", 0.06, 0.9).empty());  // Ab, Bb and Eb are in the key
    EXPECT_TRUE(chromatic("A", "minor", 0.06, 0.9).empty());
    EXPECT_EQ(names(chromatic("C", "minor", 0.06, 0.6)),
              (std::vector<std::string>{"E", "Emaj7", "E7", "A", "Amaj7", "A7"}));
    EXPECT_EQ(names(chromatic("C", "major", 0.06, 0.3)), (std::vector<std::string>{"G#", "A#", "D#"}));
    EXPECT_TRUE(chromatic("C", "major", 0.05, 0.9).empty());
    // The minor subdominant and the flat supertonic, with their variants.
    EXPECT_EQ(names(chromatic("C", "lydian", 0.25, 0.6)),
              (std::vector<std::string>{"G#", "G#maj7", "G#7", "A#", "A#maj7", "A#7", "D#", "D#maj7", "D#7", "Fm",
                                        "Fm7", "Fm6", "C#", "C#maj7", "C#7"}));
    EXPECT_EQ(names(chromatic("C", "lydian", 0.25, 0.8)).at(15), "F9");  // the "9" variant, not "m9"
}

TEST(ChordRecommender, SecondaryDominants) {
    // C major: every root a fourth above a target is in the key or used; one dim7, on F# (for G).
    EXPECT_EQ(names(chromatic("C", "major", 0.35, 0.2)), (std::vector<std::string>{"G#", "A#", "D#", "C#", "F#dim7"}));
    // A minor: targets in ascending pitch class; the dominant is a fourth above the target.
    const auto list = chromatic("A", "minor", 0.35, 0.8);
    EXPECT_EQ(names(list), (std::vector<std::string>{"C#dim7", "D#dim7", "A#7", "A#7b9", "A#7#11", "F#dim7"}));
    for (const auto& r : list) {
        EXPECT_EQ(r.tag, secondaryTag);
        EXPECT_EQ(r.funcGroup, "D");
    }
    EXPECT_EQ(names(chromatic("A", "minor", 0.35, 0.6)),
              (std::vector<std::string>{"C#dim7", "D#dim7", "A#7", "A#7b9", "F#dim7"}));
    // The next chord's root is a target too, visited in its place among the others.
    EXPECT_EQ(names(chromatic("A", "minor", 0.35, 0.2, "D#")),
              (std::vector<std::string>{"C#dim7", "G#7", "D#dim7", "A#7", "F#dim7"}));
    EXPECT_EQ(names(chromatic("A", "minor", 0.3, 0.2)), std::vector<std::string>{});
}

TEST(ChordRecommender, BeatTableFromTheChordTrack) {
    // C (with an empty type) for bar 0 and G for bar 1; bar 2.5 lies past the end: beat 10 of 11.
    const std::vector<ChordSlot> chords = {{UUID::random(), 0, 1920, {"C", ""}},
                                           {UUID::random(), 1920, 1920, {"G", "maj"}}};
    const std::vector<std::string> table = {"1", "1", "1", "1", "5", "5", "5", "5", "-", "-", "-"};
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {0.5, 0.5}, {0.9, 0.9}})
        EXPECT_EQ(recs(ChordRecommender::recommend(2.5, "C", "major", 4, chords, {}, x, y, false)),
                  recs(ChordRecommender::generateRecommendations(10, table, 4, "C", "major", x, y, false)));

    // Inside the track the neighbours are the chords around the beat: a D7 slot reads as "27".
    const std::vector<ChordSlot> three = {{UUID::random(), 0, 1920, {"C", "maj"}},
                                          {UUID::random(), 1920, 1920, {"D", "7"}},
                                          {UUID::random(), 3840, 1920, {"G", "maj"}}};
    const std::vector<std::string> threeTable = {"1", "1", "1", "1", "27", "27", "27", "27", "5", "5", "5", "5"};
    EXPECT_EQ(recs(ChordRecommender::recommend(1.25, "C", "major", 4, three, {}, 0.5, 0.5, true)),
              recs(ChordRecommender::generateRecommendations(5, threeTable, 4, "C", "major", 0.5, 0.5, true)));

    // 3/4 time: bars of three beats through the signature map.
    const std::vector<TimeSignatureSlot> waltz = {{0, 3, 4}};
    const std::vector<ChordSlot> waltzChords = {{UUID::random(), 0, 1440, {"A", "min"}},
                                                {UUID::random(), 1440, 1440, {"E", "maj"}}};
    const std::vector<std::string> waltzTable = {"1", "1", "1", "5M", "5M", "5M"};
    EXPECT_EQ(recs(ChordRecommender::recommend(0.34, "A", "minor", 3, waltzChords, waltz, 0.2, 0.2, false)),
              recs(ChordRecommender::generateRecommendations(1, waltzTable, 3, "A", "minor", 0.2, 0.2, false)));
}

TEST(ChordRecommender, OddSlotsAndBars) {
    // The last slot in the list ends at bar 1; an earlier slot at bar 10 lies past the table and is
    // skipped rather than filled backwards.
    const std::vector<ChordSlot> chords = {{UUID::random(), 19200, 1920, {"F", "maj"}},
                                           {UUID::random(), 0, 1920, {"G", "maj"}}};
    EXPECT_EQ(recs(ChordRecommender::recommend(0, "C", "major", 4, chords, {}, 0, 0, false)),
              recs(ChordRecommender::generateRecommendations(0, {"5", "5", "5", "5"}, 4, "C", "major", 0, 0, false)));
    EXPECT_TRUE(ChordRecommender::recommend(-0.5, "C", "major", 4, {}, {}, 0, 0, false).empty());
    EXPECT_TRUE(ChordRecommender::recommend(-3, "C", "major", 4, chords, {}, 0, 0, false).empty());
    EXPECT_TRUE(ChordRecommender::recommend(std::nan(""), "C", "major", 4, {}, {}, 0, 0, false).empty());
    // Zero beats per bar counts as one.
    EXPECT_EQ(ChordRecommender::recommend(0, "C", "major", 0, {}, {}, 0, 0, false).size(), 8u);
    // A beat index outside the table gives nothing.
    EXPECT_TRUE(ChordRecommender::generateRecommendations(4, {"-", "-"}, 4, "C", "major", 0, 0, false).empty());
    EXPECT_TRUE(ChordRecommender::generateRecommendations(-1, {"-", "-"}, 4, "C", "major", 0, 0, false).empty());
}

TEST(ChordRecommender, NeighboursAndNames) {
    const std::vector<std::string> table = {"-", "1", "", "-", "5", "-"};
    EXPECT_EQ(ChordRecommender::findChordBefore(table, 4), "1");
    EXPECT_EQ(ChordRecommender::findChordBefore(table, 1), std::nullopt);
    EXPECT_EQ(ChordRecommender::findChordBefore(table, 0), std::nullopt);
    EXPECT_EQ(ChordRecommender::findChordAfter(table, 1), "5");
    EXPECT_EQ(ChordRecommender::findChordAfter(table, 4), std::nullopt);
    EXPECT_EQ(ChordRecommender::findChordAfter(table, 5), std::nullopt);

    using Parts = ChordRecommender::NameParts;
    const std::pair<std::string, std::optional<Parts>> cases[] = {
        {"F#m7/A", Parts{"F#", "m7"}}, {"/C", Parts{"C", ""}},
        {"?", std::nullopt},           {"", std::nullopt},
        {"-", std::nullopt},           {"Bbmaj7", Parts{"Bb", "maj7"}},
        {"hello", std::nullopt},       {"Xm/G", std::nullopt},
        {"A/", Parts{"A", ""}},        {"C/E/G", Parts{"C", "/E"}},
        {"xyzDb9", Parts{"Db", "9"}},  {"Hm", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(ChordRecommender::parseName(name), expected) << name;
}

TEST(ChordRecommender, EveryRecommendationSoundsInEveryKeyAndMode) {
    const std::pair<double, double> points[] = {{0, 0}, {0.5, 0.5}, {1, 1}, {0.06, 0.9}, {0.9, 0.1}, {0.35, 0.8}};
    for (const auto& [key, pitchClass] : ChordTheory::keyRoots())
        for (const auto& mode : ChordTheory::modes())
            for (const auto& [x, y] : points) {
                const std::vector<ChordSlot> chords = {{UUID::random(), 0, 1920, {"C", "maj"}},
                                                       {UUID::random(), 3840, 1920, {"A", "min"}}};
                const auto list = ChordRecommender::recommend(1, key, mode.id, 4, chords, {}, x, y, false);
                const auto cfg = ChordRecommender::cfgFromXY(x, y, false);
                EXPECT_EQ(int64_t(list.size()), cfg.maxRecs) << key << " " << mode.id;
                for (size_t i = 0; i < list.size(); ++i) {
                    const auto& r = list[i];
                    if (i > 0) {
                        EXPECT_GE(list[i - 1].score, r.score);
                    }
                    const auto parts = ChordRecommender::parseName(r.root + r.type);
                    ASSERT_TRUE(parts.has_value()) << r.root << r.type;
                    EXPECT_EQ(parts->root, r.root);
                    EXPECT_FALSE(Chord::midiNotes(r.root,
                                                  r.type.empty()  ? "maj"
                                                  : r.type == "m" ? "min"
                                                                  : r.type,
                                                  std::nullopt)
                                     .empty())
                        << r.root << r.type << " in " << key << " " << mode.id;
                    // Spelled in the key: the name is the key's own for that pitch class.
                    const auto& roots = ChordTheory::chordRoots(key);
                    EXPECT_EQ(roots[size_t(ChordTheory::pitchClassOf(r.root))], r.root);
                    // As a degree of the key, it converts back to a chord that sounds.
                    const std::string degree = ChordTheory::chordToDegree(r.root,
                                                                          r.type.empty()  ? "maj"
                                                                          : r.type == "m" ? "min"
                                                                                          : r.type,
                                                                          key, mode.id);
                    const Chord chord = ChordTheory::chordFromDegree(degree, key, mode.id);
                    EXPECT_FALSE(Chord::midiNotes(chord.root, chord.type, chord.bass).empty()) << degree;
                }
            }
}

}  // namespace
}  // namespace qarn
