#pragma once
// Keys, modes, note spelling and the conversions between degree text ("5", "b7", "2m7", "4/A",
// "=Cadd9", "-") and chord symbols. Pure functions over constant tables; any thread. Bad input
// gives markers (root "?" or the name "?" for an invalid degree, root "-" for no chord), never an
// error.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/document/Chord.h"

namespace qarn::ChordTheory {

struct ModeDef {
    std::string id;
    std::array<int, 7> intervals{};          // semitones of degrees 1 to 7 above the tonic
    std::array<std::string, 7> qualities{};  // triad of degrees 1 to 7: "maj", "min" or "dim"
};

struct ChordTypeChip {
    std::string label;
    std::string display;
};

using NameTable = std::map<std::string, int, std::less<>>;

// Key tonic name to pitch class (12 keys; "Gb" is not one of them).
const NameTable& keyRoots();
// Note name to pitch class (17 names, sharps and flats).
const NameTable& noteMap();
// "major", "minor", "dorian", "phrygian", "lydian", "mixolydian", in that order.
const std::vector<ModeDef>& modes();
const std::vector<ChordTypeChip>& chordTypeChips();
// Bonus by the rising interval between two roots; interval 6 has no entry.
const std::map<int, int>& intvBonusPrev();
const std::map<int, int>& intvBonusNext();

// The pitch class of a key or note name; 0 when the name is not in the table.
int keyRoot(std::string_view key);
int pitchClassOf(std::string_view noteName);

// The first mode with this identifier (case-sensitive), else "major".
const ModeDef& mode(std::string_view modeID);
// The key's spelling: flat names for F, Bb, Eb, Ab and Db, sharp names for every other text.
const std::vector<std::string>& chordRoots(std::string_view key);
// Expects a pitch number of 0 or more; a negative one is taken modulo 12 upwards.
std::string noteName(int64_t pitch, std::string_view key);

// The value 1 to 7 of a degree digit: any single character whose whole-number value is 1 to 7
// ("5", full-width "５", CJK "五"); nothing otherwise.
std::optional<int> degreeNumber(std::string_view character);

Chord chordFromDegree(std::string_view degree, std::string_view key, std::string_view modeID);
// Numbers roots on a fixed sharp table whatever the mode, so it is not the inverse of
// chordFromDegree outside the major steps.
std::string chordToDegree(std::string_view root, std::string_view type, std::string_view key, std::string_view modeID);
// "Dm", "G/B", "Fmaj7"; "-" for no chord, "?" for an invalid degree.
std::string chordName(std::string_view degree, std::string_view key, std::string_view modeID);
// The display suffix of the mode's triad on this root; empty for a root outside the scale.
std::string defaultTypeForRoot(std::string_view root, std::string_view key, std::string_view modeID);

// A chord type as written after the root: "" for "maj", "m" for "min", the type itself otherwise.
std::string displaySuffix(std::string_view type);

}  // namespace qarn::ChordTheory
