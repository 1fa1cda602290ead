#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "ZfxModuleRunner.h"
#include "dsp/zfx/modules/ReverbFDNModule.h"

namespace qarn::zfx {
namespace {

using testing::ModuleRunner;
using testing::Stereo;

const dsp::ReverbFDNModule& reverbOf(const ModuleRunner& r) {
    return static_cast<const dsp::ReverbFDNModule&>(*r.module);
}

double energyOf(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// With dry 0 nothing comes out before the pre-delay has passed; the tail arrives soon after.
TEST(ZfxReverbModule, SilentForItsPreDelayWithDryZero) {
    for (float predelay : {0.0f, 20.0f, 100.0f, 200.0f}) {
        ModuleRunner r("Reverb");
        r.set("dry", 0);
        r.set("predelay", predelay);
        r.module->prepare({48000, 512, 2});
        Stereo pulse(24000);
        pulse.left[0] = pulse.right[0] = 1.0f;
        r.run(pulse);
        const auto silentUntil = static_cast<std::size_t>(predelay * 48);
        for (std::size_t i = 0; i < silentUntil; ++i) {
            ASSERT_EQ(pulse.left[i], 0.0f) << predelay << " " << i;
            ASSERT_EQ(pulse.right[i], 0.0f) << predelay << " " << i;
        }
        // The first early reflection is 7.3 ms behind the pre-delay.
        EXPECT_GT(testing::peakOf(pulse.left, silentUntil, silentUntil + 480), 0.01) << predelay;
        EXPECT_GT(testing::peakOf(pulse.right, silentUntil, silentUntil + 480), 0.01) << predelay;
    }
}

TEST(ZfxReverbModule, FiniteAndBoundedAtExtremeSettings) {
    struct Case {
        float room, decay, damp, predelay;
    };
    for (const Case c :
         {Case{1.5f, 10, 16000, 200}, Case{0.3f, 0.1f, 1000, 0}, Case{1.5f, 10, 1000, 0}, Case{0.3f, 10, 16000, 0}}) {
        for (double rate : {22050.0, 48000.0, 192000.0}) {
            ModuleRunner r("Reverb", rate);
            r.set("room_size", c.room);
            r.set("decay", c.decay);
            r.set("damp_high", c.damp);
            r.set("predelay", c.predelay);
            r.set("wet", 1);
            r.set("dry", 1);
            r.module->prepare({rate, 512, 2});
            const auto& reverb = reverbOf(r);
            for (int line = 0; line < dsp::ReverbFDNModule::kLines; ++line) {
                EXPECT_LT(reverb.tankLength(line) * 1.0014f, static_cast<float>(reverb.tankLineSize() - 4));
            }
            std::mt19937 random(7);
            std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
            const auto frames = static_cast<std::size_t>(rate * 4);
            Stereo signal(frames);
            for (std::size_t i = 0; i < frames / 2; ++i) {
                signal.left[i] = noise(random);
                signal.right[i] = noise(random);
            }
            r.run(signal);
            bool finite = true;
            for (std::size_t i = 0; i < frames; ++i)
                finite = finite && std::isfinite(signal.left[i]) && std::isfinite(signal.right[i]);
            EXPECT_TRUE(finite) << c.room << " " << c.decay << " " << rate;
            EXPECT_LT(testing::peakOf(signal.left, 0, frames), 20.0) << c.room << " " << c.decay << " " << rate;
        }
    }
}

TEST(ZfxReverbModule, RoomSizeSetsDiffusionAndLineLengths) {
    ModuleRunner r("Reverb");
    const auto& reverb = reverbOf(r);
    struct Case {
        float room, diffusion;
    };
    for (const Case c : {Case{0.3f, 0.55f}, Case{1.5f, 0.725f}, Case{0.9f, 0.6375f}, Case{0.1f, 0.55f}}) {
        r.set("room_size", c.room);
        EXPECT_NEAR(reverb.diffusionGain(), c.diffusion, 1e-6f) << c.room;
    }
    r.set("room_size", 1.5f);
    r.module->prepare({48000, 512, 2});
    EXPECT_NEAR(reverb.tankLength(0), 29.7f * 1.5f * 48.0f, 1e-2f);
    EXPECT_NEAR(reverb.tankLength(7), 61.5f * 1.5f * 48.0f, 1e-2f);
    // A 60 dB decay over the decay time per pass: 10^(-3 × length / decay).
    EXPECT_NEAR(reverb.feedbackGain(0), std::pow(10.0, -3 * 0.0297 * 1.5 / 2), 1e-5);
    EXPECT_NEAR(reverb.feedbackGain(7), std::pow(10.0, -3 * 0.0615 * 1.5 / 2), 1e-5);
}

// The decay smoother moves once per block, so the feedback gains follow block by block.
TEST(ZfxReverbModule, DecayReachesTheFeedbackOneStepPerBlock) {
    for (std::size_t block : {64u, 512u}) {
        ModuleRunner r("Reverb");
        const auto& reverb = reverbOf(r);
        r.set("decay", 10);
        const double coeff = std::exp(-1.0 / 480.0);
        double decay = 2;
        for (int n = 1; n <= 3; ++n) {
            Stereo signal(block);
            r.run(signal);
            decay = 10 + coeff * (decay - 10);
            EXPECT_NEAR(reverb.feedbackGain(3), std::pow(10.0, -3 * 0.0437 / decay), 1e-5) << block << " " << n;
        }
    }
}

// The tail falls by about 60 dB per decay time.
TEST(ZfxReverbModule, TailDecaysAtTheSetRate) {
    for (float decay : {1.0f, 3.0f}) {
        ModuleRunner r("Reverb");
        r.set("decay", decay);
        r.set("dry", 0);
        r.set("wet", 1);
        r.set("damp_high", 16000);
        r.module->prepare({48000, 512, 2});
        Stereo pulse(48000 * 2);
        pulse.left[0] = pulse.right[0] = 1.0f;
        r.run(pulse);
        // From half a second on, once the diffusion has built up.
        const double early = energyOf(pulse.left, 24000, 28800);
        const double late = energyOf(pulse.left, 48000, 52800);  // half a second later
        const double fall = 10 * std::log10(early / late);
        EXPECT_GT(fall, 0.85 * 30 / decay) << decay;
        EXPECT_LT(fall, 1.25 * 30 / decay) << decay;
    }
}

// Mono in, stereo out: the width and the panned reflections make the two sides differ.
TEST(ZfxReverbModule, MonoInputGivesTwoDifferentSides) {
    ModuleRunner r("Reverb");
    std::vector<float> mono = testing::sine(300, 48000, 9600), left(9600), right(9600);
    for (std::size_t i = 0; i < 200; ++i) mono[i] = 0.0f;
    float* inChannels[1] = {mono.data()};
    float* outChannels[2] = {left.data(), right.data()};
    const core::AudioBlock in{inChannels, 1, 9600};
    core::AudioBlock out{outChannels, 2, 9600};
    r.module->process(in, out, nullptr);
    double difference = 0;
    for (std::size_t i = 0; i < 9600; ++i) difference = std::max(difference, std::fabs(left[i] - right[i]) * 1.0);
    EXPECT_GT(difference, 0.01);
    // Dry: the input appears on both sides.
    EXPECT_NEAR(left[300] - right[300], 0.0f, 0.05f);
}

TEST(ZfxReverbModule, MixWetAndDryLevels) {
    ModuleRunner r("Reverb");
    r.set("mix", 0.2f);
    EXPECT_FLOAT_EQ(r.get("wet"), 0.2f);
    EXPECT_FLOAT_EQ(r.get("mix"), 0.2f);
    EXPECT_FLOAT_EQ(r.get("dry"), 0.8f);
    EXPECT_FLOAT_EQ(r.module->getMix(), 0.2f);
    r.set("wet", 0.7f);
    EXPECT_FLOAT_EQ(r.get("mix"), 0.7f);
    EXPECT_FLOAT_EQ(r.get("dry"), 0.8f);

    // Mix 0 leaves the dry signal only, once the smoothers have settled.
    ModuleRunner dry("Reverb");
    dry.module->setMix(0.0f);
    Stereo signal(24000);
    signal.left = testing::sine(440, 48000, 24000);
    signal.right = testing::sine(550, 48000, 24000);
    const Stereo input = signal;
    dry.run(signal);
    EXPECT_NE(signal.left[100], input.left[100]);  // still fading
    for (std::size_t i = 12000; i < 24000; ++i) {
        ASSERT_NEAR(signal.left[i], input.left[i], 1e-6f) << i;
        ASSERT_NEAR(signal.right[i], input.right[i], 1e-6f) << i;
    }

    // Wet 0 and dry 0: silence.
    ModuleRunner none("Reverb");
    none.set("wet", 0);
    none.set("dry", 0);
    Stereo loud(24000, 0.5f, -0.5f);
    none.run(loud);
    EXPECT_LT(testing::peakOf(loud.left, 12000, 24000), 1e-6);
    EXPECT_LT(testing::peakOf(loud.right, 12000, 24000), 1e-6);
}

// The modulation phases stay wrapped into one turn however long the playback.
TEST(ZfxReverbModule, ModulationPhasesStayWrapped) {
    ModuleRunner r("Reverb");
    const auto& reverb = reverbOf(r);
    Stereo signal(48000);
    for (int second = 0; second < 20; ++second) r.run(signal);
    const double phase0[] = {0, 2.39, 4.71, 1.05, 3.66, 5.34, 0.84, 2.92};
    const double rates[] = {0.13, 0.21, 0.34, 0.47, 0.59, 0.71, 0.83, 0.91};
    for (int line = 0; line < dsp::ReverbFDNModule::kLines; ++line) {
        const float phase = reverb.lfoPhase(line);
        EXPECT_GE(phase, 0.0f);
        EXPECT_LT(phase, 6.2831855f);
        const double expected = std::fmod(phase0[line] + 2 * M_PI * rates[line] * 20, 2 * M_PI);
        const double error = std::remainder(phase - expected, 2 * M_PI);
        // Single-precision steps of 1e-5 to 1e-4 radians drift a little over 20 s.
        EXPECT_NEAR(error, 0.0, 0.3) << line;
    }
}

// Two reverbs set alike, one held on the per-sample path, render the same noise; halfway the
// pre-delay, room and levels change, so the levels glide and settle again.
TEST(ZfxReverbModule, SettledPathMatchesThePerSamplePath) {
    struct Paths {
        double rate;
        float predelay, nextPredelay, room;
    };
    const Paths cases[] = {
        {48000, 20, 0, 1},            // whole samples, then none
        {48000, 7.77f, 0.03f, 0.3f},  // fractional, then below two samples: runs of one
        {44100, 200, 13.3f, 1.5f},    // the longest
        {96000, 0.5f, 150, 0.7f},
    };
    for (const Paths& c : cases) {
        SCOPED_TRACE(c.predelay);
        ModuleRunner fast("Reverb", c.rate), plain("Reverb", c.rate);
        static_cast<dsp::ReverbFDNModule&>(*plain.module).disableSettledPathForTesting();
        const auto change = [&](ModuleRunner& r) {
            r.set("predelay", c.nextPredelay);
            r.set("room_size", 1.8f - c.room);
            r.set("wet", 0.7f);
            r.set("dry", 0.2f);
            r.set("width", 0.4f);
        };
        Stereo a = testing::noiseWithPulses(static_cast<std::size_t>(c.rate * 1.5));
        Stereo b = a;
        for (auto [r, s] : {std::pair{&fast, &a}, std::pair{&plain, &b}}) {
            r->set("predelay", c.predelay);
            r->set("room_size", c.room);
            r->module->prepare({c.rate, 512, 2});
            testing::runUnevenBlocks(*r, *s, change);
        }
        EXPECT_TRUE(reverbOf(fast).settled());
        testing::expectWithin(a, b, 1e-6f);
    }
}

}  // namespace
}  // namespace qarn::zfx
