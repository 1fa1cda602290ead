/*
 * Pins the lookups that turn an instrument code, a display name, a General MIDI program number or
 * a sound identifier into a program, mapping, colour, label or semantic group. Table-driven loops
 * feed literal rows to stateless lookups and stream the input, so a mismatch names its row. Two
 * tests also touch shared state: the label test switches the language of the shared L10n object
 * and resets it, and the identifier test changes an entry in a sound library that it sets up
 * first.
 */
#include <gtest/gtest.h>

#include "foundation/L10n.h"
#include "model/catalogue/InstrumentName.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

using InstrumentName::Mapping;

TEST(InstrumentName, CodeTables) {
    struct Case {
        const char* code;
        uint8_t program;
        Mapping mapping;
        // Index into bandColorRGB(). When it is empty, the loop expects the fallback gray instead.
        std::optional<int> band;
    };
    // The mapping's first number is usually the program plus one, as in "ep" with 4 and 5, but it
    // cannot be derived that way: "egt2" pairs 26 with 28, "bar" pairs 8 with 12 and "drum" pairs
    // 0 with 0. "Key" and the empty code show that lookup is case-sensitive and that an unknown
    // code yields program 0 and a zero mapping. "bar" is known to the program tables yet has no
    // band.
    const Case cases[] = {
        {"key", 0, {1, 0, 0, std::nullopt}, 9},
        {"ep", 4, {5, 0, 0, std::nullopt}, 9},
        {"pad", 88, {89, 0, 0, std::nullopt}, 6},
        {"agt", 24, {25, 0, 0, std::nullopt}, 1},
        {"egt", 26, {27, 0, 0, std::nullopt}, 1},
        {"egt2", 26, {28, 0, 0, std::nullopt}, 1},
        {"sgegt", 29, {30, 0, 0, std::nullopt}, 1},
        {"bass", 32, {33, 0, 0, std::nullopt}, 7},
        {"drum", 0, {0, 120, 0, 9}, 4},
        {"strings", 48, {49, 0, 0, std::nullopt}, 11},
        {"sy", 80, {81, 0, 0, std::nullopt}, 7},
        {"brass", 60, {61, 0, 0, std::nullopt}, 1},
        {"voice", 52, {53, 0, 0, std::nullopt}, 11},
        {"bar", 8, {12, 0, 0, std::nullopt}, std::nullopt},
        {"Key", 0, {0, 0, 0, std::nullopt}, std::nullopt},
        {"", 0, {0, 0, 0, std::nullopt}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InstrumentName::defaultProgram(c.code), c.program) << c.code;
        EXPECT_EQ(InstrumentName::defaultMapping(c.code), c.mapping) << c.code;
        RGBColor expected = c.band ? InstrumentName::bandColorRGB()[size_t(*c.band)]
                                   : FunctionalColorRing::fallbackGray;
        EXPECT_EQ(InstrumentName::baseColorRGB(c.code), expected) << c.code;
        // Both entry points must agree, including on the gray given for codes without a band.
        EXPECT_EQ(InstrumentName::baseColorRGB(c.code), FunctionalColorRing::color(c.code)) << c.code;
    }
    // A literal colour anchors the table, because the loop compares colours with bandColorRGB()
    // itself and would not notice a changed entry there.
    EXPECT_EQ(InstrumentName::baseColorRGB("drum"), (RGBColor{100 / 255.0, 196 / 255.0, 100 / 255.0}));
}

TEST(InstrumentName, DisplayNameFallsBackToTheCode) {
    L10n::shared().setPreferredLanguage("zh");
    EXPECT_EQ(InstrumentName::displayName("ep"), "电钢琴");
    L10n::shared().setPreferredLanguage("en");
    EXPECT_EQ(InstrumentName::displayName("sgegt"), "Distortion Guitar");
    EXPECT_EQ(InstrumentName::displayName("xyz"), "xyz");
    // Codes match by exact case, so "EP" is unknown and comes back as it was given, although "ep"
    // has a name.
    EXPECT_EQ(InstrumentName::displayName("EP"), "EP");
    // The language was set on a shared object, so it is reset for whatever test runs next. EXPECT
    // checks do not stop the body, so a mismatch above still reaches this line.
    L10n::resetForTesting();
}

TEST(InstrumentName, FixedTables) {
    EXPECT_EQ(InstrumentName::gmProgramNames[0], "Acoustic Grand Piano");
    EXPECT_EQ(InstrumentName::gmProgramNames[3], "Honky-tonk Piano");
    EXPECT_EQ(InstrumentName::gmProgramNames[87], "Lead 8 (bass + lead)");
    EXPECT_EQ(InstrumentName::gmProgramNames[109], "Bag pipe");
    EXPECT_EQ(InstrumentName::gmProgramNames[127], "Gunshot");
    for (auto name : InstrumentName::gmProgramNames) EXPECT_FALSE(name.empty());
    // ASSERT stops here on a wrong size, before index 4 is read below.
    ASSERT_EQ(InstrumentName::drumKits.size(), 9u);
    EXPECT_EQ(InstrumentName::drumKits[4].program, 25);
    EXPECT_EQ(InstrumentName::drumKits[4].name, "TR-808 Kit");
    for (const auto& kit : InstrumentName::drumKits) EXPECT_EQ(kit.bank, 0);
}

TEST(InstrumentName, SemanticGroupsOfTheGeneralMidiNames) {
    struct Case {
        int64_t program;
        const char* group;  // nullptr: none
    };
    // The name can outrank the program's family: 87 is "Lead 8 (bass + lead)" and lands in "bass",
    // not "synth". Rows with nullptr are programs that must stay without a group.
    const Case cases[] = {
        {47, "percussion"}, {8, "keyboard"}, {9, nullptr},     {21, "keyboard"}, {22, nullptr},
        {43, "bass"},       {55, nullptr},   {69, "brass"},    {70, "woodwind"}, {85, "vocal"},
        {87, "bass"},       {91, "vocal"},   {92, "synth"},    {96, nullptr},    {114, "percussion"},
        {120, "guitar"},    {127, nullptr},  {48, "strings"},  {50, "strings"},  {0, "keyboard"},
        {33, "bass"},       {56, "brass"},   {73, "woodwind"}, {26, "guitar"},   {52, "vocal"},
    };
    for (const Case& c : cases) {
        auto group = InstrumentName::semanticGroup(InstrumentName::gmProgramNames[size_t(c.program)], c.program, false);
        // The null check comes first because building a std::string from a null pointer is
        // undefined.
        EXPECT_EQ(group, c.group ? std::optional<std::string>(c.group) : std::nullopt)
            << InstrumentName::gmProgramNames[size_t(c.program)];
    }
}

TEST(InstrumentName, SemanticGroupKeywordsAndOrder) {
    struct Case {
        const char* name;
        int64_t program;
        bool isDrum;
        const char* group;
    };
    // Name keywords come before the drum flag, so "Timpani" stays percussion even with isDrum set,
    // while "anything" falls to drum. The program is consulted when the name matches nothing: "大管"
    // is keyboard with 0 and woodwind with 70. "BASSOON" must not count as bass, yet "bassoon and
    // bass" does, through its separate word. Programs -1 and 128 lie outside 0 to 127 and add no
    // group.
    const Case cases[] = {
        {"大管", 0, false, "keyboard"},
        {"大管", 70, false, "woodwind"},
        {"定音鼓", -1, false, "percussion"},
        {"架子鼓", -1, false, "drum"},
        {"anything", 40, true, "drum"},
        {"Timpani", 40, true, "percussion"},
        {"", -1, false, nullptr},
        {"", 128, false, nullptr},
        {"", 112, false, "percussion"},
        {"BASSOON", -1, false, "woodwind"},
        {"bassoon and bass", -1, false, "bass"},
        {"Synth Voice Pad", 81, false, "vocal"},
        {"虚拟歌手", -1, false, "vocal"},
        {"电吉他", -1, false, "guitar"},
        {"Hand Percussion", -1, false, "percussion"},
        {"Alto SAX", -1, false, "brass"},
        {"Pan Flute", -1, false, "woodwind"},
        {"Grand PIANO", -1, false, "keyboard"},
        {"String Ensemble", -1, false, nullptr},
    };
    for (const Case& c : cases) {
        auto group = InstrumentName::semanticGroup(c.name, c.program, c.isDrum);
        EXPECT_EQ(group, c.group ? std::optional<std::string>(c.group) : std::nullopt) << c.name << " " << c.program;
    }
}

TEST(InstrumentName, SemanticGroupOfSoundIdentifiers) {
    testing::SoundLibraryHome home;
    // The prefix alone decides, even with nothing after it.
    EXPECT_EQ(InstrumentName::semanticGroup("drumkit-"), "drum");
    EXPECT_EQ(InstrumentName::semanticGroup("drumkit-anything"), "drum");
    EXPECT_EQ(InstrumentName::semanticGroup("gm-0"), "keyboard");
    // Program numbers end at 127, so this identifier finds no group.
    EXPECT_EQ(InstrumentName::semanticGroup("gm-128"), std::nullopt);
    EXPECT_EQ(InstrumentName::semanticGroup("user-1"), std::nullopt);
    EXPECT_EQ(InstrumentName::semanticGroup("gm-47"), "percussion");  // "Timpani" by its library name

    // The library's name decides: a user sound shadows the built-in "gm-9" (Glockenspiel).
    const std::optional<std::string> before = InstrumentName::semanticGroup("gm-9");
    home.library().upsert(testing::SoundLibraryHome::userSound("gm-9", "Steel Drum Bells"));
    EXPECT_EQ(InstrumentName::semanticGroup("gm-9"), "drum");
    // Shows that the upsert caused the change: the group was not already "drum" before it.
    EXPECT_NE(before, std::optional<std::string>("drum"));
}

}  // namespace
}  // namespace qarn
