/*
 * Checks effect modules built by name: their descriptors, defaults, clamping and latency, how they
 * recover from non-finite samples, and the measured sound of the EQ, gain and stereo width
 * modules. Contract tests call a module directly through its IEffectModule methods, while most
 * sound tests go through OneModuleChain, which sends parameters by key and processes whole signals
 * on an audio thread. Parameter changes glide, so a typical sound test sets values, runs long
 * enough to settle and then measures the tail. State carries over between runs of one chain, and
 * some tests use that to watch a change from a settled start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "ZfxModuleRunner.h"
#include "ZfxTestSupport.h"
#include "dsp/zfx/EffectChain.h"
#include "dsp/zfx/modules/EQModule.h"
#include "dsp/zfx/modules/GainModule.h"
#include "dsp/zfx/modules/ModuleFactory.h"
#include "dsp/zfx/modules/StereoWidenModule.h"
#include "model/mixer/EQCurveModel.h"

namespace qarn::zfx {
namespace {

using dsp::createModule;
using dsp::EffectChain;
using dsp::IEffectModule;
using testing::onAudioThread;
using testing::Stereo;

using qarn::zfx::testing::kNaN;
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ZfxModuleFactory, MakesTheBuiltTypesByExactName) {
    // A row that leaves out the last value expects zero latency, so only modules that delay their
    // output state one.
    struct Case {
        const char* name;
        dsp::ModuleType type;
        std::size_t params;
        int32_t latency = 0;
    };
    // The EQ's 80 parameters are 16 bands of 5. A changed parameter count, default mix or latency
    // in a module has to be matched here.
    const Case built[] = {{"Gain", dsp::ModuleType::Gain, 1},
                          {"EQ", dsp::ModuleType::EQ, 80},
                          {"Compressor", dsp::ModuleType::Compressor, 10},
                          {"OptoCompressor", dsp::ModuleType::OptoCompressor, 3},
                          {"Limiter", dsp::ModuleType::Limiter, 5, 228},  // 220.5 samples rounded up + 7
                          {"Delay", dsp::ModuleType::Delay, 11},
                          {"Distortion", dsp::ModuleType::Distortion, 7, 5},
                          {"Reverb", dsp::ModuleType::Reverb, 8},
                          {"Phaser", dsp::ModuleType::Phaser, 4},
                          {"Tremolo", dsp::ModuleType::Tremolo, 4},
                          {"Chorus", dsp::ModuleType::Chorus, 3},
                          {"Flanger", dsp::ModuleType::Flanger, 4},
                          {"StereoWiden", dsp::ModuleType::StereoWiden, 1}};
    for (const Case& c : built) {
        const auto module = createModule(c.name);
        ASSERT_NE(module, nullptr) << c.name;
        EXPECT_EQ(module->type(), c.type);
        EXPECT_STREQ(module->typeName(), c.name);
        EXPECT_EQ(module->params().size(), c.params);
        const bool halfMix = c.type == dsp::ModuleType::Chorus || c.type == dsp::ModuleType::Flanger ||
                             c.type == dsp::ModuleType::Phaser;
        EXPECT_EQ(module->getMix(), c.type == dsp::ModuleType::Delay    ? 0.3f
                                    : c.type == dsp::ModuleType::Reverb ? 0.35f
                                    : halfMix                           ? 0.5f
                                                                        : 1.0f);
        EXPECT_EQ(module->outputLatencySamples(), c.latency) << c.name;
    }
    // Each name misses a real one by case, a space or an extra letter, or is empty. The lookup
    // must neither trim nor fold case, and an unknown name gives a null pointer instead of a
    // default module.
    for (const char* name : {"gain", "eq", "Eq", "STEREOWIDEN", "", "Gain ", " EQ", "Reverbs"}) {
        EXPECT_EQ(createModule(name), nullptr) << '"' << name << '"';
    }
    EXPECT_EQ(createModule(nullptr), nullptr);
}

TEST(ZfxModules, DescriptorContractOnEveryModule) {
    for (const char* name : {"Gain", "EQ", "StereoWiden", "Compressor", "OptoCompressor", "Limiter", "Delay",
                             "Distortion", "Tremolo", "Chorus", "Flanger", "Reverb", "Phaser"}) {
        SCOPED_TRACE(name);
        const auto module = createModule(name);
        const auto& params = module->params();
        // Comparing addresses shows that params() hands out one lasting list and does not build a
        // new one per call, so the reference taken above stays usable through the whole test.
        EXPECT_EQ(&params, &module->params());  // the same list every call

        // Defaults read back; ids are 1, 2, 3 ... in order.
        std::vector<std::pair<std::string, float>> dump{{"before", 7.0f}};
        module->dumpParams(dump);
        // The "before" entry put in first shows that dumpParams appends. It also shifts everything
        // by one: parameter i, with id i + 1, sits at dump[i + 1].
        ASSERT_EQ(dump.size(), params.size() + 1);  // not cleared first
        for (std::size_t i = 0; i < params.size(); ++i) {
            EXPECT_EQ(params[i].id, i + 1);
            EXPECT_EQ(dump[i + 1].first, params[i].key);
            EXPECT_FLOAT_EQ(dump[i + 1].second, params[i].defaultValue) << params[i].key;
            EXPECT_FALSE(params[i].flags.hidden);
            EXPECT_TRUE(params[i].labels.empty());
        }

        // Ids outside the list, and values that are not finite, change nothing.
        const auto last = static_cast<unsigned>(params.size());
        EXPECT_EQ(module->getParameter(0), 0.0f);
        EXPECT_EQ(module->getParameter(last + 1), 0.0f);
        // These two writes have no check of their own. Had either landed on a real parameter, the
        // comparison of the two dumps below would show it.
        module->setParameter(0, 5.0f);
        module->setParameter(last + 1, 5.0f);
        for (const auto& p : params) {
            module->setParameter(p.id, kNaN);
            module->setParameter(p.id, kInf);
            module->setParameter(p.id, -kInf);
        }
        std::vector<std::pair<std::string, float>> after;
        module->dumpParams(after);
        // The first dump is compared without its "before" entry, because the second one started
        // empty. The comparison is exact, so even a small drift in a stored value fails.
        EXPECT_EQ(std::vector(dump.begin() + 1, dump.end()), after);

        // Values are clamped into the descriptor's range.
        for (const auto& p : params) {
            module->setParameter(p.id, p.maxValue + 1000.0f);
            // The flanger's feedback goes a little beyond its descriptor.
            const bool wider = std::string(name) == "Flanger" && p.key == "feedback";
            // For the flanger's feedback the upper limit is the fixed 0.95 and not p.maxValue. The
            // lower limit has no such exception.
            EXPECT_NEAR(module->getParameter(p.id), wider ? 0.95f : p.maxValue, 1e-3f) << p.key;
            module->setParameter(p.id, p.minValue - 1000.0f);
            EXPECT_NEAR(module->getParameter(p.id), p.minValue, 1e-3f) << p.key;
        }
    }
}

// One sample that is not a number or infinite must not silence an effect for good: every feedback
// path and filter state comes back to finite values within a short time, and the sound goes on.
TEST(ZfxModules, OneNonFiniteSampleLeavesEveryModulePlaying) {
    struct Case {
        const char* type;
        std::vector<std::pair<const char*, float>> settings;  // the recursions at their strongest
    };
    const Case cases[] = {
        {"Gain", {}},
        {"EQ", {{"band0_type", 1}, {"band0_gain", 12}, {"band1_type", 4}, {"band2_type", 2}, {"band2_gain", -6}}},
        {"Compressor", {}},
        {"Compressor", {{"detection", 1}, {"oversample", 2}, {"threshold", -40}}},
        {"OptoCompressor", {{"drive", 6}}},
        {"Limiter", {}},
        {"Limiter", {{"oversample", 0}, {"lookahead", 20}}},
        {"Reverb", {{"decay", 10}, {"room_size", 1.5f}}},
        {"Delay", {{"feedback", 0.99f}, {"time_ms", 40}}},
        {"Delay", {{"feedback", 0.99f}, {"pingpong", 1}, {"time_ms", 40}}},
        {"Chorus", {{"depth", 1}}},
        {"Flanger", {{"feedback", 0.95f}, {"depth", 1}}},
        {"StereoWiden", {{"width", 2}}},
        {"Distortion", {{"drive", 1}}},
        {"Distortion", {{"oversample", 0}, {"character", 0}}},
        {"Phaser", {{"feedback", 0.9f}, {"depth", 1}}},
        {"Tremolo", {{"depth", 1}}},
    };
    // Collects the types that really ran. The final count expects Tremolo to have the highest enum
    // value, with values running from 0 without gaps. A type added before Tremolo raises the
    // expected count, and the test then fails until a row for that type is added.
    std::set<dsp::ModuleType> covered;
    // The bad sample comes at 0.25 s. Frames 12000 to 16799 may hold anything, and from 16800, a
    // tenth of a second later, each sample must be finite.
    constexpr std::size_t kRate = 48000, kBadAt = 12000, kRecovered = kBadAt + kRate / 10, kFrames = kRate;
    for (const Case& c : cases) {
        for (const float bad : {kNaN, kInf, -kInf}) {
            // With only the left input damaged, the right output is still checked, since modules
            // such as the widener and the ping-pong delay can carry one channel into the other.
            for (const bool bothChannels : {false, true}) {
                SCOPED_TRACE(::testing::Message() << c.type << " " << bad << (bothChannels ? " both" : " left"));
                // A new runner for each combination keeps the state left by one bad value from
                // reaching the next.
                testing::ModuleRunner runner(c.type, kRate);
                covered.insert(runner.module->type());
                for (const auto& [key, value] : c.settings) runner.set(key, value);
                Stereo signal(kFrames);
                signal.left = testing::sine(440, kRate, kFrames, 0.5);
                signal.right = testing::sine(660, kRate, kFrames, 0.5);
                signal.left[kBadAt] = bad;
                if (bothChannels) signal.right[kBadAt] = bad;
                runner.run(signal);
                for (const auto* channel : {&signal.left, &signal.right}) {
                    const auto firstBad = std::find_if(channel->begin() + kRecovered, channel->end(),
                                                       [](float x) { return !std::isfinite(x); });
                    ASSERT_EQ(firstBad, channel->end()) << "not finite at frame " << (firstBad - channel->begin());
                    // Finite output alone would also be met by a module stuck at zero. The last
                    // 4800 frames must therefore still carry a signal above 0.01, from inputs with
                    // a peak of 0.5.
                    EXPECT_GT(testing::peakOf(*channel, kFrames - kRate / 10, kFrames), 0.01);
                }
            }
        }
    }
    EXPECT_EQ(covered.size(), static_cast<std::size_t>(dsp::ModuleType::Tremolo) + 1);
}

// Pins the layout that numeric ids depend on: each band takes five places in the order freq, gain,
// q, type, enabled. The index is band * 5 + place and the id is one more, so band 15's frequency
// is index 75 and id 76.
TEST(ZfxEQModule, DescriptorsKeysAndFlags) {
    dsp::EQModule eq;
    const auto& params = eq.params();
    ASSERT_EQ(params.size(), 80u);
    EXPECT_EQ(params[0].key, "band0_freq");
    EXPECT_EQ(params[0].name, "Band0 Freq");
    EXPECT_EQ(params[0].unit, "Hz");
    EXPECT_EQ(params[0].defaultValue, 31.0f);
    EXPECT_TRUE(params[0].flags.logarithmic);
    EXPECT_EQ(params[1].key, "band0_gain");
    EXPECT_EQ(params[1].unit, "dB");
    EXPECT_EQ(params[2].key, "band0_q");
    EXPECT_EQ(params[2].defaultValue, 0.7f);
    EXPECT_EQ(params[3].key, "band0_type");
    EXPECT_TRUE(params[3].flags.stepped);
    EXPECT_EQ(params[4].key, "band0_enabled");
    EXPECT_EQ(params[4].name, "Band0 On");
    EXPECT_EQ(params[4].defaultValue, 1.0f);
    EXPECT_EQ(params[75].id, 76u);
    EXPECT_EQ(params[75].key, "band15_freq");
    EXPECT_EQ(params[75].defaultValue, 16000.0f);
    EXPECT_EQ(params[79].key, "band15_enabled");
    EXPECT_EQ(params[79].name, "Band15 On");
}

TEST(ZfxEQModule, TypeTruncatesAndEnabledThresholds) {
    dsp::EQModule eq;
    // Band 3 starts at index 15 and its type is three places on, at index 18, which makes the id
    // 19.
    const unsigned band3Type = 5 * 3 + 4;
    struct Case {
        float value;
        float type;
    };
    // The stored type is a whole number from 0 to 6. 2.9 becomes 2, where rounding would give 3;
    // 7.5 is cut to 7 and then limited to 6; -0.9 ends at 0.
    for (const Case c : {Case{2.9f, 2}, Case{-1, 0}, Case{6.99f, 6}, Case{7.5f, 6}, Case{-0.9f, 0}, Case{1, 1}}) {
        eq.setParameter(band3Type, c.value);
        EXPECT_EQ(eq.getParameter(band3Type), c.type) << c.value;
    }
    const unsigned band0Enabled = 5;
    // Exactly 0.5 counts as off. The band turns on only above it, and reads back as 0 or 1, never
    // as the value written.
    eq.setParameter(band0Enabled, 0.5f);
    EXPECT_EQ(eq.getParameter(band0Enabled), 0.0f);
    eq.setParameter(band0Enabled, 0.51f);
    EXPECT_EQ(eq.getParameter(band0Enabled), 1.0f);
}

// A chain with one module, processed on an audio thread of its own.
struct OneModuleChain {
    EffectChain chain;
    explicit OneModuleChain(const char* type, double rate = 48000.0) {
        // The chain is prepared before the module is added and before any set(). The order
        // matters, because a gain set ahead of prepare is lost, as a gain test below shows.
        chain.prepare(rate, 512, 2);
        // set() and module() both address slot 0, so the module must land there. This is an EXPECT
        // because the ASSERT macros return from the function, which a constructor does not allow.
        EXPECT_EQ(chain.addModule(createModule(type)), 0);
    }
    // Values go in through the chain, by key, and not straight to the module. Tests that read a
    // stored value back through module() do so after run().
    void set(const char* key, float value) { chain.pushParam(0, key, value); }
    IEffectModule& module() { return *chain.moduleAt(0); }
    void run(Stereo& signal) {
        // The lambda captures the signal by reference and callers read it as soon as run()
        // returns, so onAudioThread has to finish the work before it returns.
        onAudioThread([&] { testing::processBlocks(chain, signal); });
    }
};

TEST(ZfxEQModule, NewModuleAndBandsAboveNyquistPassAudioUnchanged) {
    OneModuleChain fresh("EQ");
    Stereo signal(4096);
    signal.left = testing::sine(440, 48000, 4096);
    signal.right = testing::sine(5000, 48000, 4096);
    const Stereo input = signal;
    fresh.run(signal);
    // Exact equality, not a tolerance: an EQ whose settings were never touched must hand back the
    // very same sample values.
    EXPECT_EQ(signal.left, input.left);
    EXPECT_EQ(signal.right, input.right);

    // 16 kHz at 22.05 kHz is above half the rate: the band is the identity however loud.
    OneModuleChain low("EQ", 22050.0);
    // No frequency is set, because band 15 starts at 16000 Hz. Half of 22050 is 11025, so the band
    // lies out of reach and its 18 dB must have no effect.
    low.set("band15_type", 1);
    low.set("band15_gain", 18);
    low.set("band15_q", 4);
    Stereo second = input;
    low.run(second);
    for (std::size_t i = 0; i < second.frames(); ++i) {
        ASSERT_NEAR(second.left[i], input.left[i], 1e-6f) << i;
        ASSERT_NEAR(second.right[i], input.right[i], 1e-6f) << i;
    }
}

TEST(ZfxEQModule, ResponseMatchesTheCurveModel) {
    using Type = EQCurveModel::BandType;
    struct Case {
        // The curve model's enum value is cast straight to the module's type number, so the two
        // numberings must stay the same.
        Type type;
        float freq, gain, q;
        std::vector<double> probes;
    };
    const Case cases[] = {
        {Type::bell, 1000, 6, 1, {1000, 250, 700, 1500, 4000}},
        {Type::bell, 3025, -12, 4, {3025, 2500, 3600, 100}},
        {Type::lowShelf, 200, 9, 0.7f, {50, 200, 400, 2000}},
        {Type::highShelf, 5000, -6, 0.7f, {10000, 5000, 1000, 15000}},
        {Type::lowCut, 300, 0, 0.7f, {100, 300, 1000}},
        {Type::highCut, 2000, 0, 2, {500, 2000, 8000}},
        {Type::notch, 1000, 0, 2, {700, 1500, 200}},
    };
    constexpr double rate = 44100;  // the curve model's rate
    // The first 8192 frames let the filter settle and are not measured. The 44100 measured frames
    // are exactly one second, so each probe, a whole number of hertz, completes whole cycles and
    // the amplitude reading is not smeared.
    constexpr std::size_t settle = 8192, measure = 44100;
    for (const Case& c : cases) {
        for (double f : c.probes) {
            SCOPED_TRACE("type " + std::to_string(static_cast<int>(c.type)) + " at " + std::to_string(f) + " Hz");
            OneModuleChain eq("EQ", rate);
            // A band other than 0, to show band numbering reaches the right filter.
            eq.set("band7_type", static_cast<float>(c.type));
            eq.set("band7_freq", c.freq);
            eq.set("band7_gain", c.gain);
            eq.set("band7_q", c.q);
            Stereo signal(settle + measure);
            signal.left = testing::sine(f, rate, signal.frames());
            // The right channel gets half the left's level. Each is divided by its own input
            // amplitude, so both must show the same decibels.
            signal.right = testing::sine(f, rate, signal.frames(), 0.25);
            eq.run(signal);

            const EQCurveModel::Band band{c.freq, c.gain, c.q, true, c.type};
            const double expectedDb = band.magnitudeAt(static_cast<float>(f));
            const double left = 20 * std::log10(testing::amplitudeAt(signal.left, settle, measure, f, rate) / 0.5);
            const double right = 20 * std::log10(testing::amplitudeAt(signal.right, settle, measure, f, rate) / 0.25);
            EXPECT_NEAR(left, expectedDb, 0.05);
            EXPECT_NEAR(right, expectedDb, 0.05);
        }
    }
}

TEST(ZfxEQModule, NotchCentreAndDisabledBand) {
    OneModuleChain eq("EQ", 44100);
    eq.set("band2_type", 6);
    eq.set("band2_freq", 1000);
    eq.set("band2_q", 2);
    Stereo signal(8192 + 44100);
    signal.left = testing::sine(1000, 44100, signal.frames());
    signal.right = signal.left;
    eq.run(signal);
    // The limit is a thousandth of the input amplitude, or 60 dB down. The first 8192 frames are
    // left out because the notch is still gliding into place.
    EXPECT_LT(testing::amplitudeAt(signal.left, 8192, 44100, 1000, 44100), 0.5 * 1e-3);

    // Switching the band off passes the sine again at once.
    eq.set("band2_enabled", 0);
    Stereo again(4096);
    again.left = testing::sine(1000, 44100, 4096);
    again.right = again.left;
    const Stereo input = again;
    eq.run(again);
    // Equality from the first sample on means that a disabled band is bypassed without a fade, and
    // that no filter memory leaks into the output.
    EXPECT_EQ(again.left, input.left);
}

TEST(ZfxEQModule, GainChangeGlidesOverHundredsOfSamples) {
    // A low shelf's level at DC is its gain: watch it move from +12 dB to 0 dB.
    OneModuleChain eq("EQ", 48000);
    eq.set("band0_type", 2);
    eq.set("band0_freq", 1000);
    eq.set("band0_gain", 12);
    Stereo settle(20000, 1.0f, 1.0f);
    eq.run(settle);
    // +12 dB is a factor of about 3.98. The settled value is checked first, so that the glide
    // below starts from a known level.
    ASSERT_NEAR(settle.left.back(), std::pow(10.0f, 12.0f / 20.0f), 1e-3f);

    eq.set("band0_gain", 0);
    Stereo step(4096, 1.0f, 1.0f);
    eq.run(step);
    EXPECT_GT(step.left[0], 3.9f);  // not at once
    // Together with the next check this puts the crossing of 1.5 between samples 100 and 1000. A
    // faster or slower glide fails one of the two.
    EXPECT_GT(step.left[100], 1.5f);
    EXPECT_LT(step.left[1000], 1.5f);
    EXPECT_NEAR(step.left.back(), 1.0f, 1e-3f);
    for (std::size_t i = 1; i < step.frames(); ++i) ASSERT_LT(std::fabs(step.left[i] - step.left[i - 1]), 0.05f) << i;
}

TEST(ZfxGainModule, LevelsOnDcAndSines) {
    struct Case {
        float db;
        float stored;
        float factor;
    };
    // Requests are limited to -60 to 24 dB before use: 30 is stored as 24, and 10^(24/20) gives
    // the factor 15.848932.
    const Case cases[] = {{6, 6, 1.9952623f}, {-60, -60, 0.001f}, {30, 24, 15.848932f}, {-80, -60, 0.001f}, {0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        OneModuleChain gain("Gain");
        gain.set("gain_db", c.db);
        Stereo signal(48000, 0.5f, -0.25f);
        const std::vector<float> tone = testing::sine(1000, 48000, 48000);
        // Only the second half of the left channel becomes a sine. Frame 23999 is thus the last
        // constant sample there, long after the gain has settled, while the right stays constant
        // to the end.
        for (std::size_t i = 24000; i < 48000; ++i) signal.left[i] = tone[i];
        gain.run(signal);
        EXPECT_NEAR(gain.module().getParameter(1), c.stored, 1e-4f);
        EXPECT_NEAR(signal.left[23999], 0.5f * c.factor, 1e-4f * c.factor);
        EXPECT_NEAR(signal.right.back(), -0.25f * c.factor, 1e-4f * c.factor);
        // The tolerance scales with the factor, so the -60 dB rows are held as tightly in
        // proportion as the loud ones. The 24000 frames hold 500 whole cycles of 1000 Hz.
        EXPECT_NEAR(testing::amplitudeAt(signal.left, 24000, 24000, 1000, 48000), 0.5 * c.factor, 1e-3 * c.factor);
    }
}

TEST(ZfxGainModule, StepFollowsTwentyMillisecondsWithoutClick) {
    OneModuleChain gain("Gain");
    gain.set("gain_db", -20);
    // With an input of 1 the output is the gain itself, gliding from 1 to 0.1. After 960 samples
    // it should be 0.1 + 0.9 / e, about 0.431.
    Stereo signal(48000, 1.0f, 1.0f);
    gain.run(signal);
    // 960 samples is one time constant at 48 kHz.
    EXPECT_NEAR(signal.left[959], 0.1f + 0.9f * std::exp(-1.0f), 2e-3f);
    EXPECT_NEAR(signal.left.back(), 0.1f, 1e-5f);
    for (std::size_t i = 1; i < signal.frames(); ++i) {
        // An exponential glide moves most in its first step, by just under 0.9 / 960, so this one
        // bound covers the whole run.
        ASSERT_LE(std::fabs(signal.left[i] - signal.left[i - 1]), 0.9f / 960.0f + 1e-6f) << i;
    }

    // A gain set before prepare is replaced by unity.
    dsp::GainModule early;
    early.setParameter(1, -30);
    early.prepare({48000, 512, 2});
    EXPECT_EQ(early.getParameter(1), 0.0f);
}

TEST(ZfxStereoWidenModule, WidthOnDcAndSines) {
    struct Case {
        float width;
        float left, right;  // expected for DC input L = 1, R = 0.2
    };
    // The mean is 0.6 and half the difference is 0.4; width scales only the latter. Width 2 gives
    // 0.6 + 0.8 = 1.4 and 0.6 - 0.8 = -0.2, and 5 is limited to 2.
    const Case cases[] = {{1, 1, 0.2f}, {0, 0.6f, 0.6f}, {2, 1.4f, -0.2f}, {0.5f, 0.8f, 0.4f}, {5, 1.4f, -0.2f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        OneModuleChain widen("StereoWiden");
        widen.set("width", c.width);
        Stereo signal(48000, 1.0f, 0.2f);
        widen.run(signal);
        EXPECT_NEAR(signal.left.back(), c.left, 1e-5f);
        EXPECT_NEAR(signal.right.back(), c.right, 1e-5f);
        EXPECT_EQ(widen.module().getParameter(1), std::min(c.width, 2.0f));
    }

    // Width 0 of a pure side signal is silence; width 1 returns the pair.
    OneModuleChain widen("StereoWiden");
    Stereo side(4096);
    side.left = testing::sine(300, 48000, 4096);
    for (std::size_t i = 0; i < 4096; ++i) side.right[i] = -side.left[i];
    const Stereo input = side;
    widen.run(side);
    for (std::size_t i = 0; i < 4096; ++i) {
        ASSERT_NEAR(side.left[i], input.left[i], 1e-6f);
        ASSERT_NEAR(side.right[i], input.right[i], 1e-6f);
    }
    // Once the width has decayed to 0 the channels are identical and equal to the mean.
    widen.set("width", 0);
    Stereo mono(96000);
    mono.left = testing::sine(300, 48000, 96000);
    // Left and right add up to 0.25 at each sample, so their mean is a constant 0.125 although
    // both channels carry a sine. Any width left over shows up as a ripple around it.
    for (std::size_t i = 0; i < 96000; ++i) mono.right[i] = 0.25f - mono.left[i];
    widen.run(mono);
    // The same chain was at width 1 before, so nearly two seconds pass before the channels are
    // required to be exactly equal.
    for (std::size_t i = 95000; i < 96000; ++i) {
        ASSERT_EQ(mono.left[i], mono.right[i]) << i;
        ASSERT_NEAR(mono.left[i], 0.125f, 1e-7f) << i;
    }
}

TEST(ZfxStereoWidenModule, OneChannelIsCopiedAndRateChangeSnaps) {
    dsp::StereoWidenModule widen;
    widen.prepare({48000, 512, 1});
    widen.setParameter(1, 0);
    // The output starts at 9, so a process() that wrote nothing would not pass for a copy. Width 0
    // must have no effect with a single channel.
    std::vector<float> in{0.1f, 0.2f, 0.3f}, out(3, 9.0f);
    float* inChannels[1] = {in.data()};
    float* outChannels[1] = {out.data()};
    core::AudioBlock source{inChannels, 1, 3};
    core::AudioBlock target{outChannels, 1, 3};
    widen.process(source, target, nullptr);
    EXPECT_EQ(out, in);

    // A new rate takes the target at once: the next sample is already mono.
    widen.sampleRateChanged(96000);
    std::vector<float> l{1.0f}, r{0.0f};
    float* pair[2] = {l.data(), r.data()};
    core::AudioBlock block{pair, 2, 1};
    // Source and target are the same block, so this also covers processing in place. An unfinished
    // glide from width 1 would leave the left sample near 1 instead of the mean of 1 and 0.
    widen.process(block, block, nullptr);
    EXPECT_FLOAT_EQ(l[0], 0.5f);
    EXPECT_FLOAT_EQ(r[0], 0.5f);
}

}  // namespace
}  // namespace qarn::zfx
