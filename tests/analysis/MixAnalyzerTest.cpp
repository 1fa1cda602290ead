#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "analysis/MixAnalyzer.h"
#include "audio/mix/LoudnessAnalyzer.h"
#include "platform/Json.h"

namespace qarn {
namespace {

std::vector<float> mixWhite(int64_t n, unsigned seed, float amplitude = 0.3f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(static_cast<std::size_t>(n));
    for (auto& x : out) x = dist(random);
    return out;
}

// Voss-McCartney style pink noise: equal power per octave.
std::vector<float> mixPink(int64_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    double rows[16] = {};
    double sum = 0.0;
    std::vector<float> out(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const int64_t k = i + 1;
        const int bit = __builtin_ctzll(uint64_t(k));
        if (bit < 16) {
            sum -= rows[bit];
            rows[bit] = dist(random);
            sum += rows[bit];
        }
        out[std::size_t(i)] = float(0.05 * (sum + dist(random)));
    }
    return out;
}

std::vector<float> mixSine(double hz, double amplitude, double rate, int64_t n) {
    std::vector<float> out(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        out[std::size_t(i)] = float(amplitude * std::sin(2.0 * M_PI * hz * double(i) / rate));
    return out;
}

// A matrix whose rows carry one level in every band.
TimeFrequencyMatrix mixLevels(const std::vector<float>& levels, int hop = 1024, double rate = 48000.0) {
    TimeFrequencyMatrix m;
    m.bandEdges = TimeFrequencyMatrixAnalyzer::standardBandEdges();
    m.hop = hop;
    m.sampleRate = rate;
    for (float v : levels) m.frames.push_back(std::vector<float>(64, v));
    m.durationSec = double(levels.size()) * hop / rate;
    return m;
}

TEST(MixAnalyzer, ShortBufferGivesNeutralFigures) {
    const auto left = mixWhite(2000, 1);
    const auto r = MixAnalyzer::analyze(left, nullptr, 48000.0);
    EXPECT_TRUE(r.spectrum.octaveBands.empty());
    EXPECT_EQ(r.spectrum.lowSharePct + r.spectrum.midSharePct + r.spectrum.highSharePct, 0.0);
    EXPECT_EQ(r.spectrum.spectralCentroidHz, 0.0);
    EXPECT_EQ(r.dynamics.onsetDensityPerSec, 0.0);
    EXPECT_TRUE(r.time.segments.empty());
    EXPECT_EQ(r.time.activeRatio, 0.0);
    EXPECT_FALSE(r.stereo.has_value());
    EXPECT_EQ(r.loudness.integratedLUFS, -70.0);
    EXPECT_TRUE(r.loudness.shortTermContour.empty());
    EXPECT_DOUBLE_EQ(r.durationSec, 2000.0 / 48000.0);
}

TEST(MixAnalyzer, LoudnessFiguresComeFromTheLoudnessMeasurement) {
    const double rate = 48000.0;
    auto left = mixSine(997.0, 0.5, rate, int64_t(rate * 12.5));
    auto right = mixWhite(int64_t(left.size()), 2, 0.2f);
    const auto r = MixAnalyzer::analyze(left, &right, rate);
    const int64_t n = int64_t(left.size());
    EXPECT_EQ(r.loudness.integratedLUFS, LoudnessAnalyzer::integratedLufs(left.data(), right.data(), n, rate));
    const auto shortTerm = LoudnessAnalyzer::shortTermSeries(left.data(), right.data(), n, rate);
    ASSERT_EQ(r.loudness.shortTermContour.size(), (shortTerm.size() + 9) / 10);
    for (std::size_t j = 0; j < r.loudness.shortTermContour.size(); ++j)
        EXPECT_EQ(r.loudness.shortTermContour[j], shortTerm[j * 10]);
    EXPECT_EQ(r.loudness.lra, LoudnessAnalyzer::lra(shortTerm));
    EXPECT_NEAR(r.loudness.truePeakDb,
                20.0 * std::log10(double(LoudnessAnalyzer::truePeak(left.data(), right.data(), n))), 1e-12);
    EXPECT_NEAR(r.loudness.truePeakDb, 20.0 * std::log10(0.5), 0.1);
    EXPECT_EQ(MixAnalyzer::analyze(std::vector<float>(48000, 0.0f), nullptr, rate).loudness.truePeakDb, -70.0);
}

TEST(MixAnalyzer, TonalBalanceOfWhiteAndPinkNoise) {
    const double rate = 48000.0;
    const auto white = MixAnalyzer::analyze(mixWhite(int64_t(rate * 4), 3), nullptr, rate).spectrum;
    ASSERT_EQ(white.octaveBands.size(), 10u);
    EXPECT_NEAR(white.lowSharePct + white.midSharePct + white.highSharePct, 100.0, 1e-9);
    // Flat power per hertz: the share of a range is its width over the width of 20 Hz…20 kHz.
    EXPECT_NEAR(white.highSharePct, 100.0 * (20000.0 - 4000.0) / 19980.0, 2.0);
    EXPECT_NEAR(white.lowSharePct, 100.0 * 230.0 / 19980.0, 0.5);
    for (std::size_t o = 1; o < 10; ++o) EXPECT_GT(white.octaveBands[o].sharePct, white.octaveBands[o - 1].sharePct);
    EXPECT_GT(white.spectralCentroidHz, 8000.0);

    const auto pink = MixAnalyzer::analyze(mixPink(int64_t(rate * 8), 4), nullptr, rate).spectrum;
    // Equal power per octave: the middle octaves hold about a tenth each.
    for (std::size_t o = 3; o < 9; ++o) EXPECT_NEAR(pink.octaveBands[o].sharePct, 10.0, 3.5) << o;
    EXPECT_LT(pink.spectralCentroidHz, white.spectralCentroidHz / 2.0);
    EXPECT_EQ(pink.octaveBands[5].centerHz, 1000.0);

    // The lowest band (centre ≈21.1 Hz) falls in no octave yet counts in the shares' denominator.
    auto m = mixLevels({-120.0f, -120.0f});
    for (auto& row : m.frames) row[0] = 0.0f;
    const auto only = MixAnalyzer::spectrumDomain(m);
    EXPECT_NEAR(only.lowSharePct, 100.0, 1e-6);
    for (const auto& band : only.octaveBands) EXPECT_LT(band.sharePct, 1e-6);
}

TEST(MixAnalyzer, CrestFactor) {
    const double rate = 48000.0;
    const int64_t n = int64_t(rate * 2);
    // A sine's crest is 3.01 dB whatever its layout; mono divides by the frame count alone.
    const auto sine = mixSine(1000.0, 0.5, rate, n);
    const auto silence = std::vector<float>(std::size_t(n), 0.0f);
    EXPECT_NEAR(MixAnalyzer::analyze(sine, nullptr, rate).dynamics.crestDb, 3.0103, 1e-3);
    EXPECT_NEAR(MixAnalyzer::analyze(sine, &sine, rate).dynamics.crestDb, 3.0103, 1e-3);
    EXPECT_NEAR(MixAnalyzer::analyze(sine, &silence, rate).dynamics.crestDb, 3.0103 + 3.0103, 1e-3);
    EXPECT_EQ(MixAnalyzer::analyze(silence, nullptr, rate).dynamics.crestDb, 0.0);

    // A drum-like loop: short decaying hits; limiting them raises the RMS and lowers the crest.
    std::vector<float> loop(std::size_t(rate * 8)), limited(loop.size());
    std::mt19937 random(9);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t i = 0; i < loop.size(); ++i) {
        const double t = double(i % 24000) / rate;
        loop[i] = float(0.9 * std::exp(-t * 30.0) * dist(random));
        limited[i] = std::clamp(loop[i] * 4.0f, -0.9f, 0.9f);
    }
    const auto open = MixAnalyzer::analyze(loop, nullptr, rate);
    const auto squashed = MixAnalyzer::analyze(limited, nullptr, rate);
    EXPECT_GT(open.dynamics.crestDb, squashed.dynamics.crestDb + 6.0);
    // Two hits a second, each an onset.
    EXPECT_NEAR(open.dynamics.onsetDensityPerSec, 2.0, 0.3);
}

TEST(MixAnalyzer, Onsets) {
    // Steady: none. A 5 dB jump after four steady frames: one, at the jump, and none of the
    // three jumps that follow inside the hold-off.
    EXPECT_EQ(
        MixAnalyzer::dynamicsDomain(nullptr, nullptr, 0, mixLevels(std::vector<float>(40, -30.0f))).onsetDensityPerSec,
        0.0);
    const auto jump = mixLevels({-30, -30, -30, -30, -25, -25, -25, -25});
    EXPECT_NEAR(MixAnalyzer::dynamicsDomain(nullptr, nullptr, 0, jump).onsetDensityPerSec * jump.durationSec, 1.0,
                1e-12);
    const auto staircase = mixLevels({-60, -60, -60, -60, -50, -40, -30, -20, -10});
    // Onset at 4; 5, 6, 7 are held off; 8 rises 10 dB over frame 7 but only 12 dB over the mean
    // of 4…7 → onset.
    EXPECT_NEAR(MixAnalyzer::dynamicsDomain(nullptr, nullptr, 0, staircase).onsetDensityPerSec * staircase.durationSec,
                2.0, 1e-12);
    // Fewer than five frames: no onsets.
    EXPECT_EQ(MixAnalyzer::dynamicsDomain(nullptr, nullptr, 0, mixLevels({-120, -120, -120, 0})).onsetDensityPerSec,
              0.0);
}

TEST(MixAnalyzer, StereoImage) {
    const double rate = 48000.0;
    const int64_t n = 48000;
    const auto a = mixSine(300.0, 0.5, rate, n);
    auto minus = a;
    for (auto& x : minus) x = -x;
    const auto b = mixWhite(n, 5, 0.5f);
    const auto c = mixWhite(n, 6, 0.5f);
    const std::vector<float> silence(std::size_t(n), 0.0f);
    auto half = a;
    for (auto& x : half) x *= 0.5f;
    const struct {
        const char* name;
        const std::vector<float>* left;
        const std::vector<float>* right;
        double balance, midSide, correlation, tolerance;
    } cases[] = {
        {"identical", &a, &a, 0.0, 60.0, 1.0, 1e-12},
        {"opposite", &a, &minus, 0.0, -60.0, -1.0, 1e-12},
        {"left silent", &silence, &a, -60.0, 0.0, 0.0, 1e-12},
        {"right silent", &a, &silence, 60.0, 0.0, 0.0, 1e-12},
        {"both silent", &silence, &silence, 0.0, 0.0, 0.0, 0.0},
        {"decorrelated", &b, &c, 0.0, 0.0, 0.0, 0.05},
        {"left louder", &a, &half, 6.0206, 9.5424, 1.0, 1e-3},
    };
    for (const auto& c : cases) {
        const auto s = MixAnalyzer::stereoDomain(c.left->data(), c.right->data(), n);
        EXPECT_NEAR(s.lrBalanceDb, c.balance, c.tolerance * 10) << c.name;
        EXPECT_NEAR(s.correlation, c.correlation, c.tolerance) << c.name;
        EXPECT_NEAR(s.midSideRatioDb, c.midSide, std::max(c.tolerance, 1e-3) * 10) << c.name;
    }
    EXPECT_EQ(MixAnalyzer::stereoDomain(a.data(), a.data(), 0), StereoDomain{});
    // Non-finite samples count as silence and never reach a report.
    auto bad = a;
    bad[10] = std::numeric_limits<float>::quiet_NaN();
    bad[20] = std::numeric_limits<float>::infinity();
    const auto r = MixAnalyzer::analyze(bad, &bad, rate);
    EXPECT_NEAR(r.stereo->correlation, 1.0, 1e-12);
    EXPECT_NO_THROW(json::write(r.toJson()));
}

TEST(MixAnalyzer, SilentAndActiveStretches) {
    EXPECT_EQ(MixAnalyzer::shortestSegmentFrames(1024, 48000.0), 10);
    EXPECT_EQ(MixAnalyzer::shortestSegmentFrames(1024, 44100.0), 9);

    // Real audio: 3 s tone, 2 s silence, 3 s tone.
    const double rate = 48000.0;
    auto audio = mixSine(440.0, 0.5, rate, int64_t(rate * 8));
    std::fill(audio.begin() + int64_t(rate * 3), audio.begin() + int64_t(rate * 5), 0.0f);
    const auto t = MixAnalyzer::analyze(audio, nullptr, rate).time;
    ASSERT_EQ(t.segments.size(), 3u);
    EXPECT_FALSE(t.segments[0].silent);
    EXPECT_TRUE(t.segments[1].silent);
    EXPECT_FALSE(t.segments[2].silent);
    EXPECT_EQ(t.segments[0].startSec, 0.0);
    EXPECT_NEAR(t.segments[1].startSec, 3.0, 0.05);
    EXPECT_NEAR(t.segments[1].endSec, 5.0 - 2048.0 / rate, 0.05);
    EXPECT_NEAR(t.activeRatio, 6.0 / 8.0, 0.03);

    // A short silent run between loud runs is absorbed into the run before it.
    std::vector<float> levels(20, -10.0f);
    levels.insert(levels.end(), 5, -120.0f);
    levels.insert(levels.end(), 20, -10.0f);
    const auto absorbed = MixAnalyzer::timeDomain(mixLevels(levels));
    ASSERT_EQ(absorbed.segments.size(), 2u);
    EXPECT_FALSE(absorbed.segments[0].silent);
    EXPECT_FALSE(absorbed.segments[1].silent);
    EXPECT_DOUBLE_EQ(absorbed.segments[0].endSec, 25 * 1024 / 48000.0);
    EXPECT_DOUBLE_EQ(absorbed.activeRatio, 1.0);

    // A short first run is absorbed into the second, which then starts at 0.
    std::vector<float> lead(3, -10.0f);
    lead.insert(lead.end(), 30, -120.0f);
    const auto first = MixAnalyzer::timeDomain(mixLevels(lead));
    ASSERT_EQ(first.segments.size(), 1u);
    EXPECT_TRUE(first.segments[0].silent);
    EXPECT_EQ(first.segments[0].startSec, 0.0);
    EXPECT_DOUBLE_EQ(first.activeRatio, 0.0);

    // The threshold: −60 dB of summed band power is not silent, below it is.
    const float justAbove = float(-60.0 - 10.0 * std::log10(64.0) + 0.01);
    EXPECT_FALSE(MixAnalyzer::timeDomain(mixLevels(std::vector<float>(12, justAbove))).segments[0].silent);
    EXPECT_TRUE(MixAnalyzer::timeDomain(mixLevels(std::vector<float>(12, justAbove - 0.02f))).segments[0].silent);
}

TEST(MixAnalyzer, SectionsAndLevels) {
    const double rate = 48000.0;
    // 6 s at −20 dBFS then 6 s at −10 dBFS: the second section reads about 10 LU louder.
    auto quiet = mixSine(1000.0, std::pow(10.0, -20.0 / 20.0), rate, int64_t(rate * 6));
    const auto loud = mixSine(1000.0, std::pow(10.0, -10.0 / 20.0), rate, int64_t(rate * 6));
    quiet.insert(quiet.end(), loud.begin(), loud.end());
    const std::vector<MixAnalyzer::Section> sections = {
        {"主歌", 0.0, 6.0}, {"副歌", 9.0, 12.0}, {"空", 2.0, 3.0}, {"无", 3.0, 3.05}};
    const auto r = MixAnalyzer::analyze(quiet, nullptr, rate, nullptr, &sections);
    ASSERT_TRUE(r.sectionLoudness.has_value());
    ASSERT_EQ(r.sectionLoudness->size(), 3u);
    EXPECT_EQ((*r.sectionLoudness)[0].name, "主歌");
    EXPECT_NEAR((*r.sectionLoudness)[1].lufs - (*r.sectionLoudness)[0].lufs, 10.0, 0.1);
    // 2.0…3.0 s holds exactly the window ending at 3.0 s, index 0.
    const auto shortTerm = LoudnessAnalyzer::shortTermSeries(quiet.data(), nullptr, int64_t(quiet.size()), rate);
    EXPECT_EQ((*r.sectionLoudness)[2].lufs, shortTerm[0]);
    EXPECT_EQ((*r.sectionLoudness)[2].startSec, 2.0);

    const std::vector<MixAnalyzer::Section> none;
    const auto empty = MixAnalyzer::analyze(quiet, nullptr, rate, nullptr, &none);
    ASSERT_TRUE(empty.sectionLoudness.has_value());
    EXPECT_TRUE(empty.sectionLoudness->empty());
    EXPECT_FALSE(MixAnalyzer::analyze(quiet, nullptr, rate).sectionLoudness.has_value());

    // A given matrix is used as it is; duration and rate follow the buffer.
    const auto given = mixLevels(std::vector<float>(30, -120.0f));
    const auto withMatrix = MixAnalyzer::analyze(quiet, nullptr, rate, &given);
    EXPECT_EQ(withMatrix.time.activeRatio, 0.0);
    EXPECT_DOUBLE_EQ(withMatrix.durationSec, 12.0);
    EXPECT_EQ(MixAnalysisReport::fromJson(json::parse(json::write(r.toJson()))), r);
}

// The whole report spreads its work over threads and computes each cell power once; it must
// still equal the domain operations run one by one, bit for bit, and hand back the matrix that
// the matrix analysis gives.
TEST(MixAnalyzer, WholeReportEqualsTheDomainsOneByOne) {
    struct Case {
        const char* name;
        double rate;
        int64_t frames;
        bool stereo;
    };
    const Case cases[] = {
        {"stereo, many parts", 48000.0, int64_t(48000 * 40) + 517, true},
        {"mono", 48000.0, 48000 * 9, false},
        {"44.1 kHz, odd length", 44100.0, 8064 * 9 + 17, true},
        {"under one window", 48000.0, 1500, true},
        {"empty", 48000.0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Noise in bursts with silent stretches between (onsets, segments), a tone on the right,
        // and samples that count as silence.
        auto left = mixPink(c.frames, 11);
        auto right = mixWhite(c.frames, 12, 0.2f);
        const auto tone = mixSine(440.0, 0.4, c.rate, c.frames);
        for (int64_t i = 0; i < c.frames; ++i) {
            const bool burst = (i / int64_t(c.rate * 0.75)) % 3 != 2;
            left[std::size_t(i)] = burst ? left[std::size_t(i)] : 0.0f;
            right[std::size_t(i)] = burst ? right[std::size_t(i)] + tone[std::size_t(i)] : 0.0f;
        }
        if (c.frames > 100000) {
            left[5000] = std::numeric_limits<float>::quiet_NaN();
            right[90000] = std::numeric_limits<float>::infinity();
        }
        const float* l = left.data();
        const float* r = c.stereo ? right.data() : nullptr;
        const int64_t n = c.frames;

        const TimeFrequencyMatrix matrix = TimeFrequencyMatrixAnalyzer::analyze(l, r, n, c.rate);
        const auto shortTerm = LoudnessAnalyzer::shortTermSeries(l, r, n, c.rate);
        MixAnalysisReport expected;
        expected.loudness = MixAnalyzer::loudnessDomain(l, r, n, c.rate, shortTerm);
        expected.spectrum = MixAnalyzer::spectrumDomain(matrix);
        expected.dynamics = MixAnalyzer::dynamicsDomain(l, r, n, matrix);
        if (r) expected.stereo = MixAnalyzer::stereoDomain(l, r, n);
        expected.time = MixAnalyzer::timeDomain(matrix);
        expected.sampleRate = c.rate;
        expected.durationSec = double(n) / c.rate;

        TimeFrequencyMatrix computed;
        EXPECT_EQ(MixAnalyzer::analyze(l, r, n, c.rate, nullptr, nullptr, &computed), expected);
        EXPECT_EQ(computed, matrix);
        EXPECT_EQ(MixAnalyzer::analyze(l, r, n, c.rate, &matrix), expected);
    }
}

}  // namespace
}  // namespace qarn
