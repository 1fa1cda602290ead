/*
 * Checks the small rules behind the interface's colours and sizes: enum texts, palette indices for
 * new items, the instrument and controller ring, piano roll note colours and track row heights.
 * These are static functions without objects to set up. The exception is the palette's random
 * source, which one test replaces; that replacement is shared state and has to be undone before
 * real draws are tested.
 */
#include <gtest/gtest.h>

#include <set>

#include "model/settings/AutoColorPalette.h"
#include "model/settings/AutoColorScheme.h"
#include "model/settings/FunctionalColorRing.h"
#include "model/settings/PianoRollColorMode.h"
#include "model/settings/PianoRollVelocityColor.h"
#include "model/settings/TrackRowHeightPolicy.h"
#include "model/settings/WorkspaceMode.h"

namespace qarn {
namespace {

TEST(InterfaceEnums, RawTextsDisplayNamesAndWorkspaceRules) {
    // The raw texts are case-sensitive, and an unknown text gives nullopt rather than a fallback
    // mode.
    EXPECT_EQ(workspaceModeFromString("mix"), WorkspaceMode::mix);
    EXPECT_EQ(workspaceModeFromString("Mix"), std::nullopt);
    EXPECT_TRUE(showsMaskingAnalysis(WorkspaceMode::mix));
    EXPECT_FALSE(showsMaskingAnalysis(WorkspaceMode::arrange));
    // The spectrogram needs both the mix workspace and the flag; either one alone leaves it off.
    EXPECT_TRUE(masterSpectrogramActive(WorkspaceMode::mix, true));
    EXPECT_FALSE(masterSpectrogramActive(WorkspaceMode::mix, false));
    EXPECT_FALSE(masterSpectrogramActive(WorkspaceMode::arrange, true));

    EXPECT_EQ(autoColorSchemeFromString("gradient"), AutoColorScheme::gradient);
    EXPECT_EQ(autoColorSchemeFromString("none"), std::nullopt);
    EXPECT_EQ(displayName(AutoColorScheme::off), "关闭");
    EXPECT_EQ(displayName(AutoColorScheme::gradient), "渐变");
    EXPECT_EQ(displayName(AutoColorScheme::random), "随机");

    EXPECT_EQ(pianoRollColorModeFromString("pitch"), PianoRollColorMode::pitch);
    EXPECT_EQ(toString(PianoRollColorMode::velocity), "velocity");
    EXPECT_EQ(displayName(PianoRollColorMode::velocity), "力度");
    EXPECT_EQ(displayName(PianoRollColorMode::pitch), "音高");
}

TEST(AutoColorPalette, IndicesForNewItems) {
    // Despite the name, the index wraps round the twelve colours instead of stopping at the ends:
    // 25 becomes 1 and -1 becomes 11.
    EXPECT_EQ(AutoColorPalette::clampedIndex(-1), 11);
    EXPECT_EQ(AutoColorPalette::clampedIndex(25), 1);
    EXPECT_EQ(AutoColorPalette::clampedIndex(-24), 0);
    // With the scheme off, the position 9 plays no part and the result is 2. The gradient follows
    // the position, so 13 wraps to 1, even when 1 is the index to avoid.
    EXPECT_EQ(AutoColorPalette::colorIndex(9, AutoColorScheme::off, std::nullopt), 2);
    EXPECT_EQ(AutoColorPalette::colorIndex(13, AutoColorScheme::gradient, std::nullopt), 1);
    EXPECT_EQ(AutoColorPalette::colorIndex(13, AutoColorScheme::gradient, 1), 1) << "only random avoids";
}

TEST(AutoColorPalette, RandomLeavesOutTheWrappedIndexToAvoid) {
    // Walk every candidate position through an injected source.
    for (auto [avoid, excluded] : {std::pair<int64_t, int64_t>{25, 1}, {-1, 11}, {0, 0}}) {
        std::set<int64_t> seen;
        // With one colour left out, the source is asked for a number below 11. Eleven picks giving
        // eleven different indices, none of them the excluded one, show that the picks skip over
        // the gap without a repeat.
        for (uint64_t pick = 0; pick < 11; ++pick) {
            AutoColorPalette::setRandomForTesting([pick](uint64_t n) {
                EXPECT_EQ(n, 11u);
                return pick;
            });
            seen.insert(AutoColorPalette::colorIndex(3, AutoColorScheme::random, avoid));
        }
        EXPECT_EQ(seen.size(), 11u);
        EXPECT_FALSE(seen.contains(excluded)) << avoid;
    }
    // With nothing to avoid the source is asked for a number below 12, and the pick is used
    // directly as the index.
    AutoColorPalette::setRandomForTesting([](uint64_t n) {
        EXPECT_EQ(n, 12u);
        return uint64_t{11};
    });
    EXPECT_EQ(AutoColorPalette::colorIndex(0, AutoColorScheme::random, std::nullopt), 11);
    // The injected source is static and would otherwise stay in force for the draws below and for
    // later tests in the same process.
    AutoColorPalette::setRandomForTesting(nullptr);
    // Real draws cannot be predicted, so only the range and the avoided index are checked.
    for (int i = 0; i < 200; ++i) {
        int64_t index = AutoColorPalette::colorIndex(i, AutoColorScheme::random, 5);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 12);
        ASSERT_NE(index, 5);
    }
}

// Exact comparison works in this test because both sides form the same quotients, such as 196 /
// 255.0. The controller table probes the edges of each group: 64 and 68 share band 7 but 69 has
// none, and 94 has none although 91 and 95 both have band 11.
TEST(FunctionalColorRing, BandInstrumentsAndControllers) {
    EXPECT_EQ(FunctionalColorRing::band(0), (RGBColor{196 / 255.0, 100 / 255.0, 100 / 255.0}));
    EXPECT_EQ(FunctionalColorRing::band(13), FunctionalColorRing::band(1));
    EXPECT_EQ(FunctionalColorRing::band(-1), (RGBColor{196 / 255.0, 100 / 255.0, 148 / 255.0}));
    EXPECT_EQ(FunctionalColorRing::color("bass"), FunctionalColorRing::band(7));
    EXPECT_EQ(FunctionalColorRing::color("voice"), FunctionalColorRing::band(11));
    EXPECT_EQ(FunctionalColorRing::color("Bass"), FunctionalColorRing::fallbackGray);
    EXPECT_EQ(FunctionalColorRing::fallbackGray, (RGBColor{139 / 255.0, 147 / 255.0, 163 / 255.0}));
    for (const RGBColor& c : FunctionalColorRing::band())
        for (double v : {c.red, c.green, c.blue}) EXPECT_TRUE(v == 100 / 255.0 || v == 148 / 255.0 || v == 196 / 255.0);

    // clang-format off
    const std::pair<int, std::optional<int>> controllers[] = {
        {1, 9}, {2, 9}, {7, 6}, {8, 1}, {10, 1}, {11, 4}, {64, 7}, {68, 7}, {71, 2}, {74, 2}, {91, 11}, {95, 11},
        {0, std::nullopt}, {3, std::nullopt}, {9, std::nullopt}, {69, std::nullopt}, {70, std::nullopt},
        {75, std::nullopt}, {90, std::nullopt}, {94, std::nullopt}, {96, std::nullopt}, {255, std::nullopt}};
    // clang-format on
    for (const auto& [cc, ring] : controllers) EXPECT_EQ(FunctionalColorRing::ccHueIndex(cc), ring) << cc;
}

TEST(PianoRollColors, PitchAndVelocityColouring) {
    EXPECT_DOUBLE_EQ(PianoRollVelocityColor::wrapHue(1.0), 0.0);
    EXPECT_DOUBLE_EQ(PianoRollVelocityColor::wrapHue(-0.25), 0.75);
    EXPECT_DOUBLE_EQ(PianoRollVelocityColor::wrapHue(2.5), 0.5);

    // Pitch 62 is two semitones above a C, which adds 2/12 to the base hue. From 0.9 that gives
    // 1.0667, which wraps to 0.0667; from -0.1 it gives 0.0667 directly.
    for (double base : {0.9, -0.1}) {
        HSBColor c = PianoRollNoteColors::hsb(PianoRollColorMode::pitch, 62, 127, base, true);
        EXPECT_NEAR(c.hue, 0.0667, 1e-4) << base;
        EXPECT_DOUBLE_EQ(c.saturation, 0.75);
        EXPECT_DOUBLE_EQ(c.brightness, 1.0);
    }
    // The two pitches are an octave apart and share a hue; neither the velocity nor the last flag
    // changes it.
    EXPECT_EQ(PianoRollNoteColors::hsb(PianoRollColorMode::pitch, 50, 0, 0, true).hue,
              PianoRollNoteColors::hsb(PianoRollColorMode::pitch, 62, 100, 0, false).hue);
    // In pitch mode velocity drives the brightness, from 0.3 at velocity 0 to 1.0 at 127.
    EXPECT_DOUBLE_EQ(PianoRollNoteColors::hsb(PianoRollColorMode::pitch, 60, 0, 0, true).brightness, 0.3);

    HSBColor mid = PianoRollVelocityColor::hsb(64, true);
    EXPECT_NEAR(mid.hue, 0.7847, 1e-4);
    EXPECT_NEAR(mid.saturation, 0.5560, 1e-4);
    EXPECT_NEAR(mid.brightness, 0.8990, 1e-4);
    // In velocity mode the pitch and the base hue have no influence, so the result equals the
    // direct call.
    EXPECT_EQ(PianoRollNoteColors::hsb(PianoRollColorMode::velocity, 10, 64, 0.3, true), mid);

    EXPECT_EQ(PianoRollVelocityColor::hsb(127, true), (HSBColor{0.0, 0.86, 0.62}));
    EXPECT_EQ(PianoRollVelocityColor::hsb(127, false), (HSBColor{0.0, 0.88, 0.50}));
    EXPECT_EQ(PianoRollVelocityColor::hsb(0, true), (HSBColor{0.56, 0.38, 0.98}));
    // Velocities above 127 are held at the last colour stop.
    EXPECT_EQ(PianoRollVelocityColor::hsb(255, false), PianoRollVelocityColor::hsb(127, false));
    // Comparing addresses shows that stops() hands out the shared table itself and not a copy.
    EXPECT_EQ(&PianoRollVelocityColor::stops(false), &PianoRollVelocityColor::lightStops);
}

TEST(TrackRowHeightPolicy, Limits) {
    EXPECT_EQ(TrackRowHeightPolicy::clamp(TrackRowHeightKind::midiTrack, 10), 24);
    EXPECT_EQ(TrackRowHeightPolicy::clamp(TrackRowHeightKind::master, 500), 360);
    EXPECT_EQ(TrackRowHeightPolicy::clamp(TrackRowHeightKind::audioTrack, 100), 100);
    // Without a stored height the given fallback is used. A stored one is clamped first, so 12
    // becomes the bus minimum of 40.
    EXPECT_EQ(TrackRowHeightPolicy::resolvedHeight(std::nullopt, TrackRowHeightKind::fxBus, 56), 56);
    EXPECT_EQ(TrackRowHeightPolicy::resolvedHeight(12.0, TrackRowHeightKind::fxBus, 56), 40);
    EXPECT_EQ(TrackRowHeightPolicy::defaultHeight(TrackRowHeightKind::master), 56);
    EXPECT_EQ(TrackRowHeightPolicy::minHeight(TrackRowHeightKind::audioTrack), 28);
    // NaN fails every ordinary comparison and could slip through a plain minimum and maximum
    // check; here it has to come back as the usable height 46.
    EXPECT_EQ(TrackRowHeightPolicy::clamp(TrackRowHeightKind::master, std::nan("")), 46);
}

}  // namespace
}  // namespace qarn
