#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ZfxModuleRunner.h"
#include "dsp/zfx/EffectChain.h"
#include "dsp/zfx/modules/CompressorModule.h"
#include "dsp/zfx/modules/LimiterModule.h"
#include "dsp/zfx/modules/OptoCompressorModule.h"

namespace qarn::zfx {
namespace {

using testing::ModuleRunner;
using testing::Stereo;

float dbToLinear(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

TEST(ZfxCompressorModule, StaticCurveOnConstantLevels) {
    struct Case {
        float ratio, knee, inputDb, detection, expectedReduction;
    };
    const Case cases[] = {
        {4, 0, -10, 0, -7.5f},    // 10 dB over at 4:1
        {4, 0, -10, 1, -7.5f},    // mean-square of a constant is its level
        {1, 0, -10, 0, 0.0f},     // ratio 1 never reduces
        {4, 0, -25, 0, 0.0f},     // below the threshold
        {2, 6, -20, 0, -0.375f},  // at the threshold, inside the knee: 3² × 0.5 / 12
        {4, 6, -10, 0, -7.5f},    // above the knee as with none
    };
    for (const Case& c : cases) {
        ModuleRunner r("Compressor");
        r.set("ratio", c.ratio);
        r.set("knee", c.knee);
        r.set("detection", c.detection);
        const float level = dbToLinear(c.inputDb);
        Stereo signal(48000, level, -level);
        r.run(signal);
        const auto& comp = static_cast<const dsp::CompressorModule&>(*r.module);
        EXPECT_NEAR(comp.lastReductionDb(), c.expectedReduction, 0.02f) << c.ratio << " " << c.knee << " " << c.inputDb;
        EXPECT_NEAR(signal.left.back(), level * dbToLinear(c.expectedReduction), 1e-3f);
        EXPECT_NEAR(signal.right.back(), -level * dbToLinear(c.expectedReduction), 1e-3f);
    }
}

TEST(ZfxCompressorModule, MakeupAttackAndMono) {
    ModuleRunner r("Compressor");
    r.set("knee", 0);
    r.set("makeup", 6);
    r.set("attack", 10);
    Stereo signal(48000, 0.316f, 0.316f);
    r.run(signal);
    // Attack: after 10 ms the reduction has gone about 63 % of the way to -7.5 dB.
    const float at10ms = signal.left[480] / 0.316f / dbToLinear(6);
    EXPECT_NEAR(20 * std::log10(at10ms), -7.5 * 0.632, 0.3);
    EXPECT_NEAR(signal.left.back(), 0.316f * dbToLinear(-7.5 + 6), 2e-3f);

    ModuleRunner mono("Compressor");
    std::vector<float> left(256, 0.5f), untouched(256, 9.0f);
    mono.runMono(left, untouched);
    EXPECT_LT(left.back(), 0.5f);
    EXPECT_EQ(untouched, std::vector<float>(256, 9.0f));
}

TEST(ZfxCompressorModule, OversampleTruncatesReportsLatencyAndIsNotResetBySameValue) {
    ModuleRunner r("Compressor");
    EXPECT_EQ(r.module->outputLatencySamples(), 0);
    r.set("oversample", 1.9f);
    EXPECT_EQ(r.get("oversample"), 1.0f);
    EXPECT_EQ(r.module->outputLatencySamples(), 5);
    r.set("oversample", 2);
    EXPECT_EQ(r.module->outputLatencySamples(), 7);
    r.set("oversample", -3);
    EXPECT_EQ(r.get("oversample"), 0.0f);
    EXPECT_EQ(r.module->outputLatencySamples(), 0);

    // Re-setting the present value mid-stream leaves the output as if nothing had been set.
    ModuleRunner a("Compressor"), b("Compressor");
    a.set("oversample", 1);
    b.set("oversample", 1);
    Stereo x(2048), y(2048);
    x.left = x.right = y.left = y.right = testing::sine(997, 48000, 2048, 0.8);
    Stereo x1(1024), y1(1024);
    std::copy(x.left.begin(), x.left.begin() + 1024, x1.left.begin());
    x1.right = x1.left;
    y1 = x1;
    a.run(x1);
    b.run(y1);
    b.set("oversample", 1.5f);
    std::copy(x.left.begin() + 1024, x.left.end(), x1.left.begin());
    x1.right = x1.left;
    y1 = x1;
    a.run(x1);
    b.run(y1);
    EXPECT_EQ(x1.left, y1.left);
}

// A half-wet mix must not cancel where an undelayed dry branch would: the oversampled path delays
// by 5 (2×) and 7 (4×) samples, so an undelayed dry branch has its first notch at 48000 / 10 and
// 48000 / 14 Hz. The dry branch is delayed by the reported latency, the same delay.
TEST(ZfxCompressorModule, DryBranchKeepsTimeWithTheOversampler) {
    for (float oversample : {1.0f, 2.0f}) {
        const int latency = oversample == 1.0f ? 5 : 7;
        const double notch = 48000.0 / (oversample == 1.0f ? 10.0 : 14.0);
        auto amplitudeWithMix = [&](float mix) {
            ModuleRunner r("Compressor");
            r.set("oversample", oversample);
            r.set("ratio", 1);
            r.module->setMix(mix);
            Stereo signal(9600);
            signal.left = signal.right = testing::sine(notch, 48000, 9600, 0.5);
            r.run(signal);
            return testing::amplitudeAt(signal.left, 4800, 4800, notch, 48000);
        };
        const double inTime = (0.5 + amplitudeWithMix(1.0f)) / 2;
        EXPECT_GT(amplitudeWithMix(0.5f), 0.9 * inTime) << oversample;

        // Mix 0 gives the input delayed by exactly the reported latency.
        ModuleRunner dry("Compressor");
        dry.set("oversample", oversample);
        dry.module->setMix(0.0f);
        EXPECT_EQ(dry.module->outputLatencySamples(), latency);
        Stereo pulse(64);
        pulse.left[3] = 1.0f;
        dry.run(pulse);
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(pulse.left[static_cast<std::size_t>(i)], i == 3 + latency ? 1.0f : 0.0f) << i;
    }
    ModuleRunner plain("Compressor");
    plain.module->setMix(0.0f);
    Stereo signal(512);
    signal.left = testing::sine(440, 48000, 512);
    const auto before = signal.left;
    plain.run(signal);
    EXPECT_EQ(signal.left, before);
}

TEST(ZfxCompressorModule, SidechainDrivesTheDetectorOnlyWhenOnAndGiven) {
    std::vector<float> keyLeft(4800, 0.9f), keyRight(4800, 0.9f);
    float* keyChannels[2] = {keyLeft.data(), keyRight.data()};
    const core::AudioBlock key{keyChannels, 2, 4800};
    float* monoKeyChannels[1] = {keyLeft.data()};
    const core::AudioBlock monoKey{monoKeyChannels, 1, 4800};
    const core::AudioBlock emptyKey{keyChannels, 0, 4800};
    struct Case {
        float switchOn;
        const core::AudioBlock* sidechain;
        bool reduced;
    };
    const Case cases[] = {
        {0, &key, false}, {1, &key, true}, {1, &monoKey, true}, {1, nullptr, false}, {1, &emptyKey, false}};
    for (const Case& c : cases) {
        ModuleRunner r("Compressor");
        r.set("sidechain", c.switchOn);
        Stereo signal(4800, 0.05f, 0.05f);  // -26 dBFS: below the threshold on its own
        float* channels[2] = {signal.left.data(), signal.right.data()};
        for (int at = 0; at < 4800; at += 480) {
            float* block[2] = {channels[0] + at, channels[1] + at};
            const core::AudioBlock in{block, 2, 480};
            core::AudioBlock out = in;
            core::AudioBlock side = c.sidechain ? *c.sidechain : core::AudioBlock{};
            float* sideChannels[2] = {keyLeft.data() + at, keyRight.data() + at};
            side.channels = sideChannels;
            side.numSamples = 480;
            r.module->process(in, out, c.sidechain ? &side : nullptr);
        }
        if (c.reduced) {
            EXPECT_LT(signal.left.back(), 0.05f * dbToLinear(-10));
        } else {
            EXPECT_FLOAT_EQ(signal.left.back(), 0.05f);
        }
    }
}

TEST(ZfxOptoCompressorModule, FixedCurveDriveMakeupAndMix) {
    struct Case {
        float inputDb, drive, makeup, mix, expectedReduction, expectedGainDb;
    };
    const Case cases[] = {
        {-30, 0, 0, 1, 0, 0},         // l = -10: below the knee
        {-14, 0, 0, 1, 4, -4},        // l = 6: 6 × 2/3
        {-20, 6, 0, 1, 4, -4},        // drive moves the level against the threshold
        {-14, 0, 4, 1, 4, 0},         // makeup after the reduction
        {-20, 0, 0, 1, 0.5f, -0.5f},  // l = 0: (3/6)² × 2 = 0.5
        {-14, 0, 0, 0, 4, 0},         // mix 0 passes the input
    };
    for (const Case& c : cases) {
        ModuleRunner r("OptoCompressor");
        r.set("drive", c.drive);
        r.set("makeup", c.makeup);
        r.module->setMix(c.mix);
        const float level = dbToLinear(c.inputDb);
        Stereo signal(48000, level, level);
        r.run(signal);
        const auto& opto = static_cast<const dsp::OptoCompressorModule&>(*r.module);
        EXPECT_NEAR(opto.lastReductionDb(), c.expectedReduction, 0.01f) << c.inputDb << " " << c.drive;
        EXPECT_NEAR(20 * std::log10(signal.left.back() / level), c.expectedGainDb, 0.01) << c.inputDb;
        EXPECT_EQ(signal.left.back(), signal.right.back());
    }
}

TEST(ZfxOptoCompressorModule, ReleaseSpeedsUpWithReductionAndMonoWritesOneChannel) {
    // Over the first 10 ms of silence after a burst the reduction falls by (2/3) × 8.686 × 0.01 / tau dB,
    // with tau = 0.5 s / (1 + 0.08 × reduction): faster from the larger reduction.
    auto releaseIn10ms = [](float burstDb) {
        ModuleRunner r("OptoCompressor");
        const auto& opto = static_cast<const dsp::OptoCompressorModule&>(*r.module);
        Stereo burst(24000, dbToLinear(burstDb), dbToLinear(burstDb));
        r.run(burst);
        const float held = opto.lastReductionDb();
        Stereo silence(480);
        r.run(silence);
        return std::pair{held, held - opto.lastReductionDb()};
    };
    for (float burstDb : {-14.0f, 0.0f}) {
        const auto [held, drop] = releaseIn10ms(burstDb);
        const double tau = 0.5 / (1 + 0.08 * held);
        EXPECT_NEAR(drop, 2.0 / 3.0 * 8.686 * 0.01 / tau, 0.01) << burstDb;
    }
    EXPECT_GT(releaseIn10ms(0).second, releaseIn10ms(-14).second * 1.4f);

    ModuleRunner mono("OptoCompressor");
    std::vector<float> left(4800, 0.5f), untouched(4800, 9.0f);
    mono.runMono(left, untouched);
    EXPECT_LT(left.back(), 0.5f);
    EXPECT_EQ(untouched, std::vector<float>(4800, 9.0f));
}

}  // namespace
}  // namespace qarn::zfx

namespace qarn::zfx {
namespace {

using testing::ModuleRunner;
using testing::Stereo;

TEST(ZfxLimiterModule, ReportedLatency) {
    struct Case {
        double rate;
        float lookahead, oversample;
        int32_t latency;
    };
    const Case cases[] = {{48000, 5, 2, 247},  {48000, 0, 2, 7},   {48000, 0, 0, 0},     {48000, 5, 1, 245},
                          {48000, 20, 0, 960}, {44100, 5, 0, 221}, {96000, 2.5f, 2, 247}};
    for (const Case& c : cases) {
        ModuleRunner r("Limiter", c.rate);
        r.set("lookahead", c.lookahead);
        r.set("oversample", c.oversample);
        EXPECT_EQ(r.module->outputLatencySamples(), c.latency) << c.rate << " " << c.lookahead << " " << c.oversample;
    }
}

// The look-ahead delays by exactly what it reports (it used to come one sample early).
TEST(ZfxLimiterModule, LookaheadDelayMatchesTheReport) {
    for (float lookahead : {0.0f, 1.0f, 5.0f, 20.0f}) {
        ModuleRunner r("Limiter");
        r.set("oversample", 0);
        r.set("threshold", 0);
        r.set("ceiling", 0);
        r.set("lookahead", lookahead);
        const int32_t latency = r.module->outputLatencySamples();
        Stereo pulse(2048);
        pulse.left[7] = pulse.right[7] = 0.5f;
        r.run(pulse);
        for (std::size_t i = 0; i < 2048; ++i) {
            EXPECT_EQ(pulse.left[i], i == static_cast<std::size_t>(7 + latency) ? 0.5f : 0.0f) << lookahead << " " << i;
        }
    }
    // Oversampled, the pulse is centred on the reported latency: the look-ahead plus the filters'
    // own delay, a whole number of samples.
    for (float oversample : {1.0f, 2.0f}) {
        ModuleRunner r("Limiter");
        r.set("threshold", 0);
        r.set("ceiling", 0);
        r.set("oversample", oversample);
        const int32_t latency = r.module->outputLatencySamples();
        EXPECT_EQ(latency, oversample == 1.0f ? 245 : 247);
        Stereo pulse(1024);
        pulse.left[7] = 0.25f;
        r.run(pulse);
        double sum = 0, weighted = 0;
        for (std::size_t i = 0; i < 1024; ++i) {
            sum += pulse.left[i];
            weighted += static_cast<double>(i) * pulse.left[i];
        }
        EXPECT_NEAR(weighted / sum - 7, latency, 0.01) << oversample;
    }
}

TEST(ZfxLimiterModule, OutputStaysUnderTheLowerOfThresholdAndCeiling) {
    for (float oversample : {0.0f, 2.0f}) {
        ModuleRunner r("Limiter");
        r.set("oversample", oversample);
        r.set("threshold", -1);
        r.set("ceiling", -6);
        Stereo signal(48000);
        signal.left = testing::sine(1000, 48000, 48000, 1.0);
        signal.right = testing::sine(3000, 48000, 48000, 2.0);
        r.run(signal);
        const double limit = std::pow(10.0, -6.0 / 20.0);
        // Oversampled, the down-sampling filter may ring a little above the limit.
        const double slack = oversample == 0 ? 1.001 : 1.03;
        EXPECT_LE(testing::peakOf(signal.left, 1000, 48000), limit * slack) << oversample;
        EXPECT_LE(testing::peakOf(signal.right, 1000, 48000), limit * slack) << oversample;
        EXPECT_GT(testing::peakOf(signal.right, 1000, 48000), limit * 0.9) << oversample;
    }
}

// A low tone and a fast release used to let the gain recover while the peak was still in the
// look-ahead; the reduction now holds until the peak has been played.
TEST(ZfxLimiterModule, LowTonesAndFastReleasesStayUnderTheCeiling) {
    struct Case {
        const char* what;
        float release;
        float oversample;
        double slack;  // oversampled, the down-sampling filter may ring a little above the limit
    };
    const Case cases[] = {
        {"60 Hz", 10, 0, 1.0001},  {"60 Hz", 100, 0, 1.0001},  {"60 Hz", 10, 2, 1.03},  {"60 Hz", 100, 2, 1.03},
        {"clicks", 10, 0, 1.0001}, {"clicks", 100, 0, 1.0001}, {"clicks", 10, 2, 1.03}, {"clicks", 100, 2, 1.03},
    };
    constexpr std::size_t kRate = 48000, kFrames = kRate * 2, kClickEvery = kRate / 10;
    const double limit = std::pow(10.0, -6.0 / 20.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.what << " release " << c.release << " oversample " << c.oversample);
        ModuleRunner r("Limiter");
        r.set("threshold", -6);
        r.set("ceiling", -6);
        r.set("lookahead", 5);
        r.set("release", c.release);
        r.set("oversample", c.oversample);
        Stereo signal(kFrames);
        const bool clicks = std::string(c.what) == "clicks";
        if (clicks) {
            // Full-scale clicks over a quiet tone, which should come back between them.
            signal.left = signal.right = testing::sine(200, kRate, kFrames, 0.1);
            for (std::size_t at = kClickEvery / 2; at < kFrames; at += kClickEvery) signal.left[at] = 1.0f;
        } else {
            signal.left = testing::sine(60, kRate, kFrames, 1.0);
            signal.right = testing::sine(60, kRate, kFrames, 0.9);
        }
        r.run(signal);
        const std::size_t settled = kRate / 20;
        EXPECT_LE(testing::peakOf(signal.left, settled, kFrames), limit * c.slack);
        EXPECT_LE(testing::peakOf(signal.right, settled, kFrames), limit * c.slack);
        if (clicks) {
            // The clicks are limited, not removed (oversampled, the filters round a one-sample
            // click off), and the tone between them is back to its level.
            EXPECT_GT(testing::peakOf(signal.left, settled, kFrames), limit * (c.oversample == 0 ? 0.99 : 0.75));
            if (c.release == 10) {
                const std::size_t latency = static_cast<std::size_t>(r.module->outputLatencySamples());
                // Six release times after the first click has been played.
                const std::size_t quietFrom = kClickEvery / 2 + latency + kRate * 6 / 100;
                EXPECT_NEAR(testing::amplitudeAt(signal.right, quietFrom, kRate / 100 * 3, 200, kRate), 0.1, 0.005);
            }
        } else {
            // The sine is not flattened into silence: its fundamental keeps most of the ceiling.
            EXPECT_GT(testing::amplitudeAt(signal.left, kRate, kRate / 2, 60, kRate), limit * 0.8);
        }
    }
}

TEST(ZfxLimiterModule, SameOversampleValueKeepsStateAndMonoWritesOneChannel) {
    ModuleRunner a("Limiter"), b("Limiter");
    Stereo x(1024), y(1024);
    x.left = x.right = testing::sine(997, 48000, 1024, 1.5);
    y = x;
    a.run(x);
    b.run(y);
    b.set("oversample", 2.7f);
    EXPECT_EQ(b.get("oversample"), 2.0f);
    x.left = x.right = testing::sine(1500, 48000, 1024, 1.5);
    y = x;
    a.run(x);
    b.run(y);
    EXPECT_EQ(x.left, y.left);

    ModuleRunner mono("Limiter");
    std::vector<float> left(4800, 2.0f), untouched(4800, 9.0f);
    mono.runMono(left, untouched);
    EXPECT_LT(left.back(), 1.0f);
    EXPECT_EQ(untouched, std::vector<float>(4800, 9.0f));
}

// The same arithmetic: equal to the bit, samples that are not numbers where the other has them.
void expectSameSamples(const Stereo& a, const Stereo& b) {
    for (std::size_t i = 0; i < a.frames(); ++i) {
        ASSERT_EQ(std::isnan(a.left[i]), std::isnan(b.left[i])) << i;
        ASSERT_EQ(std::isnan(a.right[i]), std::isnan(b.right[i])) << i;
        if (!std::isnan(a.left[i])) {
            ASSERT_EQ(a.left[i], b.left[i]) << i;
        }
        if (!std::isnan(a.right[i])) {
            ASSERT_EQ(a.right[i], b.right[i]) << i;
        }
    }
}

// The oversampled paths run a block's samples through each stage in turn; that must equal taking
// every sample through all stages before the next, which is what blocks of one sample do. Loud
// noise with pulses (and a sample that is not a number, `withNaN`), from a module of `type` whose
// settings `setUp` makes, through a stereo or a mono input.
template <class SetUp> void expectLongBlocksMatchBlocksOfOneSample(const char* type, float oversample, bool mono,
                                                                   bool withNaN, SetUp&& setUp) {
    SCOPED_TRACE(::testing::Message() << type << " " << oversample << (mono ? " mono" : " stereo"));
    ModuleRunner single(type), blocks(type);
    for (ModuleRunner* r : {&single, &blocks}) {
        r->set("oversample", oversample);
        setUp(*r);
    }
    constexpr std::size_t kFrames = 6000;
    Stereo a = testing::noiseWithPulses(kFrames);
    for (float& v : a.left) v *= 3.0f;
    if (withNaN) a.right[kFrames / 2] = testing::kNaN;
    Stereo b = a;
    const auto render = [mono](ModuleRunner& r, Stereo& s, std::size_t block) {
        for (std::size_t at = 0; at < kFrames; at += block) {
            float* channels[2] = {s.left.data() + at, s.right.data() + at};
            const core::AudioBlock in{channels, mono ? 1 : 2, static_cast<int32_t>(std::min(block, kFrames - at))};
            core::AudioBlock out = in;
            r.module->process(in, out, nullptr);
        }
    };
    render(single, a, 1);
    render(blocks, b, 700);
    expectSameSamples(a, b);
}

TEST(ZfxLimiterModule, LongBlocksMatchBlocksOfOneSample) {
    for (float oversample : {1.0f, 2.0f}) {
        for (bool mono : {false, true})
            expectLongBlocksMatchBlocksOfOneSample("Limiter", oversample, mono, true, [](auto&) {});
    }
}

// Each factor, both detectors, and a mix with makeup, so the wet and the dry branch both count. No
// sample that is not a number: the detector is made finite again at the end of each block.
TEST(ZfxCompressorModule, LongBlocksMatchBlocksOfOneSample) {
    for (float oversample : {0.0f, 1.0f, 2.0f}) {
        for (bool mono : {false, true}) {
            for (float detection : {0.0f, 1.0f}) {
                expectLongBlocksMatchBlocksOfOneSample("Compressor", oversample, mono, false,
                                                       [detection](ModuleRunner& r) {
                                                           r.set("detection", detection);
                                                           r.set("threshold", -30);
                                                           r.set("attack", 0.5f);
                                                           r.set("makeup", 4);
                                                           r.module->setMix(0.7f);
                                                       });
            }
        }
    }
}

// Two limiters set alike, one held on the lines' interpolating reads, render noise with loud pulses
// (and a stretch of non-finite samples) in blocks of uneven sizes; halfway the settings change.
struct ZfxLimiterPaths {
    double rate;
    float oversample, lookahead, release, threshold;
    float nextOversample, nextLookahead;
};

TEST(ZfxLimiterModule, FixedReadsMatchTheInterpolatingReads) {
    const ZfxLimiterPaths cases[] = {
        {48000, 2, 5, 100, -6, 2, 5},      // the defaults
        {48000, 0, 0, 10, -24, 1, 20},     // no look-ahead, then the longest
        {44100, 1, 7.3f, 1000, -3, 0, 1},  // a look-ahead that rounds
        {96000, 2, 20, 30, -12, 2, 0.1f},
    };
    for (const ZfxLimiterPaths& c : cases) {
        SCOPED_TRACE(c.lookahead);
        for (bool mono : {false, true}) {
            ModuleRunner fast("Limiter", c.rate), plain("Limiter", c.rate);
            static_cast<dsp::LimiterModule&>(*plain.module).disableFixedReadsForTesting();
            for (ModuleRunner* r : {&fast, &plain}) {
                r->set("oversample", c.oversample);
                r->set("lookahead", c.lookahead);
                r->set("release", c.release);
                r->set("threshold", c.threshold);
            }
            const auto frames = static_cast<std::size_t>(c.rate);
            Stereo a = testing::noiseWithPulses(frames);
            for (std::size_t i = 0; i < frames; ++i) a.left[i] *= 3.0f;
            a.left[frames / 3] = std::numeric_limits<float>::infinity();
            a.right[frames / 3 + 1] = testing::kNaN;
            Stereo b = a;
            const int sizes[] = {512, 100, 333, 1, 64, 511};
            std::size_t at = 0;
            for (int block = 0; at < frames; ++block) {
                if (at >= frames / 2 && at < frames / 2 + 512) {
                    for (ModuleRunner* r : {&fast, &plain}) {
                        r->set("oversample", c.nextOversample);
                        r->set("lookahead", c.nextLookahead);
                    }
                }
                const auto n = std::min<std::size_t>(static_cast<std::size_t>(sizes[block % 6]), frames - at);
                for (auto [r, s] : {std::pair{&fast, &a}, std::pair{&plain, &b}}) {
                    float* channels[2] = {s->left.data() + at, s->right.data() + at};
                    const core::AudioBlock in{channels, mono ? 1 : 2, static_cast<int32_t>(n)};
                    core::AudioBlock out = in;
                    r->module->process(in, out, nullptr);
                }
                at += n;
            }
            expectSameSamples(a, b);
        }
    }
}

}  // namespace
}  // namespace qarn::zfx

namespace qarn::zfx {
namespace {

// A bypassed module's input is mixed back delayed by its latency, so the chain's reported latency
// holds whether it is bypassed or not, and the fade does not comb-filter.
TEST(ZfxChainBypass, BypassedLatentModuleKeepsTheReportedLatency) {
    for (bool bypassed : {false, true}) {
        dsp::EffectChain chain;
        chain.prepare(48000, 512, 2);
        ASSERT_EQ(chain.addModule(dsp::createModule("Limiter")), 0);
        chain.pushParam(0, "oversample", 0);
        chain.pushParam(0, "threshold", 0);
        chain.pushParam(0, "ceiling", 0);
        chain.setBypass(0, bypassed);
        Stereo warmUp(16);
        testing::onAudioThread([&] { testing::processBlocks(chain, warmUp); });  // applies the changes
        const int32_t latency = chain.outputLatencySamples();
        ASSERT_EQ(latency, 240);

        // Pulses before, during and after the fade.
        Stereo signal(12000);
        const std::size_t pulses[] = {3, 300, 1500, 9000};
        for (std::size_t at : pulses) signal.left[at] = signal.right[at] = 0.5f;
        testing::onAudioThread([&] { testing::processBlocks(chain, signal, 333); });
        std::vector<std::size_t> expected;
        for (std::size_t at : pulses) expected.push_back(at + 240);
        std::vector<std::size_t> got;
        for (std::size_t i = 0; i < signal.frames(); ++i) {
            if (std::fabs(signal.left[i]) > 1e-6f) got.push_back(i);
        }
        EXPECT_EQ(got, expected) << bypassed;
        for (std::size_t at : expected) EXPECT_NEAR(signal.left[at], 0.5f, 1e-6f) << bypassed;
    }
}

}  // namespace
}  // namespace qarn::zfx
