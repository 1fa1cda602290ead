/*
 * Tests the building blocks of the effects one by one: decibel conversion, smoothing, biquad and
 * state-variable filters, delay line, half-band filter, oversampler, LFO and DC blocker. Values
 * are checked against closed formulas, worked constants or a plain reference evaluation. Where a
 * block or paired form exists beside the one-sample form, both run on the same input and must
 * agree exactly. Several of the objects glide toward a target, so the tests separate the first
 * step, the way there and the exact landing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ZfxTestSupport.h"
#include "dsp/zfx/primitives/Biquad.h"
#include "dsp/zfx/primitives/DcBlocker.h"
#include "dsp/zfx/primitives/Decibels.h"
#include "dsp/zfx/primitives/DelayLine.h"
#include "dsp/zfx/primitives/HalfBandFilter.h"
#include "dsp/zfx/primitives/Lfo.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"
#include "dsp/zfx/primitives/Oversampler.h"
#include "dsp/zfx/primitives/SvfFilter.h"

namespace qarn::zfx::dsp {
namespace {

using qarn::zfx::testing::kNaN;

// At -120 dB and below the gain is exactly 0, while -119.9 still follows the formula. The other
// way, tiny, zero and negative gains all give -200, so a level at or below -120 does not survive
// the round trip: it becomes 0 and then -200.
TEST(ZfxDecibels, ConvertsWithFloorAndSilence) {
    EXPECT_EQ(dbToGain(-120.0f), 0.0f);
    EXPECT_EQ(dbToGain(-500.0f), 0.0f);
    EXPECT_NEAR(dbToGain(-119.9f), 1.0116e-6f, 1e-9f);
    EXPECT_FLOAT_EQ(dbToGain(0.0f), 1.0f);
    EXPECT_NEAR(dbToGain(-60.0f), 0.001f, 1e-9f);
    EXPECT_NEAR(dbToGain(6.0f), 1.99526f, 1e-5f);
    EXPECT_EQ(gainToDb(0.0f), -200.0f);
    EXPECT_EQ(gainToDb(1e-12f), -200.0f);
    EXPECT_EQ(gainToDb(-1.0f), -200.0f);
    EXPECT_NEAR(gainToDb(0.001f), -60.0f, 1e-4f);
    EXPECT_NEAR(gainToDb(dbToGain(17.5f)), 17.5f, 1e-4f);
}

TEST(ZfxOnePoleSmoother, TimeConstantAndLimit) {
    OnePoleSmoother s;
    s.setup(48000.0f, 0.01f);
    // The coefficient is exp(-1 / (rate * seconds)). 48000 * 0.01 is 480 samples, after which 1 /
    // e of the distance, about 0.368, is left.
    EXPECT_NEAR(s.coeff, std::exp(-1.0f / 480.0f), 1e-7f);
    s.reset(1.0f);
    s.target = 0.0f;
    for (int i = 0; i < 480; ++i) s.step();
    EXPECT_NEAR(s.current, std::exp(-1.0f), 1e-3f);

    // In float that value rounds to 1, and a smoother with coefficient 1 would never move. The
    // limit of 0.99999 keeps it moving.
    s.setup(1e9f, 10.0f);  // would be 0.9999999999
    EXPECT_FLOAT_EQ(s.coeff, 0.99999f);
    // A rate that is not a number gives coefficient 0, which keeps nothing of the old value, so
    // the NaN does not get into the smoothed signal.
    s.setup(kNaN, 0.02f);
    EXPECT_EQ(s.coeff, 0.0f);

    // A resting smoother is detected, and stays at rest.
    s.setup(48000.0f, 0.02f);
    s.reset(0.5f);
    EXPECT_TRUE(s.atRest());
    s.target = 0.25f;
    EXPECT_FALSE(s.atRest());
    // Each step covers about 1/960 of what is left. Within 480 float units of the target that is
    // less than half a unit and rounds away, which is why plain stepping would stall. The cap of a
    // million steps turns a stall into a failed check instead of an endless loop.
    int steps = 0;
    while (!s.atRest() && steps < 1000000) {
        s.step();
        ++steps;
    }
    // The formula alone would stop about 480 units in the last place short; the step lands instead.
    EXPECT_EQ(s.current, 0.25f);
    // 960 samples is one time constant at 0.02 s, so landing may take at most twenty of them.
    EXPECT_LT(steps, 20 * 960);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(s.step(), 0.25f);
    s.target = 1.0f;  // the same from below, toward a larger target
    while (!s.atRest()) s.step();
    EXPECT_EQ(s.current, 1.0f);
}

TEST(ZfxBiquadDesign, IdentityCases) {
    // Default coefficients pass the input through: b0 is 1 and the others are 0. The design falls
    // back to them when it cannot build a filter.
    const BiquadCoefficients identity{};
    // The valid range is open at both ends: 0 and exactly half the rate, 24000, already give the
    // identity, as do negative values and NaN.
    for (float freq : {0.0f, -100.0f, 24000.0f, 30000.0f, kNaN}) {
        for (BiquadType type : {BiquadType::Peak, BiquadType::LowPass, BiquadType::HighShelf}) {
            EXPECT_EQ(designBiquad(type, freq, 6.0f, 1.0f, 48000.0f), identity) << freq;
        }
    }
    // A type value outside the enum must also give the identity, not leftover or partly filled
    // coefficients.
    EXPECT_EQ(designBiquad(static_cast<BiquadType>(42), 1000.0f, 6.0f, 1.0f, 48000.0f), identity);

    // At 0 dB the peak filter is not the identity set, but its numerator equals its denominator.
    // The two cancel, and the response is flat.
    const BiquadCoefficients flat = designBiquad(BiquadType::Peak, 1000.0f, 0.0f, 1.0f, 48000.0f);
    EXPECT_NEAR(flat.b0, 1.0f, 1e-6f);
    EXPECT_NEAR(flat.b1, flat.a1, 1e-6f);
    EXPECT_NEAR(flat.b2, flat.a2, 1e-6f);

    // q 0 takes alpha = sin(w0)/2, which is q 1.
    for (BiquadType type :
         {BiquadType::Peak, BiquadType::LowShelf, BiquadType::HighPass, BiquadType::Notch, BiquadType::AllPass}) {
        EXPECT_EQ(designBiquad(type, 800.0f, 4.0f, 0.0f, 44100.0f), designBiquad(type, 800.0f, 4.0f, 1.0f, 44100.0f));
    }
}

// |H(e^jw)| of normalised coefficients.
double magnitude(const BiquadCoefficients& c, double freq, double rate) {
    // Turns the frequency into radians per sample; 1000 Hz at 48000 gives about 0.131. The sums
    // below are the real and imaginary parts of numerator and denominator at that angle.
    const double w = 2 * M_PI * freq / rate;
    const double nr = c.b0 + c.b1 * std::cos(w) + c.b2 * std::cos(2 * w);
    const double ni = -c.b1 * std::sin(w) - c.b2 * std::sin(2 * w);
    // The leading 1 stands for a0, which normalised coefficients do not store. Coefficients that
    // were not divided by a0 would give a wrong result here.
    const double dr = 1 + c.a1 * std::cos(w) + c.a2 * std::cos(2 * w);
    const double di = -c.a1 * std::sin(w) - c.a2 * std::sin(2 * w);
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

TEST(ZfxBiquadDesign, ResponsesOfEachType) {
    const float rate = 48000.0f;
    struct Case {
        BiquadType type;
        float freq, gainDb, q;
        double at;
        double expectDb;
    };
    // Shelves are probed far from their corner on both sides, where they reach full gain or 0 dB.
    // With q = 1 / sqrt(2) the cuts are at half power at their corner, which is -3.0103 dB.
    // All-pass rows expect 0 dB wherever they are probed.
    const Case cases[] = {
        {BiquadType::Peak, 1000, 6, 1, 1000, 6},
        {BiquadType::Peak, 1000, -9, 2, 1000, -9},
        {BiquadType::LowShelf, 200, 12, 0.707f, 20, 12},
        {BiquadType::LowShelf, 200, 12, 0.707f, 20000, 0},
        {BiquadType::HighShelf, 4000, -6, 0.707f, 20000, -6},
        {BiquadType::HighShelf, 4000, -6, 0.707f, 30, 0},
        {BiquadType::HighPass, 500, 0, 0.70710678f, 500, -3.0103},
        {BiquadType::HighPass, 500, 0, 0.70710678f, 10000, 0},
        {BiquadType::LowPass, 500, 0, 0.70710678f, 500, -3.0103},
        {BiquadType::LowPass, 500, 0, 0.70710678f, 20, 0},
        {BiquadType::AllPass, 700, 0, 0.5f, 300, 0},
        {BiquadType::AllPass, 700, 0, 0.5f, 9000, 0},
    };
    for (const Case& c : cases) {
        const double db = 20 * std::log10(magnitude(designBiquad(c.type, c.freq, c.gainDb, c.q, rate), c.at, rate));
        EXPECT_NEAR(db, c.expectDb, 0.05) << static_cast<int>(c.type) << " at " << c.at;
    }
    // The notch is checked as a plain magnitude, because at its centre it is close to 0 and the
    // logarithm would run off toward minus infinity.
    EXPECT_LT(magnitude(designBiquad(BiquadType::Notch, 1000, 0, 4, rate), 1000, rate), 1e-3);
}

TEST(ZfxBiquad, GlidesToTargetsAndPairMatchesSingle) {
    // a and b run alone and pairA and pairB together, on the same two inputs. All four get the
    // same targets, so any difference comes from the paired code path.
    Biquad a, b, pairA, pairB;
    const BiquadCoefficients target = designBiquad(BiquadType::LowPass, 2000.0f, 0.0f, 0.7f, 48000.0f);
    for (Biquad* f : {&a, &b, &pairA, &pairB}) f->setTargets(target);
    // The first step moves 0.005 of the way.
    Biquad probe;
    probe.setTargets(target);
    probe.process(0.0f);
    // A new filter starts as the identity, so b0 leaves from 1 and a1 from 0. This explains why
    // the two expected values are written differently.
    EXPECT_NEAR(probe.current().b0, 1.0f + 0.005f * (target.b0 - 1.0f), 1e-7f);
    EXPECT_NEAR(probe.current().a1, 0.005f * target.a1, 1e-7f);

    std::vector<float> x(20000), y(20000), px, py;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Adds 0.5 at each multiple of 13, since 7919 is not divisible by 13. The jumps give the
        // filter more than a smooth sine to work on.
        x[i] = std::sin(static_cast<float>(i) * 0.05f) + ((i * 7919) % 13 == 0 ? 0.5f : 0.0f);
        y[i] = std::cos(static_cast<float>(i) * 0.011f);
    }
    px = x;
    py = y;
    // Blocks of odd sizes, so glide and settled paths meet inside blocks.
    for (std::size_t at = 0; at < x.size(); at += 777) {
        // The last block is shorter: 25 blocks of 777 cover 19425 samples, which leaves 575.
        const int n = static_cast<int>(std::min<std::size_t>(777, x.size() - at));
        a.processBlock(x.data() + at, n);
        b.processBlock(y.data() + at, n);
        Biquad::processPair(pairA, px.data() + at, pairB, py.data() + at, n);
    }
    // Exact comparison. Arithmetic done in another order in processPair, even if equal on paper,
    // could round differently and fail here.
    EXPECT_EQ(x, px);
    EXPECT_EQ(y, py);
    // The glide ends exactly on the targets.
    EXPECT_EQ(a.current(), target);
    EXPECT_EQ(pairB.current(), target);

    // Without smoothing the targets apply at once.
    Biquad hard;
    hard.setSmooth(false);
    hard.setTargets(target);
    hard.process(1.0f);
    EXPECT_EQ(hard.current(), target);
    // The null pointer makes the point: with a count of 0 the data must not be read at all.
    hard.processBlock(nullptr, 0);  // a count below 1 touches nothing
}

TEST(ZfxBiquad, SettledBlockPathMatchesSampleBySample) {
    Biquad block, single;
    const BiquadCoefficients target = designBiquad(BiquadType::Peak, 300.0f, 9.0f, 2.0f, 44100.0f);
    block.setTargets(target);
    single.setTargets(target);
    std::vector<float> x(30000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 0.031f);
    std::vector<float> expected(x.size());
    // The reference goes through process() one sample at a time, while the block filter gets all
    // 30000 samples in one call. The change from gliding to settled thus falls inside that call
    // and must not alter a single value.
    for (std::size_t i = 0; i < x.size(); ++i) expected[i] = single.process(x[i]);
    block.processBlock(x.data(), static_cast<int>(x.size()));
    EXPECT_EQ(x, expected);
}

TEST(ZfxBiquad, CascadeMatchesStageByStage) {
    const BiquadType types[] = {BiquadType::Peak,    BiquadType::LowShelf, BiquadType::HighShelf, BiquadType::HighPass,
                                BiquadType::LowPass, BiquadType::Notch,    BiquadType::AllPass};
    // The counts cover a single stage, odd and even numbers, powers of two and one past 16, so
    // that any grouping of stages inside processCascade also meets a remainder.
    for (int stages : {1, 2, 3, 4, 5, 7, 8, 16, 17}) {
        SCOPED_TRACE(stages);
        std::vector<Biquad> cascadeL(stages), cascadeR(stages), plainL(stages), plainR(stages);
        std::vector<Biquad*> lefts, rights;
        for (int k = 0; k < stages; ++k) {
            const auto left = designBiquad(types[k % 7], 60.0f * static_cast<float>(k + 1),
                                           5.0f - static_cast<float>(k), 0.8f, 48000.0f);
            // The right channel's types run three places ahead of the left's, and its frequencies
            // and q differ too. Mixing up the channels or the stages would therefore change the
            // output.
            const auto right = designBiquad(types[(k + 3) % 7], 90.0f * static_cast<float>(k + 1), 2.0f, 1.5f,
                                            48000.0f);
            for (Biquad* f : {&cascadeL[k], &plainL[k]}) f->setTargets(left);
            for (Biquad* f : {&cascadeR[k], &plainR[k]}) f->setTargets(right);
            lefts.push_back(&cascadeL[k]);
            rights.push_back(&cascadeR[k]);
        }
        std::vector<float> l = testing::sine(440, 48000, 24000), r = testing::sine(97, 48000, 24000, 0.7);
        std::vector<float> pl = l, pr = r;
        // Blocks while gliding first (stage by stage), then settled (fused), matching throughout;
        // blocks of 1 ... 5 frames meet the ends of the skewed runs.
        const int sizes[] = {500, 1, 2, 3, 4, 5, 7, 333, 64};
        std::size_t at = 0;
        // The nine sizes add up to 919 and repeat about 26 times over the 24000 frames, so each
        // size is met both early and long after the filters have settled.
        for (int b = 0; at < l.size(); ++b) {
            const int n = static_cast<int>(
                std::min<std::size_t>(static_cast<std::size_t>(sizes[b % 9]), l.size() - at));
            Biquad::processCascade(lefts.data(), rights.data(), stages, l.data() + at, r.data() + at, n);
            // The reference takes each stage over the whole block before the next one starts. The
            // cascade may order its work differently but must give the same samples.
            for (int k = 0; k < stages; ++k) {
                plainL[k].processBlock(pl.data() + at, n);
                plainR[k].processBlock(pr.data() + at, n);
            }
            at += static_cast<std::size_t>(n);
        }
        // Shows that the run lasted beyond the glide. Otherwise the comparison might cover only
        // the stage-by-stage path and say nothing about the fused one.
        EXPECT_FALSE(cascadeL[0].gliding());
        ASSERT_EQ(l, pl);
        ASSERT_EQ(r, pr);
    }
}

TEST(ZfxDelayLine, SizesAndReads) {
    DelayLine line;
    line.prepare(44100.0f, 88200.0f);
    // Sizes are powers of two with room beyond the longest delay: 88200 takes 131072, and a delay
    // of exactly 8 already needs 16. NaN and negative lengths fall back to 8.
    EXPECT_EQ(line.size(), 131072u);
    line.prepare(44100.0f, 3528.0f);
    EXPECT_EQ(line.size(), 4096u);
    line.prepare(44100.0f, 8.0f);
    EXPECT_EQ(line.size(), 16u);
    line.prepare(44100.0f, kNaN);
    EXPECT_EQ(line.size(), 8u);
    line.prepare(44100.0f, -5.0f);
    EXPECT_EQ(line.size(), 8u);

    line.prepare(48000.0f, 100.0f);
    line.setDelay(1e9f);
    // A delay that is too long is limited to size - 4, so a line of 128 would allow 124. The limit
    // follows the allocated size, not the 100 asked for.
    EXPECT_EQ(line.targetDelay(), static_cast<float>(line.size() - 1 - 3));
    line.setDelay(-3.0f);
    EXPECT_EQ(line.targetDelay(), 0.0f);

    // A ramp read back at a steady whole delay: write, then read 10 samples behind the next write.
    line.prepare(48000.0f, 10.0f);
    // prepare() leaves the delay at the longest value given, here 10, so no setDelay is needed.
    // The next write would be number 40, and ten behind it lies 30.
    for (int i = 0; i < 40; ++i) line.write(static_cast<float>(i));
    EXPECT_FLOAT_EQ(line.readLinear(), 30.0f);
    EXPECT_FLOAT_EQ(line.readCubic(), 30.0f);

    // Half-sample delay interpolates; below 1 sample reads as 1.
    line.setDelay(2.5f);
    // Reading moves the delay toward its target but not the write position. After 20000 reads the
    // ramp still ends at 39, and 2.5 behind 40 is 37.5, halfway between two stored values.
    for (int i = 0; i < 20000; ++i) line.readLinear();
    EXPECT_NEAR(line.currentDelay(), 2.5f, 2e-4f);
    EXPECT_NEAR(line.readLinear(), 37.5f, 1e-3f);
    EXPECT_NEAR(line.readCubic(), 37.5f, 1e-3f);
    line.setDelay(0.2f);
    for (int i = 0; i < 20000; ++i) line.readLinear();
    EXPECT_NEAR(line.readLinear(), 39.0f, 1e-4f);

    // The delay glides 0.001 of the way per read.
    line.prepare(48000.0f, 1000.0f);
    line.setDelay(0.0f);
    // One read moves the delay from 1000 by 0.001 of the distance to 0, which leaves 999.
    line.readLinear();
    EXPECT_NEAR(line.currentDelay(), 999.0f, 1e-3f);
}

TEST(ZfxHalfBand, CoefficientsAreNormalisedAndSparse) {
    HalfBandFilter filter;
    filter.setTapCount(11);
    filter.designHalfBand();
    // The coefficients must add up to 1, so that a constant signal passes at its own level.
    float sum = 0;
    for (int i = 0; i < 11; ++i) sum += filter.coefficient(i);
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_EQ(filter.coefficient(0), 0.0f);
    EXPECT_EQ(filter.coefficient(10), 0.0f);
    // Apart from the centre tap at 5, only taps an odd distance from it are non-zero: 4 and 6, 2
    // and 8. The outermost pair is 0 as well. The sum works out as 0.4987 + 2 * 0.28719 - 2 *
    // 0.036566, or about 1.
    for (int i : {1, 3, 7, 9}) EXPECT_NEAR(filter.coefficient(i), 0.0f, 1e-8f) << i;
    EXPECT_NEAR(filter.coefficient(5), 0.4987f, 1e-3f);
    EXPECT_NEAR(filter.coefficient(4), filter.coefficient(6), 1e-7f);
    EXPECT_NEAR(filter.coefficient(2), filter.coefficient(8), 1e-7f);
    EXPECT_NEAR(filter.coefficient(4), 0.28719f, 1e-5f);
    EXPECT_NEAR(filter.coefficient(2), -0.036566f, 1e-5f);
}

// The filter as it was evaluated over a plain wrapped ring: the contiguous reads must give the very
// same sums, so everything oversampled sounds exactly as before.
TEST(ZfxHalfBand, MatchesTheWrappedRingEvaluation) {
    for (int32_t taps : {3, 4, 11, 21, 23}) {
        SCOPED_TRACE(taps);
        HalfBandFilter filter;
        filter.setTapCount(taps);
        filter.designHalfBand();
        // The tap count is read back, because the filter may not keep the number asked for; 4, for
        // example, has no single centre tap.
        const int32_t t = filter.tapCount();
        const int32_t centre = (t - 1) / 2;
        std::vector<float> ring(static_cast<std::size_t>(t), 0.0f);
        int32_t pos = 0;
        // After each push pos points at the oldest sample, so at(0) is the oldest and at(t - 1)
        // the newest.
        const auto at = [&](int32_t offset) { return ring[static_cast<std::size_t>((pos + offset) % t)]; };
        uint32_t seed = 99;
        for (int i = 0; i < 5000; ++i) {
            // A fixed seed and wrapping unsigned arithmetic give the same noise on each run. The
            // top 24 bits fit a float exactly and become a value from -0.5 up to just below 0.5.
            seed = seed * 1664525u + 1013904223u;
            // Zero-stuffed runs as the up-sampler pushes them, and loud values now and then.
            const float x = i % 2 ? 0.0f : (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * (i % 97 ? 1 : 1e4f);
            filter.push(x);
            ring[static_cast<std::size_t>(pos)] = x;
            pos = pos + 1 == t ? 0 : pos + 1;
            float sum = 0.0f;
            // The filter is symmetric, so samples equally far from both ends are added first and
            // share one coefficient. The order of these additions matters, since the results are
            // compared for equality and not within a tolerance.
            for (int32_t k = 0; k < centre; ++k) sum += filter.coefficient(k) * (at(k) + at(t - 1 - k));
            ASSERT_EQ(filter.evaluate(), sum + filter.coefficient(centre) * at(centre)) << i;
        }
        // Clearing empties both copies of the history.
        filter.clear();
        EXPECT_EQ(filter.evaluate(), 0.0f);
        filter.push(1.0f);
        // The 1 enters as the newest sample, and after centre more pushes it sits on the centre
        // tap. Anything left from before clear() would add to the single coefficient expected.
        for (int32_t k = 0; k < centre; ++k) filter.push(0.0f);
        EXPECT_EQ(filter.evaluate(), filter.coefficient(centre));
    }
}

TEST(ZfxOversampler, SettlesOnConstantsAndReportsLatency) {
    for (auto factor : {Oversampler::Factor::x1, Oversampler::Factor::x2, Oversampler::Factor::x4}) {
        Oversampler os;
        os.prepare(48000.0f, factor);
        // Sized for the largest factor; at x1 and x2 only the first one or two places are in use.
        float up[4];
        float last = 0;
        for (int i = 0; i < 200; ++i) {
            os.upSample(1.0f, up);
            last = os.downSample(up);
        }
        EXPECT_NEAR(last, 1.0f, 1e-3f) << os.factorValue();
    }
    Oversampler os;
    os.prepare(48000.0f, Oversampler::Factor::x1);
    EXPECT_EQ(os.latencyInBaseSamples(), 0);
    os.prepare(48000.0f, Oversampler::Factor::x2);
    EXPECT_EQ(os.latencyInBaseSamples(), 5);
    os.prepare(48000.0f, Oversampler::Factor::x4);
    EXPECT_EQ(os.latencyInBaseSamples(), 7);
    // kMaxLatency must equal the latency of the largest factor. A filter change that lengthens x4
    // has to raise the constant as well.
    EXPECT_EQ(os.latencyInBaseSamples(), Oversampler::kMaxLatency);

    // A low sine comes through at its level; factor 1 is the identity.
    for (auto factor : {Oversampler::Factor::x2, Oversampler::Factor::x4}) {
        os.prepare(48000.0f, factor);
        float up[4];
        float peak = 0;
        for (int i = 0; i < 4800; ++i) {
            os.upSample(std::sin(2.0f * 3.1415927f * 1000.0f * static_cast<float>(i) / 48000.0f), up);
            const float y = os.downSample(up);
            // The first samples are left out, so the filters' start from empty history does not
            // count toward the peak.
            if (i > 480) peak = std::max(peak, std::fabs(y));
        }
        EXPECT_NEAR(peak, 1.0f, 0.02f) << os.factorValue();
    }
    os.prepare(48000.0f, Oversampler::Factor::x1);
    float one[1];
    os.upSample(0.3f, one);
    EXPECT_EQ(one[0], 0.3f);
    EXPECT_EQ(os.downSample(one), 0.3f);
}

// The round trip is linear-phase: its impulse response is symmetric about the reported latency,
// so a branch delayed by that latency lines up with it at every frequency.
TEST(ZfxOversampler, ImpulseResponseCentresOnTheReportedLatency) {
    for (auto factor : {Oversampler::Factor::x2, Oversampler::Factor::x4}) {
        Oversampler os;
        os.prepare(48000.0f, factor);
        const int latency = os.latencyInBaseSamples();
        std::vector<float> response(64);
        float up[4];
        for (std::size_t n = 0; n < response.size(); ++n) {
            os.upSample(n == 0 ? 1.0f : 0.0f, up);
            response[n] = os.downSample(up);
        }
        // moment / sum is the centre of gravity of the response. For a symmetric response it falls
        // on the middle sample, which is where the reported latency has to be.
        double sum = 0, moment = 0;
        for (std::size_t n = 0; n < response.size(); ++n) {
            sum += response[n];
            moment += static_cast<double>(n) * response[n];
        }
        EXPECT_NEAR(sum, 1.0, 1e-3) << os.factorValue();
        EXPECT_NEAR(moment / sum, latency, 1e-4) << os.factorValue();
        // Compares samples in mirrored pairs around the latency: with a latency of 5 these are 4
        // and 6 through to 0 and 10.
        for (int k = 1; k <= latency; ++k) {
            EXPECT_NEAR(response[static_cast<std::size_t>(latency - k)],
                        response[static_cast<std::size_t>(latency + k)], 1e-6f)
                << os.factorValue() << " " << k;
        }
        EXPECT_GT(response[static_cast<std::size_t>(latency)], 0.3f);
    }
}

// The block forms take the same sums as one sample at a time, whatever the runs: the limiter and
// everything else oversampled sound the same either way, bit for bit, NaN and infinities included.
TEST(ZfxOversampler, BlocksEqualOneSampleAtATime) {
    // Comparing bits also tells 0 from -0, which == does not. NaN is let through as a pair,
    // because its bits may differ between two equally valid calculations.
    const auto sameBits = [](float a, float b) {
        return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
    };
    std::vector<float> input(2000);
    uint32_t seed = 7;
    for (std::size_t i = 0; i < input.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Most values lie within -1 and 1, and each 89th can reach 150000, where a changed order
        // of additions would show up in the rounding.
        input[i] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * (i % 89 ? 2.0f : 3e5f);
    }
    // The infinity and the NaN lie 200 samples apart, so ordinary values are compared between them
    // and again after them.
    input[1500] = std::numeric_limits<float>::infinity();
    input[1700] = std::numeric_limits<float>::quiet_NaN();
    for (auto factor : {Oversampler::Factor::x1, Oversampler::Factor::x2, Oversampler::Factor::x4}) {
        Oversampler single;
        single.prepare(48000.0f, factor);
        const auto f = static_cast<std::size_t>(single.factorValue());
        std::vector<float> up(input.size() * f), down(input.size());
        for (std::size_t i = 0; i < input.size(); ++i) single.upSample(input[i], up.data() + i * f);
        for (std::size_t i = 0; i < input.size(); ++i) down[i] = single.downSample(up.data() + i * f);
        // Runs of one, odd lengths, exactly one internal run, and longer than one.
        for (const int32_t run : {1, 3, 64, 65, 257, 2000}) {
            SCOPED_TRACE(::testing::Message() << single.factorValue() << "x, runs of " << run);
            Oversampler blocks;
            blocks.prepare(48000.0f, factor);
            // Filled with -1, so an output that a block call fails to write does not pass by
            // chance.
            std::vector<float> blockUp(up.size(), -1.0f), blockDown(down.size(), -1.0f);
            for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(run)) {
                // The last run takes what is left: with runs of 257 that is 2000 - 7 * 257 = 201
                // samples.
                const auto n = static_cast<int32_t>(std::min<std::size_t>(run, input.size() - at));
                blocks.upSampleBlock(input.data() + at, n, blockUp.data() + at * f);
            }
            for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(run)) {
                const auto n = static_cast<int32_t>(std::min<std::size_t>(run, input.size() - at));
                // Down-sampling reads the reference up-sampled signal and not blockUp, so an error
                // in one direction is not reported as an error in the other.
                blocks.downSampleBlock(up.data() + at * f, n, blockDown.data() + at);
            }
            for (std::size_t i = 0; i < up.size(); ++i) ASSERT_TRUE(sameBits(blockUp[i], up[i])) << "up " << i;
            for (std::size_t i = 0; i < down.size(); ++i) ASSERT_TRUE(sameBits(blockDown[i], down[i])) << "down " << i;
        }
    }
}

TEST(ZfxSvf, AllPassKeepsLevelAndRescalesState) {
    SvfFilter svf;
    svf.sampleRate = 48000.0f;
    svf.setFreqAndQ(1000.0f, 0.7f);
    for (double freq : {100.0, 1000.0, 3000.0, 15000.0}) {
        // Each frequency starts from empty state, so the end of the previous tone does not disturb
        // the measurement.
        svf.clear();
        std::vector<float> y = testing::sine(freq, 48000, 48000, 1.0);
        for (float& v : y) v = svf.processAllPass(v);
        EXPECT_NEAR(testing::amplitudeAt(y, 4800, 43200, freq, 48000), 1.0, 1e-3) << freq;
    }

    const float g = svf.g;
    const float before1 = svf.ic1eq, before2 = svf.ic2eq;
    svf.setFreqAndQ(2000.0f, 0.7f);
    const float ratio = svf.g / g;
    // A new cutoff rescales the stored state so that it fits the new g: the first value by the
    // ratio of new to old g, the second by its square. State and g have to be read before the
    // second setFreqAndQ call, because it overwrites them.
    EXPECT_NEAR(svf.ic1eq, before1 * ratio, 1e-6f);
    EXPECT_NEAR(svf.ic2eq, before2 * ratio * ratio, 1e-6f);

    // Both arguments are out of range. The frequency is raised to 10 Hz, and k, which is 1 / q,
    // stops at 10000 where the formula would give 100000.
    svf.setFreqAndQ(1.0f, 0.00001f);
    EXPECT_NEAR(svf.g, std::tan(3.1415927f * 10.0f / 48000.0f), 1e-9f);
    EXPECT_EQ(svf.k, 10000.0f);
    svf.setFreqAndQ(40000.0f, 2.0f);
    // 40000 Hz is lowered to 0.49 of the rate. At one half the tangent would have its pole, so the
    // limit has to stay below that.
    EXPECT_NEAR(svf.g, std::tan(3.1415927f * 0.49f), 1e-3f);
    EXPECT_EQ(svf.k, 0.5f);
}

TEST(ZfxLfo, WaveformsAndRates) {
    Lfo lfo;
    lfo.sampleRate = 48000.0f;
    struct Case {
        int32_t waveform;
        float phase;
        float value;
    };
    // One cycle is phase 0 to 1. The triangle starts at its lowest point, the square changes sign
    // at exactly 0.5, and the saw is 2 * phase - 1. A waveform number that is not known, here 7,
    // gives 0.
    const Case cases[] = {
        {Lfo::Triangle, 0.0f, -1.0f}, {Lfo::Triangle, 0.5f, 1.0f},
        {Lfo::Triangle, 0.25f, 0.0f}, {Lfo::Square, 0.0f, 1.0f},
        {Lfo::Square, 0.49f, 1.0f},   {Lfo::Square, 0.5f, -1.0f},
        {Lfo::Saw, 0.0f, -1.0f},      {Lfo::Saw, 0.75f, 0.5f},
        {Lfo::Sine, 0.25f, 1.0f},     {7, 0.3f, 0.0f},
    };
    for (const Case& c : cases) {
        lfo.waveform = c.waveform;
        lfo.phase = c.phase;
        EXPECT_NEAR(lfo.value(), c.value, 1e-6f) << c.waveform << " " << c.phase;
    }
    // The offset wraps.
    lfo.waveform = Lfo::Saw;
    lfo.phase = 0.75f;
    // 0.75 + 0.5 is 1.25, which wraps to 0.25, and the saw there is -0.5. Without the wrap it
    // would be 1.5, outside the range of the waveform.
    lfo.phaseOffset = 0.5f;
    EXPECT_NEAR(lfo.value(), -0.5f, 1e-6f);

    // The rate is kept between 0.0001 Hz and half the sample rate, so a rate of 0 still leaves the
    // LFO moving very slowly.
    lfo.setRate(0.0f);
    EXPECT_FLOAT_EQ(lfo.rateHz, 0.0001f);
    lfo.setRate(1e6f);
    EXPECT_FLOAT_EQ(lfo.rateHz, 24000.0f);
    lfo.setRate(4.0f);
    EXPECT_FLOAT_EQ(lfo.increment, 4.0f / 48000.0f);
    lfo.phase = 0.0f;
    // At 4 Hz a cycle takes 48000 / 4 = 12000 samples. The small rounding errors of the additions
    // pile up, so the phase may end just short of the wrap or just past it.
    for (int i = 0; i < 12000; ++i) lfo.advance();
    EXPECT_NEAR(std::min(lfo.phase, 1.0f - lfo.phase), 0.0f, 1e-3f);  // one whole cycle, either side of the wrap
    EXPECT_GE(lfo.phase, 0.0f);
    EXPECT_LT(lfo.phase, 1.0f);
}

TEST(ZfxDcBlocker, RemovesOffsetKeepsAudio) {
    DcBlocker blocker;
    blocker.prepare(48000.0f);
    // r comes to about 0.9974. The closer it is to 1, the lower the blocker reaches and the longer
    // it takes to lose an offset.
    EXPECT_NEAR(blocker.r, 1.0f - 125.66371f / 48000.0f, 1e-7f);
    float y = 0;
    for (int i = 0; i < 48000; ++i) y = blocker.process(0.5f);
    EXPECT_NEAR(y, 0.0f, 1e-4f);
    float peak = 0;
    // The same blocker goes on with the same 0.5 offset, which it has already removed, so the peak
    // measures the sine alone. A remaining offset would push it above 1.
    for (int i = 0; i < 4800; ++i) {
        y = blocker.process(0.5f + std::sin(2.0f * 3.1415927f * 1000.0f * static_cast<float>(i) / 48000.0f));
        if (i > 480) peak = std::max(peak, std::fabs(y));
    }
    EXPECT_NEAR(peak, 1.0f, 0.01f);
}

}  // namespace
}  // namespace qarn::zfx::dsp
