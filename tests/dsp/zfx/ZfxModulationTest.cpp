#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ZfxModuleRunner.h"
#include "dsp/zfx/modules/PhaserModule.h"

namespace qarn::zfx {
namespace {

using testing::ModuleRunner;
using testing::Stereo;

// On DC the output is the gain: 1 − depth × (1 − (0.5·t + 0.5)) with t the LFO value.
TEST(ZfxTremoloModule, GainFollowsTheFormulaOnDc) {
    struct Case {
        float depth, waveform;
    };
    for (const Case c : {Case{1, 0}, Case{0.5f, 0}, Case{1, 1}, Case{0.7f, 2}, Case{0, 0}}) {
        ModuleRunner r("Tremolo");
        r.set("rate_hz", 4);
        r.set("depth", c.depth);
        r.set("waveform", c.waveform);
        r.module->prepare({48000, 512, 2});
        Stereo signal(12000, 1.0f, 1.0f);
        r.run(signal);
        for (std::size_t i = 0; i < 12000; i += 97) {
            const double p = std::fmod(static_cast<double>(i) * 4.0 / 48000.0, 1.0);
            auto wave = [&](double q) {
                q = std::fmod(q, 1.0);
                if (c.waveform == 0) return std::sin(2 * M_PI * q);
                if (c.waveform == 1) return 4 * std::fabs(q - std::floor(q + 0.5)) - 1;
                return 2 * q - 1;
            };
            const double gainLeft = 1 - c.depth * (1 - (0.5 * wave(p) + 0.5));
            const double gainRight = 1 - c.depth * (1 - (0.5 * wave(p + 0.25) + 0.5));
            ASSERT_NEAR(signal.left[i], gainLeft, 2e-3) << c.depth << " " << c.waveform << " " << i;
            ASSERT_NEAR(signal.right[i], gainRight, 2e-3) << c.depth << " " << c.waveform << " " << i;
        }
        if (c.depth == 1 && c.waveform == 0) {
            EXPECT_NEAR(testing::peakOf(signal.left, 0, 12000), 1.0, 1e-3);
            EXPECT_NEAR(*std::min_element(signal.left.begin(), signal.left.end()), 0.0, 1e-3);
        }
    }
}

TEST(ZfxTremoloModule, WaveformRoundsAndMonoIsCopied) {
    ModuleRunner r("Tremolo");
    r.set("waveform", 1.6f);
    EXPECT_EQ(r.get("waveform"), 2.0f);
    r.set("waveform", 3);
    EXPECT_EQ(r.get("waveform"), 2.0f);  // the square cannot be chosen
    r.set("waveform", 1.4f);
    EXPECT_EQ(r.get("waveform"), 1.0f);

    ModuleRunner mono("Tremolo");
    mono.set("depth", 1);
    std::vector<float> left(4800, 0.5f), second(4800, 9.0f);
    mono.runMono(left, second);
    EXPECT_EQ(left, second);
    EXPECT_LT(*std::min_element(left.begin(), left.end()), 0.4f);
}

// With depth 0 the chorus is a plain 25 ms delay blended with the dry signal; with depth each
// voice's delay is 25 ms + 7 ms × its LFO × depth.
TEST(ZfxChorusModule, DelaysFollowTheFormulaOnPulses) {
    ModuleRunner flat("Chorus");
    flat.set("depth", 0);
    flat.module->prepare({48000, 512, 2});
    Stereo pulse(4800);
    pulse.left[10] = 1.0f;
    pulse.right[20] = 1.0f;
    flat.run(pulse);
    for (std::size_t i = 0; i < 4800; ++i) {
        const float left = i == 10 ? 0.5f : i == 1210 ? 0.5f : 0.0f;  // dry half, wet half (two voices)
        const float right = i == 20 ? 0.5f : i == 1220 ? 0.5f : 0.0f;
        ASSERT_NEAR(pulse.left[i], left, 1e-6f) << i;
        ASSERT_NEAR(pulse.right[i], right, 1e-6f) << i;
    }

    // Full depth, fully wet, DC in: the delay moves, DC stays DC once the lines are full.
    ModuleRunner deep("Chorus");
    deep.set("depth", 1);
    deep.module->setMix(1);
    deep.module->prepare({48000, 512, 2});
    Stereo dc(9600, 0.5f, 0.5f);
    deep.run(dc);
    for (std::size_t i = 2000; i < 9600; ++i) ASSERT_NEAR(dc.left[i], 0.5f, 1e-6f) << i;

    // A pulse at full depth comes back at 25 ms + 7 ms × sin(2π × (phase + offset)) × depth per voice.
    ModuleRunner swept("Chorus");
    swept.set("depth", 1);
    swept.set("rate_hz", 0.1f);
    swept.module->setMix(1);
    swept.module->prepare({48000, 512, 2});
    Stereo one(4800);
    one.left[0] = 1.0f;
    swept.run(one);
    // Voice 0 (offset 0) near delay 1200 samples; voice 1 (offset 0.25) near 1200 + 336.
    EXPECT_GT(testing::peakOf(one.left, 1195, 1206), 0.2);
    EXPECT_GT(testing::peakOf(one.left, 1520, 1545), 0.2);
}

TEST(ZfxChorusModule, MonoIsCopied) {
    ModuleRunner mono("Chorus");
    std::vector<float> left = testing::sine(300, 48000, 4800), second(4800, 9.0f);
    mono.runMono(left, second);
    EXPECT_EQ(left, second);
}

TEST(ZfxFlangerModule, FeedbackLimitDelayAndMono) {
    ModuleRunner r("Flanger");
    r.set("feedback", 0.93f);
    EXPECT_FLOAT_EQ(r.get("feedback"), 0.93f);
    r.set("feedback", 2);
    EXPECT_FLOAT_EQ(r.get("feedback"), 0.95f);

    // Depth 0, feedback 0: a plain 5 ms delay blended half and half.
    ModuleRunner flat("Flanger");
    flat.set("depth", 0);
    flat.set("feedback", 0);
    flat.module->prepare({48000, 512, 2});
    Stereo pulse(1024);
    pulse.left[3] = 1.0f;
    flat.run(pulse);
    for (std::size_t i = 0; i < 1024; ++i) {
        ASSERT_NEAR(pulse.left[i], i == 3 || i == 243 ? 0.5f : 0.0f, 1e-6f) << i;
        ASSERT_EQ(pulse.right[i], 0.0f);
    }

    // With feedback the echo recurs every 5 ms and a sample, scaled by the feedback (DC-blocked).
    ModuleRunner echoing("Flanger");
    echoing.set("depth", 0);
    echoing.set("feedback", 0.5f);
    echoing.module->setMix(1);
    echoing.module->prepare({48000, 512, 2});
    Stereo again(1024);
    again.left[3] = 1.0f;
    echoing.run(again);
    EXPECT_NEAR(again.left[243], 1.0f, 1e-6f);
    EXPECT_NEAR(again.left[484], 0.5f, 0.01f);  // the feedback state is a sample old

    ModuleRunner mono("Flanger");
    std::vector<float> left = testing::sine(300, 48000, 4800), second(4800, 9.0f);
    mono.runMono(left, second);
    EXPECT_EQ(left, second);
}

TEST(ZfxPhaserModule, FeedbackLimitAndMono) {
    ModuleRunner r("Phaser");
    r.set("feedback", 0.93f);
    EXPECT_FLOAT_EQ(r.get("feedback"), 0.9f);
    r.set("rate_hz", 20);
    EXPECT_FLOAT_EQ(r.get("rate_hz"), 8.0f);

    ModuleRunner mono("Phaser");
    std::vector<float> left = testing::sine(700, 48000, 4800), second(4800, 9.0f);
    mono.runMono(left, second);
    EXPECT_EQ(left, second);
}

// The sweep is read once per block and moved on by the block's length: at 1 Hz a quarter second
// reaches the top of the sweep and a second comes back to its middle, whatever the block size.
TEST(ZfxPhaserModule, SweepRunsAtItsRateWhateverTheBlockSize) {
    const double log200 = std::log(200.0), log20 = std::log(20.0);
    for (int block : {60, 480, 1000, 4000}) {
        ModuleRunner r("Phaser");
        r.set("rate_hz", 1);
        r.set("depth", 0.8f);
        const auto& phaser = static_cast<const dsp::PhaserModule&>(*r.module);
        auto runFor = [&](int frames) {
            std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
            for (int done = 0; done < frames; done += block) {
                float* channels[2] = {left.data(), right.data()};
                const core::AudioBlock in{channels, 2, std::min(block, frames - done)};
                core::AudioBlock out = in;
                r.module->process(in, out, nullptr);
            }
        };
        // The target a one-frame block takes from the sweep's present position.
        auto nextTarget = [&](int side) {
            runFor(1);
            return phaser.targetLogFrequency(side);
        };
        runFor(12000);
        // Left at the top (sine of a quarter turn), right half a turn behind at the bottom.
        EXPECT_NEAR(nextTarget(0), log200 + log20 * (0.5 + 0.5 * 0.8), 1e-3) << block;
        EXPECT_NEAR(phaser.targetLogFrequency(1), log200 + log20 * (0.5 - 0.5 * 0.8), 1e-3) << block;
        runFor(48000 - 12001);
        EXPECT_NEAR(nextTarget(0), log200 + log20 * 0.5, 2e-3) << block;
    }
}

// Without feedback the stages are all-pass: fully wet, every frequency keeps its level; half wet,
// the blend cancels where the four stages turn the phase by half a turn.
TEST(ZfxPhaserModule, AllPassStagesAndTheirNotch) {
    // Depth 0 parks the sweep at 200 Hz × √20 ≈ 894 Hz. Each stage turns by 45° where
    // tan(πf/fs) = x·tan(πf0/fs) with x / 0.7 = tan(22.5°)·(1 − x²).
    const double f0 = 200 * std::sqrt(20.0);
    const double t = std::tan(M_PI / 8);
    const double x = (-1 / 0.7 + std::sqrt(1 / 0.49 + 4 * t * t)) / (2 * t);
    const double notch = 48000 / M_PI * std::atan(x * std::tan(M_PI * f0 / 48000));
    auto amplitude = [&](float mix, double freq) {
        ModuleRunner r("Phaser");
        r.set("depth", 0);
        r.set("feedback", 0);
        r.module->setMix(mix);
        r.module->prepare({48000, 512, 2});
        Stereo signal(24000);
        signal.left = signal.right = testing::sine(freq, 48000, 24000, 0.5);
        r.run(signal);
        return testing::amplitudeAt(signal.left, 12000, 12000, freq, 48000);
    };
    for (double freq : {100.0, notch, f0, 3000.0, 12000.0}) EXPECT_NEAR(amplitude(1, freq), 0.5, 5e-3) << freq;
    EXPECT_LT(amplitude(0.5f, notch), 0.01);
    EXPECT_NEAR(amplitude(0.5f, f0), 0.5, 5e-3);  // a whole number of turns: the blend adds up
}

}  // namespace
}  // namespace qarn::zfx
