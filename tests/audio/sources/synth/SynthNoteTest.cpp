/*
 * Checks which pitch names SynthNote::frequency turns into hertz and which it refuses, and that
 * the synth enums convert to and from their exact spellings. The two tests share no state and run
 * table rows or enum values straight through the conversion functions, without rendering sound.
 */
#include <gtest/gtest.h>

#include "audio/sources/synth/SynthSpec.h"

namespace qarn {
namespace {

TEST(SynthNote, FrequencyOfPitchNames) {
    struct Case {
        const char* name;
        std::optional<double> hertz;
    };
    // The octave belongs to the letter and the accidental then shifts the pitch, so "Cb4" is one
    // semitone below C4, which is B3 at 246.9417, and "E#4" is F4 at 349.2282.
    const Case cases[] = {
        {"A4", 440.0},
        {"a2", 110.0},
        {"C4", 261.6256},
        {"Bb3", 233.0819},
        {"E#4", 349.2282},
        {"Cb4", 246.9417},
        {"C-1", 8.1758},
        {" \tA4\t ", 440.0},
        {"A+4", 440.0},
        {"H4", std::nullopt},
        {"C", std::nullopt},
        {"C#", std::nullopt},
        {"BB3", std::nullopt},
        {"C 4", std::nullopt},
        {"A4\n", std::nullopt},
        {"", std::nullopt},
        {"A4.0", std::nullopt},
        {"A99999999999999999999", std::nullopt},
        {"A9223372036854775807", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto hertz = SynthNote::frequency(c.name);
        // Stops the test on a mismatch, so the dereferences below see two filled optionals.
        ASSERT_EQ(hertz.has_value(), c.hertz.has_value());
        if (hertz) {
            // The table is rounded to four decimals, hence the tolerance.
            EXPECT_NEAR(*hertz, *c.hertz, 1e-4);
        }
    }
}

TEST(SynthNote, VocabularyReadsRawValuesExactly) {
    EXPECT_EQ(fromString<SynthStyle>("pluck"), SynthStyle::pluck);
    EXPECT_EQ(fromString<SynthStyle>("Drums"), std::nullopt);
    EXPECT_EQ(fromString<DrumKind>("hihat"), DrumKind::hihat);
    EXPECT_EQ(fromString<DrumKind>("clap"), std::nullopt);
    EXPECT_EQ(fromString<EnvelopePreset>("pad"), EnvelopePreset::pad);
    EXPECT_EQ(fromString<EnvelopePreset>(""), std::nullopt);
    for (auto style : {SynthStyle::drums, SynthStyle::synth, SynthStyle::fm, SynthStyle::pluck})
        EXPECT_EQ(fromString<SynthStyle>(toString(style)), style);
    for (auto kind : {DrumKind::kick, DrumKind::snare, DrumKind::hihat, DrumKind::tom})
        EXPECT_EQ(fromString<DrumKind>(toString(kind)), kind);
    for (auto envelope : {EnvelopePreset::pluck, EnvelopePreset::hit, EnvelopePreset::pad, EnvelopePreset::tone})
        EXPECT_EQ(fromString<EnvelopePreset>(toString(envelope)), envelope);
}

}  // namespace
}  // namespace qarn
