/*
 * Pins how track names become stem file names. Raw names pass through sanitize, which turns them
 * into base names, and dedupe then gives numbered suffixes to those that clash with reserved or
 * earlier ones. A last test covers displayNames, which gathers one name per track id from an
 * arrangement, asking a TrackSoundNaming for tracks that have no custom name.
 */
#include <gtest/gtest.h>

#include "audio/mix/StemFileName.h"
#include "model/document/Arrangement.h"

namespace qarn {
namespace {

TEST(StemExportFileNameTest, SanitizeMakesSafeBaseNames) {
    const std::string unnamed = StemFileName::unnamedTrackText();
    const std::string longName = std::string(119, 'a') + "   tail";  // collapsed; the cut falls on the space
    // A run of forbidden characters becomes one underscore, so "a//b" gives "a_b", while
    // underscores left at either end are dropped, as "/edge\" shows. A name with nothing left
    // after that falls back to the unnamed text.
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"Lead / Vox", "Lead _ Vox"},
        {"???", unnamed},
        {"", unnamed},
        {"  two\t\twords  ", "two words"},
        {"line\nbreak\r\nend", "line break end"},
        {"a//b", "a_b"},
        {"/edge\\", "edge"},
        {"a:b?c%d*e|f\"g<h>i", "a_b_c_d_e_f_g_h_i"},
        {std::string("bell\x07"
                     "tone\x7f"
                     "x"),
         "bell_tone_x"},
        {"Bass", "Bass"},
        {"Vocals 主唱", "Vocals 主唱"},
        {longName, std::string(119, 'a')},
        {"abc\u202E"
         "dcba\u202C\u2066x\u2069",
         "abcdcbax"},
        {"\u202E\u2069", unnamed},
        // So do the other invisible characters, from names stored before they were kept out; the
        // joiners and selectors that emoji need stay, and line and paragraph separators are blanks.
        {"Le\u200Bad\u2060 \uFEFFVo\u00ADx\u180E\u034F", "Lead Vox"},
        {"a\U000E0041\u206A\uFFF9b", "ab"},
        {"\u200B\u2060", unnamed},
        {"one\u2028two\u2029three", "one two three"},
        {"👩\u200D💻 ❤\uFE0F 🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
         "👩\u200D💻 ❤\uFE0F 🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
    };
    for (const auto& c : cases) EXPECT_EQ(StemFileName::sanitize(c.input), c.expected) << c.input;
}

// In UTF-8 this character takes three bytes, so the expected 120 characters fill 360 bytes; a cut
// at 120 bytes would keep only 40 of them.
TEST(StemExportFileNameTest, SanitizeCutsAtOneHundredTwentyCharactersNotBytes) {
    std::string name;
    for (int i = 0; i < 130; ++i) name += "音";
    std::string expected;
    for (int i = 0; i < 120; ++i) expected += "音";
    EXPECT_EQ(StemFileName::sanitize(name), expected);
    EXPECT_EQ(StemFileName::sanitize(std::string(130, 'x')), std::string(120, 'x'));
}

TEST(StemExportFileNameTest, SanitizeTakesTheGivenUnnamedText) {
    EXPECT_EQ(StemFileName::sanitize("|||", "Nameless"), "Nameless");
    EXPECT_EQ(StemFileName::sanitize("ok", "Nameless"), "ok");
}

TEST(StemExportFileNameTest, DedupeNumbersRepeatsAgainstReservedAndEarlierNames) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(StemFileName::dedupe({"Bass", "Bass"}, {}), (Names{"Bass", "Bass 2"}));
    EXPECT_EQ(StemFileName::dedupe({"Mix"}, {"Mix"}), (Names{"Mix 2"}));
    // The second "Bass" has already taken "Bass 2", so the literal "Bass 2" that follows is itself
    // a repeat and gets its own suffix.
    EXPECT_EQ(StemFileName::dedupe({"Bass", "Bass", "Bass 2"}, {}), (Names{"Bass", "Bass 2", "Bass 2 2"}));
    // Names differing only in case count as distinct.
    EXPECT_EQ(StemFileName::dedupe({"Bass", "bass"}, {}), (Names{"Bass", "bass"}));
    // Numbering skips suffixes that are reserved: the first "A" is free, "A 2" is not, so the
    // repeats get 3 and 4.
    EXPECT_EQ(StemFileName::dedupe({"A", "A", "A"}, {"A 2"}), (Names{"A", "A 3", "A 4"}));
    EXPECT_EQ(StemFileName::dedupe({"A", "A", "A"}, {"A", "A 2"}), (Names{"A 3", "A 4", "A 5"}));
    EXPECT_TRUE(StemFileName::dedupe({}, {"A"}).empty());
}

TEST(StemExportFileNameTest, DisplayNamesCoverMidiAndAudioTracks) {
    Arrangement arrangement;
    Track named("gm-33");
    named.customName = "My Bass";
    Track plain("gm-0");
    AudioTrackItem audio("Guitar DI");
    Track shadowed("gm-5");
    AudioTrackItem sameID("Audio wins");
    // The shared id has to be set before the arrangement copies both tracks.
    sameID.id = shadowed.id;
    arrangement.tracks = {named, plain, shadowed};
    arrangement.audioTracks = {audio, sameID};

    struct CountingNaming final : TrackSoundNaming {
        mutable int lookups = 0;
        std::string soundName(const Track& t) const override {
            ++lookups;
            return "sound of " + t.soundID;
        }
    } naming;
    const auto names = StemFileName::displayNames(arrangement, naming);
    // Five tracks go in, but two share an id, and the audio track's name wins that entry.
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(names.at(named.id.string()), "My Bass");
    EXPECT_EQ(names.at(plain.id.string()), "sound of gm-0");
    EXPECT_EQ(names.at(audio.id.string()), "Guitar DI");
    EXPECT_EQ(names.at(shadowed.id.string()), "Audio wins");
    EXPECT_EQ(naming.lookups, 2);  // a custom name needs no look-up
}

}  // namespace
}  // namespace qarn
