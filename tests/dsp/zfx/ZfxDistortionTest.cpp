/*
 * Checks the distortion effect through its output: exact pass-through at zero drive, the harmonics
 * it adds, the rounding of its settings, and the timing between its dry and shaped branches.
 * Oversampling delays the shaped signal, so the dry one has to be delayed equally, and several
 * tests compare blends with what two aligned branches would give. Settings are made before prepare
 * where a test needs them in force from the first sample, and run replaces the buffers with the
 * output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "ZfxModuleRunner.h"
#include "dsp/zfx/modules/DistortionModule.h"

namespace qarn::zfx {
namespace {

using testing::ModuleRunner;
using testing::Stereo;

// At drive 0 the wet share is zero whatever the mix, so the output must equal the input bit for
// bit, shifted by the reported latency of 0, 5 or 7 samples.
TEST(ZfxDistortionModule, DriveZeroPassesTheInputInTime) {
    for (float oversample : {0.0f, 1.0f, 2.0f}) {
        for (float mix : {0.0f, 0.5f, 1.0f}) {
            ModuleRunner r("Distortion");
            r.set("drive", 0);
            r.set("oversample", oversample);
            r.module->setMix(mix);
            r.module->prepare({48000, 512, 2});
            const int32_t latency = r.module->outputLatencySamples();
            EXPECT_EQ(latency, oversample == 0 ? 0 : oversample == 1 ? 5 : 7);
            Stereo signal(2048);
            signal.left = testing::sine(440, 48000, 2048);
            signal.right = testing::sine(660, 48000, 2048);
            // Copied before the run, which overwrites signal.
            const Stereo input = signal;
            r.run(signal);
            // Starting at the latency keeps the unsigned index from wrapping: with a latency of 5,
            // i = 4 would ask for sample -1.
            for (std::size_t i = static_cast<std::size_t>(latency); i < 2048; ++i) {
                ASSERT_EQ(signal.left[i], input.left[i - static_cast<std::size_t>(latency)])
                    << oversample << " " << mix << " " << i;
                ASSERT_EQ(signal.right[i], input.right[i - static_cast<std::size_t>(latency)]);
            }
        }
    }
}

// A symmetric curve creates odd harmonics only. Bias 0.5 is the centre, where the second harmonic
// (1000 Hz) must be under a thousandth of the third (1500 Hz); bias 1 breaks the symmetry and
// brings it up.
TEST(ZfxDistortionModule, OddHarmonicsOnlyWithoutBiasEvenWithIt) {
    for (float character : {0.0f, 1.0f, 2.0f}) {
        auto harmonics = [&](float bias) {
            ModuleRunner r("Distortion");
            r.set("character", character);
            r.set("bias", bias);
            r.set("drive", 0.8f);
            r.set("tone", 1);
            r.set("oversample", 0);
            r.module->prepare({48000, 512, 2});
            Stereo signal(48000);
            signal.left = signal.right = testing::sine(500, 48000, 48000, 0.5);
            r.run(signal);
            // Measures the last half second, after the start has settled. It holds 750 whole
            // cycles of 1500 Hz and 500 of 1000 Hz, so the strong 500 Hz tone does not leak into
            // either figure.
            return std::pair{testing::amplitudeAt(signal.left, 24000, 24000, 1500, 48000),
                             testing::amplitudeAt(signal.left, 24000, 24000, 1000, 48000)};
        };
        const auto [third, second] = harmonics(0.5f);
        EXPECT_GT(third, 0.01) << character;
        EXPECT_LT(second, third * 1e-3) << character;
        const auto [thirdBiased, secondBiased] = harmonics(1.0f);
        EXPECT_GT(secondBiased, 0.005) << character;
        EXPECT_GT(thirdBiased, 0.0);
    }
}

TEST(ZfxDistortionModule, CharacterRoundsAndCrossfades) {
    ModuleRunner r("Distortion");
    r.set("character", 1.4f);
    EXPECT_EQ(r.get("character"), 1.0f);
    // A new character restarts the crossfade at 0, which the next check relies on.
    r.set("character", 0);
    const auto& distortion = static_cast<const dsp::DistortionModule&>(*r.module);
    EXPECT_EQ(distortion.crossfadePosition(), 0.0f);
    // Without oversampling the shaper runs once per sample and side, which the count below
    // assumes: 499 frames make 998 calls and a position of 0.998. Two more frames pass 1000, and
    // the position stops at 1.
    r.set("oversample", 0);
    // About 1000 shaper calls (steps of 0.001 summed in single precision): two per stereo frame.
    Stereo signal(499, 0.3f, 0.3f);
    r.run(signal);
    EXPECT_NEAR(distortion.crossfadePosition(), 0.998f, 1e-4f);
    Stereo more(2, 0.3f, 0.3f);
    r.run(more);
    EXPECT_EQ(distortion.crossfadePosition(), 1.0f);
    // Halves round up: 1.5 gives 2 here, and 0.5 gives 1 for the oversampling below.
    r.set("character", 1.5f);
    EXPECT_EQ(r.get("character"), 2.0f);
    r.set("oversample", 0.5f);
    EXPECT_EQ(r.get("oversample"), 1.0f);
    EXPECT_EQ(r.module->outputLatencySamples(), 5);
}

// Half-wet, the dry branch stays in time with the oversampled wet one: no notch near 4.4 kHz.
TEST(ZfxDistortionModule, HalfMixDoesNotCombFilter) {
    // One period here is 11 samples, so a dry branch about 5.5 samples early would meet the wet
    // one in opposite phase and cancel it.
    const double notch = 48000.0 / 11.0;
    auto amplitude = [&](float mix) {
        ModuleRunner r("Distortion");
        // Full drive makes the wet share equal to the mix.
        r.set("drive", 1);
        r.set("level", 0);
        r.set("tone", 1);
        r.module->setMix(mix);
        r.module->prepare({48000, 512, 2});
        Stereo signal(9600);
        signal.left = signal.right = testing::sine(notch, 48000, 9600, 0.001);  // small: the shaper is linear
        r.run(signal);
        return testing::amplitudeAt(signal.left, 4800, 4800, notch, 48000);
    };
    const double dry = 0.001, wet = amplitude(1.0f);
    // Branches in phase add up to the mean of their amplitudes; the factor 0.8 leaves room for
    // small differences.
    EXPECT_GT(amplitude(0.5f), 0.8 * (dry + wet) / 2);
}

// An even blend of dry and shaped signal, at a level where the shaper is linear: the two branches
// add without cancelling anywhere from 1 to 20 kHz, so the blend stays within a fraction of a decibel
// of the sum of its branches' magnitudes. A dry branch off by a sample and a half would lose several
// decibels above a few kilohertz.
TEST(ZfxDistortionModule, EvenBlendHasNoCombNotch) {
    for (float oversample : {1.0f, 2.0f}) {
        auto impulseResponse = [&](float mix) {
            ModuleRunner r("Distortion");
            r.set("drive", 0.5f);  // the wet share is mix × drive: one half at mix 1
            r.set("tone", 1);
            r.set("oversample", oversample);
            r.module->setMix(mix);
            r.module->prepare({48000, 512, 2});
            Stereo signal(4096);
            // The pulse is tiny so that the shaper stays linear; only then can the blend be taken
            // apart by subtraction below.
            signal.left[64] = signal.right[64] = 1e-3f;
            r.run(signal);
            return signal.left;
        };
        // Mix 0 yields the delayed dry signal alone. Mix 1 at drive 0.5 yields half dry plus half
        // shaped.
        const std::vector<float> dry = impulseResponse(0.0f), blend = impulseResponse(1.0f);
        auto spectrum = [](const std::vector<float>& x, double freq) {
            std::complex<double> sum;
            for (std::size_t n = 0; n < x.size(); ++n)
                sum += static_cast<double>(x[n]) * std::polar(1.0, -2 * M_PI * freq * static_cast<double>(n) / 48000);
            return sum;
        };
        double worst = 0;
        for (double freq = 1000; freq <= 20000; freq += 250) {
            const std::complex<double> halfDry = 0.5 * spectrum(dry, freq);
            const std::complex<double> whole = spectrum(blend, freq);
            // What remains of the blend after taking out its dry half is the shaped half, with its
            // phase kept.
            const std::complex<double> halfWet = whole - halfDry;
            // Zero when the branches are in phase, and never negative apart from rounding, since a
            // sum cannot exceed its parts' magnitudes. Equal branches 1.5 samples apart are 90
            // degrees out at 8 kHz, which would read as 3 dB.
            const double loss = 20 * std::log10((std::abs(halfDry) + std::abs(halfWet)) / std::abs(whole));
            worst = std::max(worst, loss);
        }
        EXPECT_LT(worst, 0.5) << oversample;
    }
}

TEST(ZfxDistortionModule, SidesKeepSeparateHistoriesAndMonoIsCopied) {
    ModuleRunner r("Distortion");
    r.set("oversample", 2);
    r.module->prepare({48000, 512, 2});
    Stereo signal(4800);
    signal.left = testing::sine(440, 48000, 4800);
    r.run(signal);
    // The silent side must stay at exactly zero: any filter state shared with the left would leak
    // the sine into it.
    EXPECT_EQ(testing::peakOf(signal.right, 0, 4800), 0.0);
    EXPECT_GT(testing::peakOf(signal.left, 0, 4800), 0.1);

    ModuleRunner mono("Distortion");
    // The second buffer starts at 9, so equality with the left shows that the mono result was
    // written over it.
    std::vector<float> left = testing::sine(440, 48000, 4800), second(4800, 9.0f);
    mono.runMono(left, second);
    EXPECT_EQ(left, second);
}

}  // namespace
}  // namespace qarn::zfx
