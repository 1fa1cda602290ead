/*
 * Checks the translation between degree text such as "b7" or "5/B" and concrete chords, in both
 * directions, along with the note spelling and the lookup tables it rests on. Reading a degree
 * adds the key's pitch class, the mode's step and the accidental, wraps at 12, and then spells the
 * result with the key's sharps or flats. Writing a degree goes through one major-scale table, so
 * the two directions are not inverses in every mode. Unknown names fall back to C and major, while
 * unreadable degrees give a "?" chord. A final sweep runs through all keys, modes and plain
 * accidentals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "theory/ChordTheory.h"

namespace qarn {
namespace {

// The expected chord is root, type and an optional bass. Text after the digit replaces the quality
// the mode gives that degree: "2" in C is minor, but "2M" is major.
struct DegreeCase {
    std::string degree, key, mode;
    Chord expected;
};

TEST(ChordTheory, ChordFromDegree) {
    // Worked example: "b7" in F major is 5 + 11 - 1 = 15, which wraps to 3 and is spelled Eb
    // because F uses flats. The quality stays that of degree 7, dim. The single letters d, M and a
    // are expanded to dim, maj and aug, while longer suffixes such as m7 or add9 are kept as
    // written.
    const DegreeCase cases[] = {
        {"1", "C", "major", {"C", "maj"}},
        {"6", "C", "minor", {"G#", "maj"}},  // C spells sharp
        {"6", "Eb", "minor", {"B", "maj"}},
        {"2", "Bb", "major", {"C", "min"}},
        {"#4", "C", "major", {"F#", "maj"}},  // the accidental keeps the degree's quality
        {"b2", "Eb", "phrygian", {"Eb", "maj"}},
        {"b1", "C", "major", {"B", "maj"}},  // wraps below 0
        {"#7", "C", "major", {"C", "dim"}},
        {"b7", "F", "major", {"Eb", "dim"}},
        {"b3", "F", "major", {"Ab", "min"}},
        {"5/B", "C", "major", {"G", "maj", "B"}},
        {"4/A", "C", "major", {"F", "maj", "A"}},
        {"5/", "C", "major", {"G", "/"}},  // a trailing "/" is no bass separator
        {"/5", "C", "major", {"?", "maj"}},
        {"2/3/E", "C", "major", {"D", "/3", "E"}},  // the last "/" separates
        {"2m7", "C", "major", {"D", "m7"}},
        {"2d", "C", "major", {"D", "dim"}},
        {"2M", "C", "major", {"D", "maj"}},
        {"2a", "C", "major", {"D", "aug"}},
        {"1add9", "C", "major", {"C", "add9"}},
        {"5 ", "C", "major", {"G", " "}},  // a trailing blank becomes the suffix
        {"", "C", "major", {"-", "maj"}},
        {"-", "C", "major", {"-", "maj"}},
        {"=Gsus4", "C", "major", {"Gsus4", "maj"}},
        {"=", "C", "major", {"", "maj"}},
        {"0", "C", "major", {"?", "maj"}},
        {"8", "C", "major", {"?", "maj"}},
        {"x1", "C", "major", {"?", "maj"}},
        {"##1", "C", "major", {"?", "maj"}},
        {" 1", "C", "major", {"?", "maj"}},
        {"#", "C", "major", {"?", "maj"}},
        {"8/B", "C", "major", {"?", "maj"}},       // an invalid degree drops its bass
        {"\u4E94", "C", "major", {"G", "maj"}},    // CJK five
        {"b\uFF17", "C", "major", {"A#", "dim"}},  // full-width seven
        {"5\u0301", "C", "major", {"?", "maj"}},   // a digit with a combining mark is no digit
        {"1", "C", "Major", {"C", "maj"}},         // unknown mode acts as major
        {"3", "C", "Major", {"E", "min"}},
        {"5", "Gb", "major", {"G", "maj"}},  // unknown key acts as C, sharp
        {"3", "F", "dorian", {"Ab", "maj"}},
        {"4", "C", "lydian", {"F#", "dim"}},
        {"7", "G", "mixolydian", {"F", "maj"}},
    };
    for (const DegreeCase& c : cases)
        EXPECT_EQ(ChordTheory::chordFromDegree(c.degree, c.key, c.mode), c.expected)
            << c.degree << " in " << c.key << " " << c.mode;
}

TEST(ChordTheory, ChordToDegreeUsesOneSharpTableInEveryMode) {
    struct Case {
        std::string root, type, key, mode, expected;
    };
    // The root's distance from the key is matched to a major-scale step, or to the step below plus
    // a sharp: Bb in C is 10, so #6. The type is left out when it equals the quality the given
    // mode has on that degree. G minor in C minor is therefore just "5", while F minor in C dorian
    // needs "4m", since dorian has a major chord there.
    const Case cases[] = {
        {"C", "maj", "C", "major", "1"},    {"D", "maj", "C", "major", "2M"},     {"F#", "dim", "C", "major", "#4d"},
        {"G", "7", "C", "major", "57"},     {"A", "min", "C", "major", "6"},      {"A", "maj", "C", "major", "6M"},
        {"Bb", "maj", "C", "major", "#6M"}, {"Eb", "maj", "C", "minor", "#2M"},   {"B", "maj", "C", "minor", "7"},
        {"D", "aug", "C", "major", "2a"},   {"E", "add9", "C", "major", "3add9"}, {"Gb", "maj", "Db", "major", "4"},
        {"X", "maj", "C", "major", "1"},    {"C", "min", "Q", "minor", "1"},      {"G", "min", "C", "minor", "5"},
        {"F", "min", "C", "dorian", "4m"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChordTheory::chordToDegree(c.root, c.type, c.key, c.mode), c.expected)
            << c.root << c.type << " in " << c.key << " " << c.mode;
    // Not the inverse outside the major steps: "7" reads back as A# in C minor.
    EXPECT_EQ(ChordTheory::chordFromDegree("7", "C", "minor").root, "A#");
}

TEST(ChordTheory, ChordNames) {
    struct Case {
        std::string degree, key, mode, expected;
    };
    // The name is the spelled root, the type and, after a slash, the bass. A major type is written
    // as nothing, so "1M" gives "C", and min shortens to "m". Literal text after "=" is passed
    // through, and an invalid degree gives "?" without its bass.
    const Case cases[] = {
        {"2", "C", "major", "Dm"},        {"5/B", "C", "major", "G/B"},      {"4maj7", "C", "major", "Fmaj7"},
        {"1M", "C", "major", "C"},        {"b7", "C", "major", "A#dim"},     {"=Cadd9", "C", "major", "Cadd9"},
        {"8", "C", "major", "?"},         {"", "C", "major", "-"},           {"-", "C", "major", "-"},
        {"6", "Ab", "minor", "E"},        {"2", "A", "minor", "Bdim"},       {"3", "F", "dorian", "Ab"},
        {"1sus4", "D", "major", "Dsus4"}, {"2m7/C", "Bb", "major", "Cm7/C"}, {"8/B", "C", "major", "?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChordTheory::chordName(c.degree, c.key, c.mode), c.expected) << c.degree << " in " << c.key;
}

TEST(ChordTheory, DefaultTypeSpellingAndModes) {
    // Types are returned as written in chord names: "m" for minor, "dim", and an empty string for
    // major. A root outside the scale also gives the empty string, so that result alone does not
    // show that the root is in the key.
    EXPECT_EQ(ChordTheory::defaultTypeForRoot("E", "C", "major"), "m");
    EXPECT_EQ(ChordTheory::defaultTypeForRoot("B", "C", "major"), "dim");
    EXPECT_EQ(ChordTheory::defaultTypeForRoot("C", "C", "major"), "");
    EXPECT_EQ(ChordTheory::defaultTypeForRoot("Eb", "C", "major"), "");  // outside the scale
    EXPECT_EQ(ChordTheory::defaultTypeForRoot("Eb", "C", "minor"), "");  // degree 3 of minor is major

    const std::vector<std::string> flat = {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};
    const std::vector<std::string> sharp = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    for (const char* key : {"F", "Bb", "Eb", "Ab", "Db"}) EXPECT_EQ(ChordTheory::chordRoots(key), flat) << key;
    // Gb is not a known key, so it gets the sharp list like the nonsense name does; Db is the last
    // key on the flat side.
    for (const char* key : {"C", "G", "D", "A", "E", "B", "F#", "Gb", "nonsense"})
        EXPECT_EQ(ChordTheory::chordRoots(key), sharp) << key;
    // Note numbers are reduced modulo 12 before spelling: 13 becomes 1, Db in F, and 70 becomes
    // 10, A# in D.
    EXPECT_EQ(ChordTheory::noteName(13, "F"), "Db");
    EXPECT_EQ(ChordTheory::noteName(70, "D"), "A#");

    EXPECT_EQ(ChordTheory::mode("dorian").id, "dorian");
    EXPECT_EQ(ChordTheory::mode("Major").id, "major");
    EXPECT_EQ(ChordTheory::mode("").id, "major");
    // Stops the test here if the count differs, since the sizes below describe the same fixed
    // tables.
    ASSERT_EQ(ChordTheory::modes().size(), 6u);
    EXPECT_EQ(ChordTheory::keyRoots().size(), 12u);
    // 17 is the number of different spellings in the two lists above: seven naturals, five sharps
    // and five flats.
    EXPECT_EQ(ChordTheory::noteMap().size(), 17u);
    EXPECT_EQ(ChordTheory::chordTypeChips().size(), 14u);
    EXPECT_EQ(ChordTheory::chordTypeChips().front().display, "");
    EXPECT_EQ(ChordTheory::chordTypeChips().back().label, "dim7");
    EXPECT_EQ(ChordTheory::intvBonusPrev().size(), 11u);
    // The tritone is left out of the table, so a lookup for 6 has to allow for a missing key;
    // at(6) would throw.
    EXPECT_EQ(ChordTheory::intvBonusPrev().count(6), 0u);
    EXPECT_EQ(ChordTheory::intvBonusPrev().at(7), 35);
    EXPECT_EQ(ChordTheory::intvBonusNext().at(5), 25);
}

TEST(ChordTheory, EveryDegreeOfEveryKeyAndModeSounds) {
    for (const auto& [key, pitchClass] : ChordTheory::keyRoots())
        for (const auto& mode : ChordTheory::modes())
            for (const char* accidental : {"", "#", "b"})
                for (int n = 1; n <= 7; ++n) {
                    // to_string returns a std::string, which is what makes adding it to the char
                    // pointer a concatenation. With no accidental the result is just the digit.
                    const std::string degree = accidental + std::to_string(n);
                    const Chord chord = ChordTheory::chordFromDegree(degree, key, mode.id);
                    // An empty note list would mean a chord that makes no sound, so this also
                    // catches roots or types that midiNotes cannot resolve.
                    EXPECT_FALSE(Chord::midiNotes(chord.root, chord.type, chord.bass).empty())
                        << degree << " in " << key << " " << mode.id;
                    // The spelled root sits where the mode puts the degree.
                    const int expected = (pitchClass + mode.intervals[size_t(n - 1)] +
                                          (accidental[0] == '#'   ? 1
                                           : accidental[0] == 'b' ? -1
                                                                  : 0) +
                                          12) %
                                         12;
                    // Compares pitch classes rather than names, so the check holds for both sharp
                    // and flat spellings.
                    EXPECT_EQ(ChordTheory::pitchClassOf(chord.root), expected) << degree << " in " << key;
                }
}

}  // namespace
}  // namespace qarn
