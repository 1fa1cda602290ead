/*
 * Answers questions about instruments from fixed tables: the program and mapping a role code
 * starts with, and the semantic group a sound belongs to. Both defaults come from one table of
 * role codes, while colours and translated names are fetched from the colour ring and the
 * localisation store. Grouping runs an ordered list of tests over name, program and drum flag and
 * stops at the first match, so the order of that list is part of the result.
 */
#include "model/catalogue/InstrumentName.h"

#include <initializer_list>

#include "foundation/L10n.h"
#include "model/catalogue/GMProgramSoundID.h"
#include "model/catalogue/SoundNameSource.h"
#include "platform/Unicode.h"

namespace qarn::InstrumentName {

// Indexed by the zero-based program: entry 0 is "Acoustic Grand Piano", entry 24 the nylon guitar.
// Inserting or removing a name would shift all those after it.
const std::array<std::string_view, 128> gmProgramNames{
    // clang-format off
    "Acoustic Grand Piano", "Bright Acoustic Piano", "Electric Grand Piano", "Honky-tonk Piano",
    "Electric Piano 1", "Electric Piano 2", "Harpsichord", "Clavinet",
    "Celesta", "Glockenspiel", "Music Box", "Vibraphone",
    "Marimba", "Xylophone", "Tubular Bells", "Dulcimer",
    "Drawbar Organ", "Percussive Organ", "Rock Organ", "Church Organ",
    "Reed Organ", "Accordion", "Harmonica", "Tango Accordion",
    "Acoustic Guitar (nylon)", "Acoustic Guitar (steel)", "Electric Guitar (jazz)", "Electric Guitar (clean)",
    "Electric Guitar (muted)", "Overdriven Guitar", "Distortion Guitar", "Guitar Harmonics",
    "Acoustic Bass", "Electric Bass (finger)", "Electric Bass (pick)", "Fretless Bass",
    "Slap Bass 1", "Slap Bass 2", "Synth Bass 1", "Synth Bass 2",
    "Violin", "Viola", "Cello", "Contrabass",
    "Tremolo Strings", "Pizzicato Strings", "Orchestral Harp", "Timpani",
    "String Ensemble 1", "String Ensemble 2", "Synth Strings 1", "Synth Strings 2",
    "Choir Aahs", "Voice Oohs", "Synth Voice", "Orchestra Hit",
    "Trumpet", "Trombone", "Tuba", "Muted Trumpet",
    "French Horn", "Brass Section", "Synth Brass 1", "Synth Brass 2",
    "Soprano Sax", "Alto Sax", "Tenor Sax", "Baritone Sax",
    "Oboe", "English Horn", "Bassoon", "Clarinet",
    "Piccolo", "Flute", "Recorder", "Pan Flute",
    "Blown Bottle", "Shakuhachi", "Whistle", "Ocarina",
    "Lead 1 (square)", "Lead 2 (sawtooth)", "Lead 3 (calliope)", "Lead 4 (chiff)",
    "Lead 5 (charang)", "Lead 6 (voice)", "Lead 7 (fifths)", "Lead 8 (bass + lead)",
    "Pad 1 (new age)", "Pad 2 (warm)", "Pad 3 (polysynth)", "Pad 4 (choir)",
    "Pad 5 (bowed)", "Pad 6 (metallic)", "Pad 7 (halo)", "Pad 8 (sweep)",
    "FX 1 (rain)", "FX 2 (soundtrack)", "FX 3 (crystal)", "FX 4 (atmosphere)",
    "FX 5 (brightness)", "FX 6 (goblins)", "FX 7 (echoes)", "FX 8 (sci-fi)",
    "Sitar", "Banjo", "Shamisen", "Koto",
    "Kalimba", "Bag pipe", "Fiddle", "Shanai",
    "Tinkle Bell", "Agogo", "Steel Drums", "Woodblock",
    "Taiko Drum", "Melodic Tom", "Synth Drum", "Reverse Cymbal",
    "Guitar Fret Noise", "Breath Noise", "Seashore", "Bird Tweet",
    "Telephone Ring", "Helicopter", "Applause", "Gunshot",
    // clang-format on
};

namespace {

// The two program values are independent and cannot be derived from each other: "ep" has 4 and 5,
// "bar" 8 and 12, "drum" 0 and 0.
struct CodeRow {
    std::string_view code;
    uint8_t program;
    Mapping mapping;
};

// Default programs and default mappings are separate tables that differ for most codes.
const CodeRow codeRows[] = {
    {"key", 0, {1, 0, 0, std::nullopt}},     {"ep", 4, {5, 0, 0, std::nullopt}},
    {"pad", 88, {89, 0, 0, std::nullopt}},   {"agt", 24, {25, 0, 0, std::nullopt}},
    {"egt", 26, {27, 0, 0, std::nullopt}},   {"egt2", 26, {28, 0, 0, std::nullopt}},
    {"sgegt", 29, {30, 0, 0, std::nullopt}}, {"bass", 32, {33, 0, 0, std::nullopt}},
    {"drum", 0, {0, 120, 0, uint8_t(9)}},    {"strings", 48, {49, 0, 0, std::nullopt}},
    {"sy", 80, {81, 0, 0, std::nullopt}},    {"brass", 60, {61, 0, 0, std::nullopt}},
    {"voice", 52, {53, 0, 0, std::nullopt}}, {"bar", 8, {12, 0, 0, std::nullopt}},
};

// Null for an unknown code. The pointer leads into the static table, so callers need not copy the
// row.
const CodeRow* row(std::string_view code) {
    for (const CodeRow& r : codeRows)
        if (r.code == code) return &r;
    return nullptr;
}

// Both ends belong to the range.
struct Range {
    int64_t low, high;
};

// One rule of the grouping. A keyword, a program range or, where enabled, the drum flag is enough
// on its own. Keywords must be written in lower case, because they are compared with a lower-cased
// name.
struct GroupTest {
    const char* result;
    std::initializer_list<std::string_view> keywords;
    std::initializer_list<Range> programs;
    bool matchesDrumFlag = false;
};

// A plain substring search except for "bass", where each occurrence is looked at in turn: in
// "bassoon bass" the one at 0 is skipped and the one at 8 matches, while "bassoon" alone does not
// match.
bool containsKeyword(std::string_view name, std::string_view keyword) {
    if (keyword != "bass") return name.find(keyword) != std::string_view::npos;
    // "bass" inside "bassoon" is the woodwind, not the bass.
    for (size_t at = name.find("bass"); at != std::string_view::npos; at = name.find("bass", at + 1))
        if (name.substr(at, 7) != "bassoon") return true;
    return false;
}

}  // namespace

uint8_t defaultProgram(std::string_view code) {
    const CodeRow* r = row(code);
    return r ? r->program : 0;
}

Mapping defaultMapping(std::string_view code) {
    const CodeRow* r = row(code);
    // An unknown code gets a mapping of zeros without a channel. Among the listed codes only
    // "drum" sets a channel.
    return r ? r->mapping : Mapping{};
}

std::string displayName(const std::string& code) { return L10n::shared().t("inst." + code, code); }

RGBColor baseColorRGB(std::string_view code) { return FunctionalColorRing::color(code); }

const std::array<RGBColor, 12>& bandColorRGB() { return FunctionalColorRing::band(); }

std::optional<std::string> semanticGroup(std::string_view name, int64_t program, bool isDrum) {
    // Order matters, since the first match wins. Timpani stands first because "定音鼓" contains the
    // drum keyword "鼓", and because its program 47 lies in the strings range 40...51. Programs
    // 112...119 are also settled there, so "Taiko Drum" at 116 is percussion and not drum.
    static const GroupTest tests[] = {
        {"percussion", {"定音鼓", "timpani"}, {{112, 119}}},
        {"drum", {"鼓", "drum"}, {}, true},
        {"vocal", {"虚拟歌手", "人声", "vocal", "voice", "合唱", "choir"}, {{52, 54}}},
        {"guitar", {"吉他", "guitar"}, {{24, 31}}},
        {"bass", {"贝斯", "bass"}, {{32, 39}}},
        {"keyboard", {"钢琴", "键盘", "电钢", "风琴", "keyboard", "piano", "organ"}, {{0, 8}, {16, 21}}},
        {"strings", {"弦乐", "小提琴", "大提琴", "中提琴", "strings", "violin", "cello", "viola"}, {{40, 51}}},
        {"brass",
         {"铜管", "圆号", "小号", "长号", "萨克斯", "brass", "horn", "trumpet", "trombone", "sax"},
         {{56, 67}}},
        {"synth", {"合成", "pad", "lead", "synth"}, {{80, 91}}},
        {"woodwind",
         {"木管", "长笛", "双簧", "单簧", "大管", "woodwind", "flute", "oboe", "clarinet", "bassoon", "recorder",
          "whistle", "shakuhachi", "pan flute"},
         {{68, 79}}},
        {"percussion", {"打击", "percussion"}, {}},
    };
    const std::string lower = unicode::lowercased(name);
    for (const GroupTest& test : tests) {
        // The flag does not override earlier tests: a flagged sound with program 115 has already
        // matched percussion.
        bool match = test.matchesDrumFlag && isDrum;
        for (const Range& r : test.programs)
            if (program >= r.low && program <= r.high) match = true;
        // An earlier test's keyword outranks the range of a later one: "Organ Bass" with program
        // 16 is bass, although 16 lies in the keyboard range.
        for (std::string_view keyword : test.keywords)
            if (!match && containsKeyword(lower, keyword)) match = true;
        if (match) return std::string(test.result);
    }
    // Some programs belong to no range: "Glockenspiel" with program 9 matches no test and ends
    // here.
    return std::nullopt;
}

std::optional<std::string> semanticGroup(std::string_view soundID) {
    if (soundID.substr(0, 8) == "drumkit-") return std::string("drum");
    auto program = GMProgramSoundID::program(soundID);
    if (!program) return std::nullopt;
    // With an empty name no keyword can match, so the program decides alone: "gm-33" gives "bass".
    std::string name = SoundNameSource::libraryName(std::string(soundID)).value_or(std::string());
    // The drum flag is off because kit identifiers have already returned above.
    return semanticGroup(name, *program, false);
}

}  // namespace qarn::InstrumentName
