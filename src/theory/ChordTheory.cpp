/*
 * Turns degree text into chord symbols and back within a key and mode, using constant tables.
 * chordFromDegree and chordName both run the text through parseDegree, which sorts it into no
 * chord, literal, invalid or chord, and differ in how they package the result. Roots are handled
 * as pitch classes 0 to 11, so wrap12 comes before an index into a note table. The opposite
 * direction turns a root's distance from the tonic into a degree through a table of its own. An
 * unknown key acts as C and an unknown mode as major.
 */
#include "theory/ChordTheory.h"

#include "model/document/AppConstants.h"
#include "platform/Unicode.h"

namespace qarn::ChordTheory {

namespace {

const std::vector<std::string>& sharpNotes() {
    static const std::vector<std::string> names = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return names;
}

const std::vector<std::string>& flatNotes() {
    static const std::vector<std::string> names = {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};
    return names;
}

bool isFlatKey(std::string_view key) { return key == "F" || key == "Bb" || key == "Eb" || key == "Ab" || key == "Db"; }

// Degree suffix to stored chord type: M, m, d and a are translated, the rest map to themselves.
// The transparent comparator std::less<> lets find take a string_view without building a string.
const std::map<std::string, std::string, std::less<>>& degreeQualityMap() {
    static const std::map<std::string, std::string, std::less<>> table = [] {
        std::map<std::string, std::string, std::less<>> t = {{"M", "maj"}, {"m", "min"}, {"d", "dim"}, {"a", "aug"}};
        for (const char* same : {"sus4", "sus2", "7", "m7", "maj7", "m7b5", "dim7", "6", "m6", "9"}) t[same] = same;
        return t;
    }();
    return table;
}

// The inverse of degreeQualityMap. Nothing is lost because no two suffixes share a type; a second
// suffix for an existing type would overwrite one of them here.
const std::map<std::string, std::string, std::less<>>& qualityToDegreeSuffix() {
    static const std::map<std::string, std::string, std::less<>> table = [] {
        std::map<std::string, std::string, std::less<>> t;
        for (const auto& [suffix, quality] : degreeQualityMap()) t[quality] = suffix;
        return t;
    }();
    return table;
}

// The remainder of a negative number is negative in C++, so 12 is added and the remainder taken
// again: -1 gives -1, then 11.
int wrap12(int64_t value) { return static_cast<int>(((value % 12) + 12) % 12); }

// Degree text taken apart in a key and mode; `root` and `type` hold the chord, or for a literal
// the literal text.
struct ParsedDegree {
    enum class Kind { none, literal, invalid, chord };
    Kind kind = Kind::invalid;
    std::string root;
    std::string type;
    std::optional<std::string> bass;
};

ParsedDegree parseDegree(std::string_view degree, std::string_view key, std::string_view modeID) {
    ParsedDegree out;
    if (degree.empty() || degree == "-") {
        out.kind = ParsedDegree::Kind::none;
        return out;
    }
    // Tested before the slash search, so that "=C/G" stays one literal instead of being split into
    // root and bass.
    if (degree.front() == '=') {
        out.kind = ParsedDegree::Kind::literal;
        out.root = std::string(degree.substr(1));
        return out;
    }
    std::string_view main = degree;
    const auto chars = unicode::characters(degree);
    // Searches from the end and stops at the last slash. A slash at either edge splits nothing:
    // "4/" keeps it as part of the suffix, and "/4" then fails for want of a leading digit.
    for (size_t i = chars.size(); i-- > 0;) {
        if (chars[i] != "/") continue;
        if (i != 0 && i + 1 != chars.size()) {
            const size_t slash = static_cast<size_t>(chars[i].data() - degree.data());
            main = degree.substr(0, slash);
            out.bass = std::string(degree.substr(slash + 1));
        }
        break;
    }
    const auto mainChars = unicode::characters(main);
    size_t next = 0;
    int shift = 0;
    if (!mainChars.empty() && (mainChars[0] == "#" || mainChars[0] == "b")) {
        shift = mainChars[0] == "#" ? 1 : -1;
        next = 1;
    }
    const std::optional<int> number = next < mainChars.size() ? degreeNumber(mainChars[next]) : std::nullopt;
    // A fresh object rather than out, since out may already hold a bass.
    if (!number) return ParsedDegree{};
    // A byte offset taken from the view itself, because a digit such as a full-width one is
    // several bytes long.
    const size_t suffixStart = static_cast<size_t>(mainChars[next].data() - main.data()) + mainChars[next].size();
    const std::string_view suffix = main.substr(suffixStart);

    const ModeDef& m = mode(modeID);
    const int index = *number - 1;
    // "b7" in C major is 0 + 11 - 1 + 12 = 22, which wraps to 10 and is spelled "A#"; without a
    // suffix it takes the type of the seventh degree, "dim".
    const int rootClass = wrap12(keyRoot(key) + m.intervals[index] + shift + 12);
    out.kind = ParsedDegree::Kind::chord;
    out.root = chordRoots(key)[rootClass];
    if (suffix.empty()) {
        out.type = m.qualities[index];
    } else {
        const auto& qualities = degreeQualityMap();
        auto it = qualities.find(suffix);
        // An unknown suffix becomes the type unchanged, so "5add9" in C gives root G with type
        // "add9".
        out.type = it != qualities.end() ? it->second : std::string(suffix);
    }
    return out;
}

}  // namespace

const NameTable& keyRoots() {
    static const NameTable table = {{"C", 0}, {"G", 7},   {"D", 2},  {"A", 9},  {"E", 4},  {"B", 11},
                                    {"F", 5}, {"Bb", 10}, {"Eb", 3}, {"Ab", 8}, {"Db", 1}, {"F#", 6}};
    return table;
}

const NameTable& noteMap() { return AppConstants::noteMap(); }

const std::vector<ModeDef>& modes() {
    // Position i in intervals and in qualities means degree i + 1. The major entry must stay
    // first, since mode falls back to the front of the list.
    static const std::vector<ModeDef> list = {
        {"major", {0, 2, 4, 5, 7, 9, 11}, {"maj", "min", "min", "maj", "maj", "min", "dim"}},
        {"minor", {0, 2, 3, 5, 7, 8, 10}, {"min", "dim", "maj", "min", "min", "maj", "maj"}},
        {"dorian", {0, 2, 3, 5, 7, 9, 10}, {"min", "min", "maj", "maj", "min", "dim", "maj"}},
        {"phrygian", {0, 1, 3, 5, 7, 8, 10}, {"min", "maj", "maj", "min", "dim", "maj", "min"}},
        {"lydian", {0, 2, 4, 6, 7, 9, 11}, {"maj", "maj", "min", "dim", "maj", "min", "min"}},
        {"mixolydian", {0, 2, 4, 5, 7, 9, 10}, {"maj", "min", "dim", "maj", "min", "min", "maj"}},
    };
    return list;
}

const std::vector<ChordTypeChip>& chordTypeChips() {
    static const std::vector<ChordTypeChip> list = {
        {"maj", ""},    {"m", "m"},       {"7", "7"},       {"m7", "m7"},     {"maj7", "maj7"},
        {"dim", "dim"}, {"aug", "aug"},   {"sus4", "sus4"}, {"sus2", "sus2"}, {"6", "6"},
        {"m6", "m6"},   {"m7b5", "m7b5"}, {"9", "9"},       {"dim7", "dim7"},
    };
    return list;
}

const std::map<int, int>& intvBonusPrev() {
    static const std::map<int, int> table = {{0, 8},  {1, 14}, {2, 22}, {3, 14},  {4, 16}, {5, 30},
                                             {7, 35}, {8, 14}, {9, 16}, {10, 22}, {11, 14}};
    return table;
}

const std::map<int, int>& intvBonusNext() {
    static const std::map<int, int> table = {{0, 6},  {1, 10}, {2, 18}, {3, 10},  {4, 12}, {5, 25},
                                             {7, 30}, {8, 10}, {9, 12}, {10, 18}, {11, 10}};
    return table;
}

int keyRoot(std::string_view key) {
    const auto& table = keyRoots();
    auto it = table.find(key);
    return it != table.end() ? it->second : 0;
}

int pitchClassOf(std::string_view noteName) {
    const auto& table = noteMap();
    auto it = table.find(noteName);
    return it != table.end() ? it->second : 0;
}

const ModeDef& mode(std::string_view modeID) {
    const auto& list = modes();
    for (const ModeDef& m : list)
        if (m.id == modeID) return m;
    return list.front();
}

const std::vector<std::string>& chordRoots(std::string_view key) { return isFlatKey(key) ? flatNotes() : sharpNotes(); }

std::string noteName(int64_t pitch, std::string_view key) { return chordRoots(key)[wrap12(pitch)]; }

std::optional<int> degreeNumber(std::string_view character) {
    const std::optional<int64_t> value = unicode::wholeNumberValue(character);
    // Keeps the result within 1 to 7, so that parseDegree can use it minus one as an index into
    // the seven-entry arrays of a mode.
    if (!value || *value < 1 || *value > 7) return std::nullopt;
    return static_cast<int>(*value);
}

Chord chordFromDegree(std::string_view degree, std::string_view key, std::string_view modeID) {
    ParsedDegree parsed = parseDegree(degree, key, modeID);
    switch (parsed.kind) {
        case ParsedDegree::Kind::none: return Chord("-", "maj");
        case ParsedDegree::Kind::literal: return Chord(std::move(parsed.root), "maj");
        case ParsedDegree::Kind::invalid: return Chord("?", "maj");
        case ParsedDegree::Kind::chord: break;
    }
    return Chord(std::move(parsed.root), std::move(parsed.type), std::move(parsed.bass));
}

// Looks up the distance from the tonic in semitones, then leaves out the type when it is the
// mode's own triad on that step. In C major, D with "min" gives "2", D with "m7" gives "2m7", and
// A# with "dim" gives "#6d".
std::string chordToDegree(std::string_view root, std::string_view type, std::string_view key, std::string_view modeID) {
    struct Step {
        const char* degree;
        int index;
    };
    static constexpr Step table[12] = {{"1", 0},  {"#1", 0}, {"2", 1},  {"#2", 1}, {"3", 2},  {"4", 3},
                                       {"#4", 3}, {"5", 4},  {"#5", 4}, {"6", 5},  {"#6", 5}, {"7", 6}};
    const Step& step = table[wrap12(pitchClassOf(root) - keyRoot(key) + 12)];
    std::string degree = step.degree;
    if (type == mode(modeID).qualities[step.index]) return degree;
    const auto& suffixes = qualityToDegreeSuffix();
    auto it = suffixes.find(type);
    degree += it != suffixes.end() ? std::string_view(it->second) : type;
    return degree;
}

std::string chordName(std::string_view degree, std::string_view key, std::string_view modeID) {
    ParsedDegree parsed = parseDegree(degree, key, modeID);
    switch (parsed.kind) {
        case ParsedDegree::Kind::none: return "-";
        case ParsedDegree::Kind::literal: return parsed.root;
        case ParsedDegree::Kind::invalid: return "?";
        case ParsedDegree::Kind::chord: break;
    }
    // For "4/A" in C major the root is F, the suffix of "maj" is empty and the bass is added as
    // written, giving "F/A".
    std::string name = parsed.root + displaySuffix(parsed.type);
    if (parsed.bass) name += "/" + *parsed.bass;
    return name;
}

// An empty result has two meanings: a major triad on a scale step, or a root outside the scale. In
// C major, D lies 2 semitones up on the second step and gives "m".
std::string defaultTypeForRoot(std::string_view root, std::string_view key, std::string_view modeID) {
    const int rel = wrap12(pitchClassOf(root) - keyRoot(key) + 12);
    const ModeDef& m = mode(modeID);
    for (size_t i = 0; i < m.intervals.size(); ++i)
        if (m.intervals[i] == rel) return displaySuffix(m.qualities[i]);
    return {};
}

std::string displaySuffix(std::string_view type) {
    if (type == "maj") return {};
    if (type == "min") return "m";
    return std::string(type);
}

}  // namespace qarn::ChordTheory
