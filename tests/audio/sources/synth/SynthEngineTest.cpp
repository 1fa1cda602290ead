#include "audio/sources/synth/SynthEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "platform/ChildProcess.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Shape = CCWaveform::Shape;

SynthSpec drums(std::vector<SynthSpec::DrumVoiceSpec> voices) {
    SynthSpec synth;
    synth.style = SynthStyle::drums;
    synth.voices = std::move(voices);
    return synth;
}

SynthSpec chord(SynthStyle style, std::vector<std::string> notes) {
    SynthSpec synth;
    synth.style = style;
    synth.notes = std::move(notes);
    return synth;
}

float peakOf(const std::vector<float>& samples, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    float peak = 0;
    for (std::size_t i = from; i < std::min(to, samples.size()); ++i) peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

bool silent(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    return peakOf(samples, from, to) == 0.0f;
}

TEST(SynthEngine, EnvelopeLevels) {
    using E = SynthEngine::Envelope;
    const E clamped(-1, -2, 1.5f, -3);
    EXPECT_EQ(clamped.attack, 0);
    EXPECT_EQ(clamped.decay, 0);
    EXPECT_EQ(clamped.sustain, 1.0f);
    EXPECT_EQ(clamped.release, 0);
    const struct {
        const E& envelope;
        double t, duration;
        float level;
    } cases[]{
        {E::tone, 0, 1, 0},
        {E::tone, 0.01, 1, 0.5f},
        {E::tone, 0.045, 1, 0.925f},
        {E::tone, 0.5, 1, 0.85f},
        {E::tone, 0.925, 1, 0.425f},
        {E::tone, 1, 1, 0},
        {E::tone, 5, 1, 0},
        {E::tone, -1, 1, 0},
        {E::tone, 0.5, 0, 0},
        {E::pad, 0.1, 2, 0.5f},
        {E::pad, 0.25, 2, 0.875f},
        {E::pluck, 0.5, 2, 0},
        // A note shorter than attack, decay and release is released from where its decay ends.
        {E::tone, 0.07, 0.1, 0.85f},
        {E::hit, 0.001, 1, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.t << " of " << c.duration);
        EXPECT_NEAR(c.envelope.value(c.t, c.duration), c.level, 1e-5);
    }
    EXPECT_EQ(&E::preset(EnvelopePreset::hit), &E::hit);
}

TEST(SynthEngine, FinalizeNormalisesBeforeItFades) {
    // 1 kHz: fades of 10 samples.
    std::vector<float> flat(40, -0.5f);
    flat[20] = 2.0f;
    const auto out = SynthEngine::finalize(flat, 1000);
    ASSERT_EQ(out.size(), 40u);
    EXPECT_EQ(out[20], 0.89f);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(out[i], -0.5f * 0.89f / 2.0f * float(i) / 10) << i;
    for (std::size_t j = 30; j < 40; ++j) EXPECT_FLOAT_EQ(out[j], -0.5f * 0.89f / 2.0f * float(39 - j) / 10) << j;
    EXPECT_EQ(out.front(), 0.0f);
    EXPECT_EQ(out.back(), 0.0f);
    // Shorter than a fade: only the fade in, over all samples.
    const auto shortOne = SynthEngine::finalize({1, 1, 1, 1}, 1000);
    EXPECT_EQ(shortOne, (std::vector<float>{0, 0.89f * 0.25f, 0.89f * 0.5f, 0.89f * 0.75f}));
    // Silence stays as it is, not-a-number samples become silence.
    EXPECT_EQ(SynthEngine::finalize({0, 0, 0}, 1000), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(SynthEngine::finalize({}, 1000), std::vector<float>{});
    EXPECT_EQ(SynthEngine::finalize({NAN, INFINITY, 0}, 1000), (std::vector<float>{0, 0, 0}));
}

TEST(SynthEngine, DrumPatternsPlaceOneHitPerVoiceOnTheBeats) {
    const double rate = 44100;
    // 120 BPM, 4/4, two bars of 2 s each; a kick on beats 1 and 3 (0.5 s and 1.5 s in).
    SynthRandom random(7);
    const auto out = SynthEngine::renderSegment(drums({{DrumKind::kick, {1, 3, 4, -1}, 1.0f}}), 4.0, 2, 0.5, 4, rate,
                                                random);
    ASSERT_EQ(out.size(), 176400u);
    const std::size_t beat = 22050;
    const std::size_t kickLength = 13230;  // 0.3 s
    EXPECT_TRUE(silent(out, 0, beat));
    EXPECT_TRUE(silent(out, beat + kickLength, 3 * beat));
    EXPECT_TRUE(silent(out, 3 * beat + kickLength, 5 * beat));
    // Beat 4 and beat -1 strike nothing: nothing between the bar's last hit and the next bar's first.
    EXPECT_TRUE(silent(out, 7 * beat + kickLength, out.size()));
    EXPECT_FALSE(silent(out, beat, beat + kickLength));
    // Every strike of the voice is the same hit, noise included (away from the fades).
    for (std::size_t at : {3 * beat, 5 * beat, 7 * beat})
        EXPECT_TRUE(std::equal(out.begin() + beat, out.begin() + beat + kickLength, out.begin() + at)) << at;
    EXPECT_NEAR(peakOf(out), 0.89f, 1e-6);

    // Reproducible with a seed, different with another.
    SynthRandom first(7), again(7), other(8);
    const auto synth = drums({{DrumKind::kick, {1, 3}, 1.0f}, {DrumKind::hihat, {0, 2}, 0.5f}});
    const auto once = SynthEngine::renderSegment(synth, 4.0, 2, 0.5, 4, rate, first);
    EXPECT_EQ(once, SynthEngine::renderSegment(synth, 4.0, 2, 0.5, 4, rate, again));
    EXPECT_NE(once, SynthEngine::renderSegment(synth, 4.0, 2, 0.5, 4, rate, other));
}

TEST(SynthEngine, DrumEdgeCases) {
    const double rate = 1000;
    SynthRandom random(1);
    const struct {
        const char* name;
        SynthSpec synth;
        double duration;
        int64_t bars, beatsPerBar;
        std::size_t length;
        bool audible;
    } cases[]{
        {"no voices", drums({}), 2.0, 1, 4, 2000, false},
        {"no bars", drums({{DrumKind::snare, {0}, 1.0f}}), 2.0, 0, 4, 2000, false},
        {"no beats per bar", drums({{DrumKind::snare, {0}, 1.0f}}), 2.0, 1, 0, 2000, false},
        {"zero length still gives one sample", drums({{DrumKind::tom, {0}, 1.0f}}), 0.0, 1, 4, 1, false},
        {"beat past the output", drums({{DrumKind::tom, {3}, 1.0f}}), 1.0, 1, 4, 1000, false},
        {"all four drums",
         drums({{DrumKind::kick, {0}}, {DrumKind::snare, {1}}, {DrumKind::hihat, {2}}, {DrumKind::tom, {3}}}), 2.0, 1,
         4, 2000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = SynthEngine::renderSegment(c.synth, c.duration, c.bars, 0.5, c.beatsPerBar, rate, random);
        EXPECT_EQ(out.size(), c.length);
        EXPECT_EQ(peakOf(out) > 0, c.audible);
    }
    // A hit running past the end is cut: a tom on beat 1 of a 0.6 s segment.
    const auto cut = SynthEngine::renderSegment(drums({{DrumKind::tom, {1}, 1.0f}}), 0.6, 1, 0.5, 4, rate, random);
    ASSERT_EQ(cut.size(), 600u);
    EXPECT_TRUE(silent(cut, 0, 500));
    EXPECT_FALSE(silent(cut, 500, 590));
    // A lone kick on beat 0 peaks inside the fade in: normalised first, so it ends below 0.89.
    const auto lone = SynthEngine::renderSegment(drums({{DrumKind::kick, {0}, 1.0f}}), 1.0, 1, 0.5, 4, 44100, random);
    EXPECT_EQ(lone.front(), 0.0f);
    EXPECT_LT(peakOf(lone), 0.89f);
    EXPECT_GT(peakOf(lone), 0.5f);
}

TEST(SynthEngine, DrumVelocityScalesTheHitBeforeNormalising) {
    // Two voices of one drum: their relative level follows velocity; 1.5 plays as 1.0 and a
    // negative velocity at 0.25. The tom has no noise, so its hits compare exactly.
    const double rate = 8000;
    SynthRandom random(3);
    const auto out = SynthEngine::renderSegment(
        drums({{DrumKind::tom, {0}, 1.5f}, {DrumKind::tom, {2}, -1.0f}, {DrumKind::tom, {1}, 1.0f}}), 2.0, 1, 0.5, 4,
        rate, random);
    // The same stretch of each hit, past the fade in of the first.
    const float loud = peakOf(out, 4100, 6400);    // beat 1, velocity 1.0
    const float loudest = peakOf(out, 100, 2400);  // beat 0, velocity 1.5
    const float soft = peakOf(out, 8100, 10400);   // beat 2, negative
    EXPECT_NEAR(soft / loud, 0.25f, 1e-6);
    EXPECT_FLOAT_EQ(loudest, loud);
}

TEST(SynthEngine, ChordSegments) {
    const double rate = 48000;
    SynthRandom random(11);
    // One second has 48000 samples, and an A4 sine completes 440 periods in it.
    const auto a4 = SynthEngine::renderSegment(chord(SynthStyle::synth, {"A4"}), 1.0, 0, 0, 0, rate, random);
    ASSERT_EQ(a4.size(), 48000u);
    int rising = 0;
    for (std::size_t i = 1; i < a4.size(); ++i) rising += a4[i - 1] < 0 && a4[i] > 0;
    EXPECT_EQ(rising, 439);  // between the 440 periods
    EXPECT_EQ(a4.front(), 0.0f);
    EXPECT_EQ(a4.back(), 0.0f);
    EXPECT_NEAR(peakOf(a4), 0.89f, 1e-6);

    // Notes that are not pitch names sound as silence of the full length.
    const auto none = SynthEngine::renderSegment(chord(SynthStyle::synth, {"H4", "C"}), 1.0, 0, 0, 0, rate, random);
    EXPECT_EQ(none, std::vector<float>(48000, 0.0f));

    // The velocity drops out in the normalisation.
    for (SynthStyle style : {SynthStyle::synth, SynthStyle::fm}) {
        auto soft = chord(style, {"C4", "E4", "G4"});
        auto loud = soft;
        soft.velocity = 0.2f;
        loud.velocity = 1.0f;
        const auto a = SynthEngine::renderSegment(soft, 0.5, 0, 0, 0, rate, random);
        const auto b = SynthEngine::renderSegment(loud, 0.5, 0, 0, 0, rate, random);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << i;
    }
    // Plucks with one seed repeat; a damping above 1 acts as 1.
    auto pluck = chord(SynthStyle::pluck, {"E2"});
    pluck.pluckDamping = 1.5;
    auto unity = pluck;
    unity.pluckDamping = 1.0;
    SynthRandom first(5), second(5);
    EXPECT_EQ(SynthEngine::renderSegment(pluck, 0.5, 0, 0, 0, rate, first),
              SynthEngine::renderSegment(unity, 0.5, 0, 0, 0, rate, second));
}

TEST(SynthEngine, OscillatorShapes) {
    SynthRandom random(2);
    const SynthEngine::Envelope flat(0, 0, 1.0f, 0);
    // 1 Hz at 4 samples a second: samples at phases 0, 1/4, 1/2 and 3/4.
    const struct {
        Shape shape;
        std::vector<float> samples;
    } cases[]{
        {Shape::square, {1, 1, -1, -1}},  // low at exactly half the period
        {Shape::sawtooth, {-1, -0.5f, 0, 0.5f}}, {Shape::triangle, {-1, 0, 1, 0}},
        {Shape::linear, {-1, -0.5f, 0, 0.5f}},  // follows the note's progress
        {Shape::step, {-1, -1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.shape)));
        EXPECT_EQ(SynthEngine::renderOscillator(c.shape, 1, 1, flat, 1, 4, random), c.samples);
    }
    // The step shape is a negative pulse that follows the envelope.
    const auto step = SynthEngine::renderOscillator(Shape::step, 440, 1, SynthEngine::Envelope::tone, 0.5f, 100,
                                                    random);
    EXPECT_FLOAT_EQ(step[1], -0.5f * SynthEngine::Envelope::tone.value(0.01, 1));
    EXPECT_FLOAT_EQ(step[50], -0.5f * 0.85f);
    const auto noise = SynthEngine::renderOscillator(Shape::noise, 1, 1, flat, 1, 1000, random);
    EXPECT_LE(peakOf(noise), 1.0f);
    EXPECT_GT(*std::max_element(noise.begin(), noise.end()), 0.9f);
    EXPECT_LT(*std::min_element(noise.begin(), noise.end()), -0.9f);
    EXPECT_TRUE(SynthEngine::renderOscillator(Shape::sine, 0, 1, flat, 1, 4, random).empty());
    EXPECT_TRUE(SynthEngine::renderFM(-1, 2, 3, 1, flat, 1, 4).empty());
    EXPECT_TRUE(SynthEngine::renderPluck(440, 0, 0.99, 1, 4, random).empty());
}

TEST(SynthEngine, PluckLoopOfTwoAboveTheSampleRate) {
    SynthRandom random(9);
    const auto out = SynthEngine::renderPluck(50000, 10, 1.0, 1, 1000, random);
    ASSERT_EQ(out.size(), 10000u);
    // The same string by hand: a loop of two values from the same draws.
    SynthRandom same(9);
    float loop[2] = {same.noise(), same.noise()};
    for (std::size_t i = 0, k = 0; i < 100; ++i, k ^= 1) {
        loop[k] = static_cast<float>((double(loop[k]) + loop[k ^ 1]) * 0.5);
        EXPECT_EQ(out[i], loop[k]) << i;
    }
}

// The pitch numpy finds in mono samples: with "spectrum" the strongest partial (a Hann-windowed,
// zero-padded FFT with a parabolic fit around the largest bin); with "period" the repetition rate
// (the largest autocorrelation between 1/2000 s and 1/40 s of lag, parabolically fitted), for a
// plucked string whose strongest partial need not be its fundamental.
double numpyPitch(const std::vector<float>& samples, double rate, const char* method) {
    static const std::string python = testing::pythonWith("numpy", "python3-numpy").string();
    testing::TempDir dir;
    const auto file = dir / "tone.f32";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    }
    ProcessOptions options;
    options.arguments = {python, "-c", R"(import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
rate = float(sys.argv[2])
n = 1 << 18
def fit(values, k):
    a, b, c = values[k - 1:k + 2]
    return k + 0.5 * (a - c) / (a - 2 * b + c)
if sys.argv[3] == "spectrum":
    spectrum = np.log(np.abs(np.fft.rfft(x * np.hanning(len(x)), n)) + 1e-300)
    print(fit(spectrum, int(np.argmax(spectrum[1:])) + 1) * rate / n)
else:
    power = np.abs(np.fft.rfft(x, n)) ** 2
    correlation = np.fft.irfft(power, n)
    low, high = int(rate / 2000), int(rate / 40)
    print(rate / fit(correlation, low + int(np.argmax(correlation[low:high]))))
)", file.string(), std::to_string(rate), method};
    const ProcessResult result = runProcess(options);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.text;
    return std::stod(result.output.text.empty() ? "0" : result.output.text);
}

TEST(SynthEngine, NumpyHearsTheRequestedPitch) {
    const double rate = 44100;
    const struct {
        const char* name;
        SynthSpec synth;
        double hz;
        double tolerance;  // relative
        const char* method = "spectrum";
    } cases[]{
        {"sine", chord(SynthStyle::synth, {"A4"}), 440.0, 1e-3},
        {"square",
         [] {
             auto s = chord(SynthStyle::synth, {"C5"});
             s.waveform = Shape::square;
             return s;
         }(),
         523.2511, 1e-3},
        {"sawtooth",
         [] {
             auto s = chord(SynthStyle::synth, {"E3"});
             s.waveform = Shape::sawtooth;
             return s;
         }(),
         164.8138, 1e-3},
        {"triangle",
         [] {
             auto s = chord(SynthStyle::synth, {"G4"});
             s.waveform = Shape::triangle;
             return s;
         }(),
         391.9954, 1e-3},
        // A small index keeps the carrier the strongest partial.
        {"fm",
         [] {
             auto s = chord(SynthStyle::fm, {"D4"});
             s.fmIndex = 0.5;
             return s;
         }(),
         293.6648, 1e-3},
        // The string's loop is a whole number of samples, and its averaging filter adds half a
        // sample of delay: the pitch lies within a few cents.
        {"pluck", chord(SynthStyle::pluck, {"A3"}), 220.0, 1e-2, "period"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SynthRandom random(4);
        const auto samples = SynthEngine::renderSegment(c.synth, 1.0, 0, 0, 0, rate, random);
        const double heard = numpyPitch(samples, rate, c.method);
        EXPECT_NEAR(heard / c.hz, 1.0, c.tolerance) << heard;
    }
}

}  // namespace
}  // namespace qarn
