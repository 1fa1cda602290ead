/*
 * Checks how JSON arguments become a SynthSpec: which values are read, which are replaced by
 * defaults, and which make the parse fail with a fixed message. The helpers parsed and refusal
 * both call SynthSpec::parse and look at opposite sides of its result, so a table row needs just
 * the JSON text and what to expect. Two further tests cover the enum spellings and the pitch names
 * that the spec's strings rely on.
 */
#include "audio/sources/synth/SynthSpec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace qarn {
namespace {

// For input that must parse. A refusal is recorded as a failure with its message, and a default
// spec is returned so that the caller can carry on.
SynthSpec parsed(const char* text) {
    const auto result = SynthSpec::parse(Json::parse(text));
    if (const auto* error = std::get_if<AICommandError>(&result)) {
        ADD_FAILURE() << text << " refused: " << error->message();
        return {};
    }
    return std::get<SynthSpec>(result);
}

// The counterpart of parsed: yields the error message, or nullopt when the text was accepted. A
// row that expects nullopt therefore asserts success.
std::optional<std::string> refusal(const char* text) {
    const auto result = SynthSpec::parse(Json::parse(text));
    if (const auto* error = std::get_if<AICommandError>(&result)) return error->message();
    return std::nullopt;
}

TEST(SynthSpec, ParsesTheArgumentsItReads) {
    using Voice = SynthSpec::DrumVoiceSpec;
    // Comparing whole specs shows that a lone style leaves the other compared fields at their
    // defaults.
    SynthSpec drumsOnly;
    drumsOnly.style = SynthStyle::drums;
    EXPECT_EQ(parsed(R"({"style":"drums"})"), drumsOnly);

    const SynthSpec full = parsed(R"({"style":"fm","waveform":"triangle","notes":["C4","E4"],
        "voices":[{"voice":"kick","beats":[0,1.9,-1]},{"voice":"hihat","beats":[2],"velocity":200}],
        "opts":{"env":"pad","vel":64,"fmRatio":3.5,"fmIndex":0.5,"damping":0.9,"source":"sfz"}})");
    EXPECT_EQ(full.style, SynthStyle::fm);
    EXPECT_EQ(full.waveform, CCWaveform::Shape::triangle);
    EXPECT_EQ(full.notes, (std::vector<std::string>{"C4", "E4"}));
    ASSERT_EQ(full.voices.size(), 2u);
    // Fractional beats are cut toward zero (1.9 becomes 1), negative ones are kept, and a voice
    // without a velocity gets 1.0.
    EXPECT_EQ(full.voices[0], (Voice{DrumKind::kick, {0, 1, -1}, 1.0f}));
    EXPECT_EQ(full.voices[1].kind, DrumKind::hihat);
    // A voice's velocity is divided by 127 but not capped: 200 / 127 = 1.5748. The vel option
    // behaves differently, since there 200 ends up as 1.0.
    EXPECT_NEAR(full.voices[1].velocity, 1.5748f, 1e-4);
    EXPECT_EQ(full.envelope, EnvelopePreset::pad);
    EXPECT_FLOAT_EQ(full.velocity, 64.0f / 127);
    EXPECT_EQ(full.fmRatio, 3.5);
    EXPECT_EQ(full.fmIndex, 0.5);
    // The JSON key is "damping" while the field is pluckDamping.
    EXPECT_EQ(full.pluckDamping, 0.9);
    EXPECT_EQ(full.renderSource, SynthRenderSource::sfz);
}

// Bad optional values don't refuse the command. A vel outside 0 to 127 is clamped, while one of
// the wrong type, such as "64", leaves the default 0.9. A list with one wrongly typed element is
// dropped whole: ["C4",60] gives no notes, not one.
TEST(SynthSpec, OptionValuesAndMisplacedKeys) {
    const struct {
        const char* json;
        std::function<void(const SynthSpec&)> check;
    } cases[]{
        {R"({"style":"synth","opts":{"vel":127}})", [](const SynthSpec& s) { EXPECT_EQ(s.velocity, 1.0f); }},
        {R"({"style":"synth","opts":{"vel":200}})", [](const SynthSpec& s) { EXPECT_EQ(s.velocity, 1.0f); }},
        {R"({"style":"synth","opts":{"vel":-5}})", [](const SynthSpec& s) { EXPECT_EQ(s.velocity, 0.0f); }},
        {R"({"style":"synth","opts":{"vel":"64"}})", [](const SynthSpec& s) { EXPECT_EQ(s.velocity, 0.9f); }},
        {R"({"style":"synth","notes":["C4",60]})", [](const SynthSpec& s) { EXPECT_TRUE(s.notes.empty()); }},
        {R"({"style":"drums","voices":"kick"})", [](const SynthSpec& s) { EXPECT_TRUE(s.voices.empty()); }},
        {R"({"style":"drums","voices":[{"voice":"kick","beats":[0]},3]})",
         [](const SynthSpec& s) { EXPECT_TRUE(s.voices.empty()); }},
        {R"({"style":"fm","opts":7})",
         [](const SynthSpec& s) {
             // A non-object opts counts as absent, so the result must equal a spec with nothing
             // but its style set.
             SynthSpec defaults;
             defaults.style = SynthStyle::fm;
             EXPECT_EQ(s, defaults);
         }},
        {R"({"style":"drums","opts":{"source":"SFZ"}})",
         [](const SynthSpec& s) { EXPECT_EQ(s.renderSource, SynthRenderSource::math); }},
        {R"({"style":"synth","opts":{"env":"Pad"}})",
         [](const SynthSpec& s) { EXPECT_EQ(s.envelope, EnvelopePreset::tone); }},
        {R"({"style":"synth","waveform":"Sine"})", [](const SynthSpec& s) { EXPECT_EQ(s.waveform, std::nullopt); }},
        {R"({"style":"fm","fmRatio":5,"env":"hit","vel":10,"opts":{"waveform":"square","notes":["A4"],
            "voices":[{"voice":"tom","beats":[1]}]}})",
         [](const SynthSpec& s) {
             // Keys are read at their own level only. Here fmRatio, env and vel stand outside opts
             // while waveform, notes and voices stand inside it, so none of them may change the
             // spec.
             SynthSpec defaults;
             defaults.style = SynthStyle::fm;
             EXPECT_EQ(s, defaults);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        c.check(parsed(c.json));
    }
}

// Separates what refuses the command from what is merely ignored. A voice object with a missing or
// unknown name, or without a list of numeric beats, is an error even when an earlier voice is
// valid. An empty beats list is accepted.
TEST(SynthSpec, RefusesAMissingStyleAndInvalidVoices) {
    const struct {
        const char* json;
        std::optional<std::string> message;
    } cases[]{
        {R"({})", SynthSpec::styleErrorMessage},
        {R"({"style":"Drums"})", SynthSpec::styleErrorMessage},
        {R"({"style":3})", SynthSpec::styleErrorMessage},
        {R"([1,2])", SynthSpec::styleErrorMessage},
        // The style is checked before the voices.
        {R"({"style":"bells","voices":[{}]})", SynthSpec::styleErrorMessage},
        {R"({"style":"drums","voices":[{}]})", SynthSpec::voicesErrorMessage},
        {R"({"style":"drums","voices":[{"voice":"cowbell","beats":[0]}]})", SynthSpec::voicesErrorMessage},
        {R"({"style":"drums","voices":[{"voice":"kick"}]})", SynthSpec::voicesErrorMessage},
        {R"({"style":"drums","voices":[{"beats":[0]}]})", SynthSpec::voicesErrorMessage},
        {R"({"style":"drums","voices":[{"voice":"kick","beats":[0,"1"]}]})", SynthSpec::voicesErrorMessage},
        {R"({"style":"drums","voices":[{"voice":"kick","beats":2}]})", SynthSpec::voicesErrorMessage},
        {R"({"style":"drums","voices":[{"voice":"kick","beats":[0]},{"voice":7,"beats":[1]}]})",
         SynthSpec::voicesErrorMessage},
        {R"({"style":"drums","voices":[{"voice":"snare","beats":[]}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(refusal(c.json), c.message);
    }
    // Pins the literal texts, because the table compares against the constants and would still
    // pass if their wording changed.
    EXPECT_EQ(std::string(SynthSpec::styleErrorMessage), "generateAudio 缺少有效 style（drums/synth/fm/pluck）");
    EXPECT_EQ(std::string(SynthSpec::voicesErrorMessage), "voices 需要 {voice, beats}（voice: kick/snare/hihat/tom）");
}

// Matching is case-sensitive and does no trimming, so "Pluck" and " sfz" are unknown. The loops
// check that toString yields a spelling that fromString reads back to the same value.
TEST(SynthSpec, RawValuesAreExact) {
    EXPECT_EQ(fromString<SynthStyle>("pluck"), SynthStyle::pluck);
    EXPECT_EQ(fromString<SynthStyle>("Pluck"), std::nullopt);
    EXPECT_EQ(fromString<DrumKind>("hihat"), DrumKind::hihat);
    EXPECT_EQ(fromString<DrumKind>("hi-hat"), std::nullopt);
    EXPECT_EQ(fromString<EnvelopePreset>("hit"), EnvelopePreset::hit);
    EXPECT_EQ(fromString<SynthRenderSource>("sfz"), SynthRenderSource::sfz);
    EXPECT_EQ(fromString<SynthRenderSource>(" sfz"), std::nullopt);
    for (SynthStyle s : {SynthStyle::drums, SynthStyle::synth, SynthStyle::fm, SynthStyle::pluck})
        EXPECT_EQ(fromString<SynthStyle>(toString(s)), s);
    for (DrumKind k : {DrumKind::kick, DrumKind::snare, DrumKind::hihat, DrumKind::tom})
        EXPECT_EQ(fromString<DrumKind>(toString(k)), k);
    for (EnvelopePreset e : {EnvelopePreset::pluck, EnvelopePreset::hit, EnvelopePreset::pad, EnvelopePreset::tone})
        EXPECT_EQ(fromString<EnvelopePreset>(toString(e)), e);
    EXPECT_EQ(fromString<EnvelopePreset>(""), std::nullopt);
}

TEST(SynthNote, PitchNames) {
    // Spaces and tabs around the name are ignored, but not a newline or an inner space. The letter
    // may be in either case, the flat sign must be a lowercase b: "bb3" is B flat, "BB3" is
    // refused. The huge octaves test different limits: C768614336404564650 fits in 64 bits, but
    // times 12 semitones it is 9223372036854775800, just 7 below the maximum, and C9999 fits
    // easily while its frequency is beyond a double.
    const struct {
        const char* name;
        std::optional<double> hz;
    } cases[]{
        {"A4", 440.0},
        {"a2", 110.0},
        {"C4", 261.6256},
        {"Bb3", 233.0819},
        {"bb3", 233.0819},
        {"E#4", 349.2282},
        {"Cb4", 246.9417},
        {"C-1", 8.1758},
        {" \tA4 \t", 440.0},
        {"A+4", 440.0},
        {"G9", 12543.8540},
        {"H4", std::nullopt},
        {"C", std::nullopt},
        {"C#", std::nullopt},
        {"BB3", std::nullopt},
        {"C 4", std::nullopt},
        {"A4\n", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"A4.0", std::nullopt},
        {"A-", std::nullopt},
        {"A#b4", std::nullopt},
        {"Ａ4", std::nullopt},
        {"C99999999999999999999", std::nullopt},
        {"C768614336404564650", std::nullopt},
        {"C9999", std::nullopt},
        {"A9223372036854775807", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hz = SynthNote::frequency(c.name);
        ASSERT_EQ(hz.has_value(), c.hz.has_value());
        if (hz) {
            // Half a unit of the table's fourth decimal, the most that rounding can account for.
            EXPECT_NEAR(*hz, *c.hz, 5e-5);
        }
    }
}

}  // namespace
}  // namespace qarn
