#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "LoudnessSignals.h"
#include "audio/mix/LoudnessAnalyzer.h"
#include "audio/mix/TruePeakScanner.h"
#include "audio/mix/TruePeakWalk.h"
#include "support/AllocationProbe.h"

namespace qarn::testing::loudness {
namespace {

namespace LA = LoudnessAnalyzer;

double integrated(const Signal& s) {
    return LA::integratedLufs(s.left.data(), s.rightOrNull(), s.frames(), s.sampleRate);
}

std::vector<double> shortTerm(const Signal& s) {
    return LA::shortTermSeries(s.left.data(), s.rightOrNull(), s.frames(), s.sampleRate);
}

float truePeakOf(const Signal& s) { return LA::truePeak(s.left.data(), s.rightOrNull(), s.frames()); }

Signal leftOnly(Signal s) {
    s.right.assign(s.left.size(), 0.0f);
    return s;
}

Signal silence(double seconds, double rate = 48000.0) { return tone("silence", rate, 1000.0, seconds, -300.0); }

// The figures the measurement's own description gives, in one table.
TEST(LoudnessAnalyzer, MeetsItsStatedFigures) {
    const Signal sine = tone("997 Hz", 48000.0, 997.0, 5.0, 0.0);
    const Signal silent = silence(5.0);
    const LA::Result silentResult = LA::analyze(silent.left, &silent.right, 48000.0);
    std::vector<float> quarter(8192);
    for (std::size_t i = 0; i < quarter.size(); ++i) quarter[i] = (i % 4 < 2) ? 1.0f : -1.0f;
    auto scanner = TruePeakScanner::create();
    ASSERT_TRUE(scanner);

    struct Row {
        const char* what;
        double actual;
        double expected;
        double tolerance;
    };
    const Row rows[] = {
        {"997 Hz full scale, left channel only", integrated(leftOnly(sine)), -3.01, 0.005},
        {"997 Hz full scale, both channels", integrated(sine), 0.00, 0.005},
        {"399 ms", integrated(tone("399 ms", 48000.0, 997.0, 0.399, 0.0)), -70.0, 0.0},
        {"silence, integrated", silentResult.integratedLUFS, -70.0, 0.0},
        {"silence, range", LA::lra(shortTerm(silent)), 0.0, 0.0},
        {"silence, true peak", silentResult.truePeak, 0.0, 0.0},
        {"silence, true peak dB", silentResult.truePeakDb(), -70.0, 0.0},
        {"silence, sample peak", silentResult.samplePeak, 0.0, 0.0},
        {"1, 1, -1, -1", scanner->scan(quarter.data(), 8192), std::sqrt(2.0), 1e-4},
        {"percentile 0.10", LA::percentile({1, 2, 3, 4}, 0.10), 1.3, 1e-12},
        {"percentile 0.95", LA::percentile({1, 2, 3, 4}, 0.95), 3.85, 1e-12},
    };
    for (const Row& row : rows) EXPECT_NEAR(row.actual, row.expected, row.tolerance) << row.what;

    for (double value : shortTerm(silent)) EXPECT_EQ(value, -70.0);
    EXPECT_EQ(shortTerm(silent).size(), 21u);
}

TEST(LoudnessAnalyzer, KWeightingUsesTheTableOnlyAtExactly48k) {
    const LA::KWeighting at48 = LA::kWeightCoefficients(48000.0);
    EXPECT_EQ(at48.shelf, (LA::BiquadCoefficients{1.53512485958697, -2.69169618940638, 1.19839281085285,
                                                  -1.69065929318241, 0.73248077421585}));
    EXPECT_EQ(at48.highpass, (LA::BiquadCoefficients{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621}));

    const LA::KWeighting at44 = LA::kWeightCoefficients(44100.0);
    EXPECT_NEAR(at44.shelf.b0, 1.530841, 1e-6);
    EXPECT_NEAR(at44.shelf.b1, -2.650980, 1e-6);
    EXPECT_NEAR(at44.shelf.b2, 1.169079, 1e-6);
    EXPECT_NEAR(at44.shelf.a1, -1.663655, 1e-6);
    EXPECT_NEAR(at44.shelf.a2, 0.712595, 1e-6);
    EXPECT_NEAR(at44.highpass.a1, -1.989170, 1e-6);
    EXPECT_NEAR(at44.highpass.a2, 0.989199, 1e-6);
    // The high-pass numerator is not divided by a0.
    EXPECT_EQ(at44.highpass.b0, 1.0);
    EXPECT_EQ(at44.highpass.b1, -2.0);
    EXPECT_EQ(at44.highpass.b2, 1.0);

    // Just off 48000 the derived set is used, which differs from the table in the last digits.
    const LA::KWeighting near48 = LA::kWeightCoefficients(48000.000001);
    EXPECT_NE(near48.shelf, at48.shelf);
    EXPECT_NEAR(near48.shelf.b0, at48.shelf.b0, 1e-6);
}

TEST(LoudnessAnalyzer, SubblocksAreATenthOfTheRateRoundedHalfAwayFromZero) {
    const struct {
        double rate;
        std::optional<int64_t> length;
    } cases[] = {{44100.0, 4410},
                 {48000.0, 4800},
                 {11025.0, 1103},
                 {96000.0, 9600},
                 {4.0, 1},
                 {15.0, 2},
                 {0.0, std::nullopt},
                 {-48000.0, std::nullopt},
                 {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                 {std::numeric_limits<double>::infinity(), std::nullopt},
                 {1e300, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(LA::subblockLength(c.rate), c.length) << c.rate;

    // A trailing partial sub-block is dropped.
    const Signal s = tone("", 11025.0, 440.0, 5000.0 / 11025.0, -10.0);
    EXPECT_EQ(LA::kWeightedSubblockSums(s.left.data(), s.right.data(), s.frames(), 11025.0).size(), 4u);
    // Rates outside the contract measure nothing rather than failing.
    EXPECT_TRUE(LA::kWeightedSubblockSums(s.left.data(), nullptr, s.frames(), 0.0).empty());
    EXPECT_EQ(LA::integratedLufs(s.left.data(), nullptr, s.frames(), -1.0), -70.0);
}

// The chunked sums equal one continuous pass of the live meter's sections over the whole buffer.
TEST(LoudnessAnalyzer, SubblockSumsAreOneContinuousFilterPass) {
    for (double rate : {48000.0, 44100.0, 11025.0}) {
        const Signal s = musicLike("music", rate, 7.3, 9);
        const auto sums = LA::kWeightedSubblockSums(s.left.data(), s.right.data(), s.frames(), rate);
        const int64_t length = *LA::subblockLength(rate);
        ASSERT_EQ(int64_t(sums.size()), s.frames() / length);

        const LA::KWeighting k = LA::kWeightCoefficients(rate);
        KWeightBiquad shelves[2] = {LA::biquad(k.shelf), LA::biquad(k.shelf)};
        KWeightBiquad highpasses[2] = {LA::biquad(k.highpass), LA::biquad(k.highpass)};
        for (std::size_t j = 0; j < sums.size(); ++j) {
            double expected = 0.0;
            for (int64_t i = int64_t(j) * length; i < int64_t(j + 1) * length; ++i) {
                const double l = highpasses[0].process(shelves[0].process(s.left[std::size_t(i)]));
                const double r = highpasses[1].process(shelves[1].process(s.right[std::size_t(i)]));
                expected += l * l + r * r;
            }
            ASSERT_NEAR(sums[j], expected, 1e-9 * expected + 1e-15) << "sub-block " << j << " at " << rate;
        }
    }
}

TEST(LoudnessAnalyzer, BlockAndWindowCountsFollowTheDuration) {
    // Exactly 400 ms is one gating block.
    const Signal block = tone("400 ms", 48000.0, 997.0, 0.4, -20.0);
    EXPECT_EQ(LA::kWeightedSubblockSums(block.left.data(), block.right.data(), block.frames(), 48000.0).size(), 4u);
    EXPECT_GT(integrated(block), -70.0);
    EXPECT_NEAR(integrated(block), -20.0, 0.1);

    const struct {
        double seconds;
        std::size_t values;
    } windows[] = {{2.99, 0}, {3.0, 1}, {3.05, 1}, {3.1, 2}, {4.0, 11}};
    for (const auto& w : windows)
        EXPECT_EQ(shortTerm(tone("", 48000.0, 997.0, w.seconds, -20.0)).size(), w.values) << w.seconds;
}

TEST(LoudnessAnalyzer, MonoCountsTheLeftChannelOnce) {
    const Signal stereo = tone("", 48000.0, 440.0, 5.0, -18.0);
    const Signal mono = tone("", 48000.0, 440.0, 5.0, -18.0, false);
    EXPECT_NEAR(integrated(stereo) - integrated(mono), 10.0 * std::log10(2.0), 1e-9);
    const auto stereoSeries = shortTerm(stereo);
    const auto monoSeries = shortTerm(mono);
    ASSERT_EQ(stereoSeries.size(), monoSeries.size());
    for (std::size_t i = 0; i < monoSeries.size(); ++i)
        EXPECT_NEAR(stereoSeries[i] - monoSeries[i], 10.0 * std::log10(2.0), 1e-9);
}

// Block energies are built from sub-block sums; with sub-blocks of one sample a block is the mean
// of four sums, so the sums can put a block exactly on a gate.
TEST(LoudnessAnalyzer, GatesAreStrict) {
    const double threshold = 1.1724653045822981e-7;
    // Four blocks exactly at the absolute gate, four at five times it.
    std::vector<double> sums(15, 0.0);
    sums[3] = 4.0 * threshold;
    sums[11] = 4.0 * 5.0 * threshold;
    EXPECT_NEAR(LA::integratedLufs(sums, 1), -0.691 + 10.0 * std::log10(5.0 * threshold), 1e-12);
    // Only blocks at the gate: none passes.
    sums[11] = 0.0;
    EXPECT_EQ(LA::integratedLufs(sums, 1), -70.0);

    // Blocks 1, 5.5, 10, 14.5, 19: the mean is 10, and the first block sits exactly on a tenth of it.
    const std::vector<double> stepped = {1, 1, 1, 1, 19, 19, 19, 19};
    EXPECT_NEAR(LA::integratedLufs(stepped, 1), -0.691 + 10.0 * std::log10(12.25), 1e-12);
    // Too few sums for a block.
    EXPECT_EQ(LA::integratedLufs(std::vector<double>{1, 1, 1}, 1), -70.0);
}

TEST(LoudnessAnalyzer, RelativeGateDropsQuietPassages) {
    // A minute at −20 with ten seconds at −45: the quiet part lies 25 LU down and is gated away.
    const Signal s = toneSequence("", 48000.0, 1000.0, {{60.0, -20.0}, {10.0, -45.0}});
    EXPECT_NEAR(integrated(s), -20.0, 0.05);
    // At −25 it is kept and pulls the figure down.
    const Signal kept = toneSequence("", 48000.0, 1000.0, {{60.0, -20.0}, {10.0, -25.0}});
    EXPECT_LT(integrated(kept), -20.3);
}

TEST(LoudnessAnalyzer, PercentileInterpolatesBetweenClosestRanks) {
    const struct {
        std::vector<double> values;
        double p;
        double expected;
    } cases[] = {
        {{}, 0.5, 0.0},
        {{7.0}, 0.9, 7.0},
        {{4, 1, 3, 2}, 0.10, 1.3},
        {{4, 1, 3, 2}, 0.0, 1.0},
        {{4, 1, 3, 2}, 1.0, 4.0},
        {{5, 5, 5}, 0.37, 5.0},
        {{-30, -20}, 0.5, -25.0},
        // Fractions outside [0, 1] are held to the ends instead of reading past the list.
        {{1, 2, 3}, 1.5, 3.0},
        {{1, 2, 3}, -0.5, 1.0},
        {{1, 2, 3}, std::numeric_limits<double>::quiet_NaN(), 1.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(LA::percentile(c.values, c.p), c.expected) << c.p;
}

TEST(LoudnessAnalyzer, RangeGatesOnTheArithmeticMeanOfLoudnessValues) {
    EXPECT_EQ(LA::lra({}), 0.0);
    EXPECT_EQ(LA::lra({-20.0}), 0.0);
    EXPECT_EQ(LA::lra({-20.0, -70.0, -80.0}), 0.0);  // −70 and below never count
    // Arithmetic mean −40: the gate at −60 keeps all three. The energy mean (about −24.8) would
    // have dropped −50 and −60 and given no range at all.
    EXPECT_NEAR(LA::lra({-20.0, -50.0, -50.0}),
                LA::percentile({-20, -50, -50}, 0.95) - LA::percentile({-20, -50, -50}, 0.10), 1e-12);
    EXPECT_NEAR(LA::lra({-20.0, -50.0, -50.0}), 27.0, 1e-9);
    // The gate is strict: mean −30, gate −50, and −50 itself is dropped, leaving one value.
    EXPECT_EQ(LA::lra({-10.0, -30.0, -50.0}), LA::lra({-10.0, -30.0}));
    EXPECT_NEAR(LA::lra({-10.0, -30.0}), 17.0, 1e-9);
}

TEST(LoudnessAnalyzer, ContentAtHalfTheRateReadsItsBandLimitedPeak) {
    // A block of alternating ±1 is one period of a cosine at half the rate, peaking at 1.0.
    std::vector<float> alternating(8192);
    for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -1.0f : 1.0f;
    auto scanner = TruePeakScanner::create();
    ASSERT_TRUE(scanner);
    EXPECT_NEAR(scanner->scan(alternating.data()), 1.0f, 1e-5);
    // The same at a quarter height on top of a sine at a quarter of the rate.
    for (std::size_t i = 0; i < alternating.size(); ++i)
        alternating[i] = 0.25f * alternating[i] + 0.5f * float(std::sin(M_PI / 2.0 * double(i)));
    EXPECT_NEAR(scanner->scan(alternating.data()), 0.75f, 1e-4);

    // One sample of 0.5 reads 0.5, scanned in one block with the sample at position 64.
    const float single = 0.5f;
    std::vector<std::pair<int64_t, float>> regions;
    const float peak = LA::truePeak(&single, nullptr, 1, [&](int64_t at, float p) { regions.emplace_back(at, p); });
    EXPECT_NEAR(peak, 0.5f, 1e-5);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].first, 4096);
    EXPECT_EQ(regions[0].second, peak);
}

TEST(LoudnessAnalyzer, AnalyzeGathersThePeaksAndTakesAGivenTruePeakAsItIs) {
    Signal s = tone("", 48000.0, 1000.0, 2.0, -6.0, true, 45.0);
    s.right[100] = -0.75f;
    const LA::Result measured = LA::analyze(s.left, &s.right, 48000.0);
    EXPECT_NEAR(measured.integratedLUFS, integrated(s), 1e-12);
    EXPECT_FLOAT_EQ(measured.samplePeak, 0.75f);
    EXPECT_EQ(measured.truePeak, truePeakOf(s));
    EXPECT_NEAR(measured.truePeakDb(), 20.0 * std::log10(double(measured.truePeak)), 1e-9);

    const LA::Result given = LA::analyze(s.left.data(), s.right.data(), s.frames(), 48000.0, 0.1f);
    EXPECT_EQ(given.truePeak, 0.1f);
    EXPECT_EQ(given.samplePeak, 0.75f);
    const LA::Result notANumber = LA::analyze(s.left.data(), s.right.data(), s.frames(), 48000.0,
                                              std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(notANumber.truePeak, measured.truePeak);

    const LA::Result empty = LA::analyze(std::vector<float>{}, nullptr, 48000.0);
    EXPECT_EQ(empty, LA::Result{});
    EXPECT_EQ(empty.truePeakDb(), -70.0);
}

TEST(LoudnessAnalyzer, AShorterRightListLimitsTheMeasurement) {
    const Signal s = tone("", 48000.0, 1000.0, 3.0, -10.0);
    std::vector<float> shortRight(s.right.begin(), s.right.begin() + 48000);
    std::vector<float> shortLeft(s.left.begin(), s.left.begin() + 48000);
    EXPECT_EQ(LA::analyze(s.left, &shortRight, 48000.0), LA::analyze(shortLeft, &shortRight, 48000.0));
}

TEST(LoudnessAnalyzer, NonFiniteSamplesCountAsSilence) {
    const Signal clean = musicLike("music", 48000.0, 6.0, 4);
    Signal zeroed = clean, broken = clean;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0, n = 0; i < clean.left.size(); i += 9973, ++n) {
        broken.left[i] = bad[n % 3];
        broken.right[i + 1] = bad[(n + 1) % 3];
        zeroed.left[i] = 0.0f;
        zeroed.right[i + 1] = 0.0f;
    }
    const LA::Result expected = LA::analyze(zeroed.left, &zeroed.right, 48000.0);
    const LA::Result actual = LA::analyze(broken.left, &broken.right, 48000.0);
    EXPECT_EQ(actual, expected);
    EXPECT_TRUE(std::isfinite(actual.integratedLUFS));
    EXPECT_EQ(shortTerm(broken), shortTerm(zeroed));

    // All of it broken: the floor values, not NaN.
    std::vector<float> nothing(96000, std::numeric_limits<float>::quiet_NaN());
    const LA::Result floor = LA::analyze(nothing, &nothing, 48000.0);
    EXPECT_EQ(floor, LA::Result{});
}

TEST(LoudnessAnalyzer, SamplesNearTheFloatLimitGiveFiniteFigures) {
    std::vector<float> huge(20000, 0.0f);
    for (std::size_t i = 0; i < huge.size(); i += 2) huge[i] = FLT_MAX;
    const LA::Result result = LA::analyze(huge, &huge, 48000.0);
    EXPECT_TRUE(std::isfinite(result.integratedLUFS));
    EXPECT_TRUE(std::isfinite(result.truePeak));
    EXPECT_GE(result.truePeak, FLT_MAX / 2.0f);
    EXPECT_TRUE(std::isfinite(result.truePeakDb()));
}

TEST(TruePeakScanner, ReadsAWholeBlockAndKeepsTheLargestPeak) {
    auto scanner = TruePeakScanner::create();
    ASSERT_TRUE(scanner);
    EXPECT_EQ(scanner->peak(), 0.0f);
    const Signal loud = tone("", 48000.0, 3000.0, 0.2, -6.0);
    const Signal quiet = tone("", 48000.0, 3000.0, 0.2, -20.0);
    const float first = scanner->scan(loud.left.data(), 10);  // the count never shortens the block
    EXPECT_EQ(first, scanner->scan(loud.left.data(), 8192));
    EXPECT_NEAR(first, 0.5f, 0.01f);
    const float second = scanner->scan(quiet.left.data());
    EXPECT_NEAR(second, 0.1f, 0.002f);
    EXPECT_EQ(scanner->peak(), first);

    // Only the middle is searched: a sample in the guard samples barely registers.
    std::vector<float> edge(8192, 0.0f);
    edge[10] = 1.0f;
    EXPECT_LT(scanner->scan(edge.data()), 0.05f);
}

// Every sample lies in the searched middle of exactly one block of the walk.
TEST(TruePeakWalk, FindsEverySampleInExactlyOneBlock) {
    const int64_t frames = 3 * 8064 + 500;
    for (int64_t at : {int64_t(0), int64_t(63), int64_t(64), int64_t(8063), int64_t(8064), int64_t(8127), int64_t(8128),
                       int64_t(2 * 8064 - 1), frames - 1}) {
        std::vector<float> signal(std::size_t(frames), 0.0f);
        signal[std::size_t(at)] = 0.9f;
        std::vector<int64_t> starts;
        int found = 0;
        const auto peak = TruePeakWalk::run(signal.data(), nullptr, frames, [&](int64_t h, float p) {
            starts.push_back(h);
            if (p > 0.85f) ++found;
        });
        ASSERT_TRUE(peak);
        EXPECT_NEAR(*peak, 0.9f, 1e-4) << "sample " << at;
        EXPECT_EQ(found, 1) << "sample " << at;
        EXPECT_EQ(starts, (std::vector<int64_t>{0, 8064, 16128, 24192})) << "sample " << at;
    }
    EXPECT_EQ(TruePeakWalk::run(nullptr, nullptr, 0), 0.0f);
}

TEST(TruePeakWalk, TakesTheLargerChannelOfEachBlockAndAllocatesNothingPerBlock) {
    std::vector<float> left(40000, 0.0f), right(40000, 0.0f);
    left[100] = 0.3f;
    right[20000] = 0.6f;
    std::vector<float> blockPeaks;
    const auto peak = TruePeakWalk::run(left.data(), right.data(), 40000,
                                        [&](int64_t, float p) { blockPeaks.push_back(p); });
    ASSERT_TRUE(peak);
    EXPECT_NEAR(*peak, 0.6f, 1e-4);
    ASSERT_EQ(blockPeaks.size(), 5u);
    EXPECT_NEAR(blockPeaks[0], 0.3f, 1e-4);
    EXPECT_NEAR(blockPeaks[2], 0.6f, 1e-4);

    auto allocationsFor = [](int64_t frames) {
        std::vector<float> signal(std::size_t(frames), 0.25f);
        AllocationProbe probe;
        int blocks = 0;
        TruePeakWalk::run(signal.data(), signal.data(), frames, [&](int64_t, float) { ++blocks; });
        return std::pair(probe.count(), blocks);
    };
    allocationsFor(1000);  // the first scanner of the process also makes the FFT plans
    const auto [few, oneBlock] = allocationsFor(1000);
    const auto [many, manyBlocks] = allocationsFor(int64_t{40} * 8064);
    EXPECT_EQ(oneBlock, 1);
    EXPECT_EQ(manyBlocks, 40);
    EXPECT_EQ(few, many);
}

// The parts of a walk, however it is split, give exactly the blocks' peaks the whole walk sees.
TEST(TruePeakWalk, PartsOfTheWalkGiveTheWholeWalksPeaks) {
    const int64_t frames = 11 * 8064 + 300;
    std::vector<float> left(frames), right(frames);
    for (int64_t i = 0; i < frames; ++i) {
        left[std::size_t(i)] = float(0.5 * std::sin(0.37 * double(i)) * std::sin(0.0001 * double(i)));
        right[std::size_t(i)] = float(0.45 * std::sin(1.9 * double(i) + 0.2) * std::cos(0.00007 * double(i)));
    }
    std::vector<float> blockPeaks;
    const auto whole = TruePeakWalk::run(left.data(), right.data(), frames,
                                         [&](int64_t, float p) { blockPeaks.push_back(p); });
    ASSERT_TRUE(whole);
    ASSERT_EQ(TruePeakWalk::blockCount(frames), int64_t(blockPeaks.size()));
    EXPECT_EQ(TruePeakWalk::blockCount(0), 0);
    EXPECT_EQ(TruePeakWalk::blockCount(8064), 1);
    EXPECT_EQ(TruePeakWalk::blockCount(8065), 2);
    for (int64_t part : {1, 3, 5, 12}) {
        float largest = 0.0f;
        for (int64_t first = 0; first < int64_t(blockPeaks.size()); first += part) {
            const auto peak = TruePeakWalk::runBlocks(left.data(), right.data(), frames, first, first + part);
            ASSERT_TRUE(peak);
            const int64_t last = std::min<int64_t>(first + part, int64_t(blockPeaks.size()));
            EXPECT_EQ(*peak, *std::max_element(blockPeaks.begin() + first, blockPeaks.begin() + last))
                << "blocks " << first << "…" << last;
            largest = std::max(largest, *peak);
        }
        EXPECT_EQ(largest, *whole) << part << " blocks a part";
    }
    EXPECT_EQ(TruePeakWalk::runBlocks(left.data(), right.data(), frames, 12, 20), 0.0f);
}

}  // namespace
}  // namespace qarn::testing::loudness
