/*
 * Checks the matrix that turns audio into columns of 64 logarithmic frequency bands in dB, one
 * column per 2048-sample window, with windows starting 1024 samples apart. Expected values come
 * from sines of known level, a direct DFT and a plainly written column. Whole-signal analysis,
 * single columns and the streaming accumulator must agree on the same samples, in one place down
 * to the bits. Silence, bands without a bin and non-finite input are pinned as well, since they
 * must give finite values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "analysis/TimeFrequencyMatrix.h"
#include "platform/Json.h"

namespace qarn {
namespace {

namespace tfa = TimeFrequencyMatrixAnalyzer;

// The phase is computed afresh from the index in double precision, so no error builds up along the
// signal; rounding to float comes last. The amplitude is the peak value.
std::vector<float> tfmSine(double frequency, double amplitude, double rate, int64_t n) {
    std::vector<float> out(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        out[std::size_t(i)] = float(amplitude * std::sin(2.0 * M_PI * frequency * double(i) / rate));
    return out;
}

// The seed makes runs repeatable. The standard fixes the output of mt19937 but not that of the
// distribution, so samples may differ between standard libraries; tests should compare two results
// from the same noise, not literal values.
std::vector<float> tfmNoise(int64_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> out(static_cast<std::size_t>(n));
    for (auto& x : out) x = dist(random);
    return out;
}

// A band is empty when no transform bin falls between its edges, which shows as start reaching
// end. At low frequencies the bands are narrower than the bin spacing, so this is normal there.
std::vector<int> emptyBands(double rate) {
    const auto ranges = tfa::bandRanges(tfa::standardBandEdges(), rate);
    std::vector<int> out;
    for (int b = 0; b < tfa::bandCount; ++b)
        if (ranges[std::size_t(b)].start >= ranges[std::size_t(b)].end) out.push_back(b);
    return out;
}

TEST(TimeFrequencyMatrixAnalyzer, ConstantsEdgesAndVersion) {
    // The version text spells out window, hop, band count, frequency limits and noise floor, the
    // same figures these tests pin one by one.
    EXPECT_EQ(tfa::cacheVersion(), "a2.w2048.h1024.b64.lo20.hi20000.nf-120");
    const auto edges = tfa::standardBandEdges();
    // 64 bands need 65 edges, each inner edge being shared by two neighbours.
    ASSERT_EQ(edges.size(), 65u);
    EXPECT_EQ(edges[0], 20.0);
    EXPECT_NEAR(edges[64], 20000.0, 1e-9);
    // The middle edge is the geometric mean of 20 and 20000, about 632.5 Hz, which shows that the
    // spacing is logarithmic.
    EXPECT_NEAR(edges[32], 20.0 * std::sqrt(1000.0), 1e-9);
    for (std::size_t k = 1; k < edges.size(); ++k) EXPECT_LT(edges[k - 1], edges[k]);
    const auto& w = tfa::hannWindow();
    ASSERT_EQ(w.size(), 2048u);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[1024], 1.0f);  // periodic: the peak sits at n/2
    // In a periodic window sample n mirrors sample 2048 - n, so the zero at the start has no twin
    // at the end.
    EXPECT_EQ(w[1], w[2047]);
    // The constant is the band power of a unit sine centred on a bin. The window sums to 1024, so
    // the DFT magnitude is 512 at the bin and 256 at both neighbours; the squares add up to
    // 393216, and four times that is 1572864.
    EXPECT_NEAR(tfa::referenceLevelDb, 10.0 * std::log10(1572864.0), 1e-12);
}

// From 2048 samples on the count is 1 + (samples - 2048) / 1024, rounded down: 3071 still gives 1,
// 3072 gives 2, and 48000 gives 1 + 44 = 45. Shorter input gives no column.
TEST(TimeFrequencyMatrixAnalyzer, FrameCountAndDuration) {
    const struct {
        int64_t samples;
        int columns;
    } cases[] = {{0, 0}, {2047, 0}, {2048, 1}, {3071, 1}, {3072, 2}, {48000, 45}};
    for (const auto& c : cases) {
        EXPECT_EQ(tfa::frameCount(c.samples), c.columns) << c.samples;
        const auto m = tfa::analyze(std::vector<float>(std::size_t(c.samples), 0.1f), nullptr, 48000.0);
        EXPECT_EQ(m.frameCount(), c.columns) << c.samples;
        // Duration covers every sample passed in, including a tail too short for a column: 2047
        // samples have a duration but no columns.
        EXPECT_DOUBLE_EQ(m.durationSec, double(c.samples) / 48000.0);
        EXPECT_EQ(m.bandCount(), 64);
        EXPECT_EQ(m.windowSize, 2048);
        EXPECT_EQ(m.hop, 1024);
        EXPECT_EQ(m.sampleRate, 48000.0);
    }
}

TEST(TimeFrequencyMatrixAnalyzer, EmptyBandsPerRate) {
    // Bins lie 23.4375 Hz apart at this rate. Band 0 spans 20 to about 22.3 Hz and ends below bin
    // 1, so it is empty, while band 1 reaches about 24.8 Hz and holds it. At 44100 Hz bin 1 drops
    // to about 21.5 Hz and the two bands swap roles.
    EXPECT_EQ(emptyBands(48000.0), (std::vector<int>{0, 2, 3, 4, 5, 6, 8, 9, 10, 12, 13, 15, 17}));
    EXPECT_EQ(emptyBands(44100.0), (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 9, 11, 12, 14, 16, 20}));
    const auto at32k = emptyBands(32000.0);
    ASSERT_GE(at32k.size(), 2u);
    // Half of 32000 is 16000 Hz, and band 62 starts near 16117 Hz, so the top two bands lie beyond
    // the spectrum.
    EXPECT_EQ(at32k[at32k.size() - 2], 62);
    EXPECT_EQ(at32k.back(), 63);

    // Ranges are contiguous over bins 1…1023, never overlap, and a bin sits in [edge b, edge b+1).
    const auto edges = tfa::standardBandEdges();
    const auto ranges = tfa::bandRanges(edges, 48000.0);
    // Starts at 1 because bin 0, the constant offset, belongs to no band.
    int cursor = 1;
    for (int b = 0; b < 64; ++b) {
        const auto r = ranges[std::size_t(b)];
        EXPECT_GE(r.start, cursor);
        for (int k = r.start; k < r.end; ++k) {
            const double hz = 48000.0 / 2048.0 * k;
            EXPECT_GE(hz, edges[std::size_t(b)]);
            EXPECT_LT(hz, edges[std::size_t(b) + 1]);
        }
        // An empty band leaves the cursor alone, so the next band with bins is still checked
        // against the last bin really used.
        if (r.end > r.start) cursor = r.end;
    }
    // Bands with no bin read the floor whatever the input.
    const auto m = tfa::analyze(tfmNoise(8192, 3), nullptr, 48000.0);
    for (const auto& column : m.frames)
        for (int b : emptyBands(48000.0)) EXPECT_EQ(column[std::size_t(b)], -120.0f);
}

TEST(TimeFrequencyMatrixAnalyzer, SilenceAndNonFiniteSamplesReadTheFloor) {
    auto silence = std::vector<float>(10000, 0.0f);
    auto m = tfa::analyze(silence, nullptr, 48000.0);
    // 10000 samples give 1 + 7952 / 1024, rounded down, which is 8 columns.
    ASSERT_EQ(m.frameCount(), 8);
    for (const auto& column : m.frames)
        for (float v : column) EXPECT_EQ(v, -120.0f);

    auto bad = silence;
    // The three positions fall into different columns, and each bad sample must count as zero,
    // since the result has to equal the matrix of pure silence.
    bad[100] = std::numeric_limits<float>::quiet_NaN();
    bad[3000] = std::numeric_limits<float>::infinity();
    bad[5000] = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(tfa::analyze(bad, nullptr, 48000.0), m);

    // A NaN among a tone only silences that sample: the rest still measures, and nothing is non-finite.
    auto tone = tfmSine(1000.0, 0.5, 48000.0, 10000);
    tone[1500] = std::numeric_limits<float>::quiet_NaN();
    const auto toned = tfa::analyze(tone, nullptr, 48000.0);
    for (const auto& column : toned.frames)
        for (float v : column) EXPECT_TRUE(std::isfinite(v));
    // The JSON writer refuses non-finite numbers, so one stray NaN would make the whole matrix
    // impossible to store.
    EXPECT_NO_THROW(json::write(toned.toJson()));

    // Samples so large the power overflows still give finite values.
    std::vector<float> huge(4096, 3e38f);
    // 3e38 is just below the largest float, about 3.4e38, so squaring anything of that size gives
    // infinity in single precision.
    for (const auto& column : tfa::analyze(huge, nullptr, 48000.0).frames)
        for (float v : column) EXPECT_TRUE(std::isfinite(v));
}

TEST(TimeFrequencyMatrixAnalyzer, BinCentredUnitSineReadsZeroDb) {
    const double rate = 48000.0;
    const auto ranges = tfa::bandRanges(tfa::standardBandEdges(), rate);
    // Pick bins whose main lobe (k−1, k, k+1) sits inside one band.
    int tested = 0;
    for (int b = 0; b < 64; ++b) {
        const auto r = ranges[std::size_t(b)];
        // The window spreads a bin-centred sine over three bins. In a narrower band part of the
        // power would land next door and the reading would fall below 0 dB.
        if (r.end - r.start < 3) continue;
        const int k = r.start + 1;
        // A bin-centred sine completes whole cycles within a window, so all seven columns read the
        // same level although their starting phases may differ.
        const auto m = tfa::analyze(tfmSine(rate / 2048.0 * k, 1.0, rate, int64_t{2048} * 4), nullptr, rate);
        for (const auto& column : m.frames) EXPECT_NEAR(column[std::size_t(b)], 0.0f, 1e-4) << "band " << b;
        ++tested;
    }
    // Guards against passing without testing anything, should the band layout change so that the
    // loop skips nearly every band.
    EXPECT_GT(tested, 20);
    // Half amplitude reads −6.02 dB; identical stereo channels read as the mono channel alone.
    const int k = ranges[40].start + 1;
    const auto half = tfmSine(rate / 2048.0 * k, 0.5, rate, 8192);
    const auto mono = tfa::analyze(half, nullptr, rate);
    EXPECT_NEAR(mono.frames[0][40], 20.0 * std::log10(0.5), 1e-4);
    // Channel powers are averaged, and the mean of two equal powers is that power, so exact
    // equality can be asked for.
    EXPECT_EQ(tfa::analyze(half, &half, rate), mono);
}

// Independent reference: a direct DFT in double precision with 4·Σ|DFT|² per band.
TEST(TimeFrequencyMatrixAnalyzer, AgreesWithDirectDft) {
    const double rate = 44100.0;
    auto left = tfmNoise(4096, 7);
    auto right = tfmSine(3000.0, 0.3, rate, 4096);
    // Scaled noise plus a slow sine gives the left channel both a broad spectrum and a clear peak,
    // unlike the right channel's single tone.
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = 0.2f * left[i] + float(0.4 * std::sin(0.05 * double(i)));
    const auto ranges = tfa::bandRanges(tfa::standardBandEdges(), rate);
    const auto m = tfa::analyze(left, &right, rate);
    ASSERT_EQ(m.frameCount(), 3);
    auto powers = [&](const std::vector<float>& x, int64_t at) {
        std::vector<double> binPower(1024, 0.0);
        for (int k = 1; k < 1024; ++k) {
            double re = 0.0, im = 0.0;
            for (int n = 0; n < 2048; ++n) {
                const double w = (1.0 - std::cos(2.0 * M_PI * n / 2048.0)) * 0.5;
                const double v = double(x[std::size_t(at + n)]) * w;
                re += v * std::cos(2.0 * M_PI * k * n / 2048.0);
                im -= v * std::sin(2.0 * M_PI * k * n / 2048.0);
            }
            // plainColumn squares the output of the transform without a factor and uses the same
            // reference level, so that output is twice the textbook DFT; the 4 here is that 2
            // squared.
            binPower[std::size_t(k)] = 4.0 * (re * re + im * im);
        }
        return binPower;
    };
    // The first and the last of the three columns are enough to confirm the offset of 1024 samples
    // per column, at the cost of fewer slow transforms.
    for (int column : {0, 2}) {
        const auto pl = powers(left, int64_t{column} * 1024);
        const auto pr = powers(right, int64_t{column} * 1024);
        for (int b = 0; b < 64; ++b) {
            const auto r = ranges[std::size_t(b)];
            double p = 0.0;
            // Averaging powers rather than samples keeps channels of opposite phase from
            // cancelling each other.
            for (int k = r.start; k < r.end; ++k) p += (pl[std::size_t(k)] + pr[std::size_t(k)]) * 0.5;
            const double expected = (r.start < r.end && p > 1e-30)
                                        ? std::max(-120.0, 10.0 * std::log10(p) - tfa::referenceLevelDb)
                                        : -120.0;
            // Close to the floor the rounding of a single-precision transform can outweigh the
            // signal, so quiet bands only have to stay under -90 dB.
            if (expected > -100.0)
                EXPECT_NEAR(m.frames[std::size_t(column)][std::size_t(b)], expected, 1e-3) << column << "/" << b;
            else EXPECT_LE(m.frames[std::size_t(column)][std::size_t(b)], -90.0f);
        }
    }
}

TEST(TimeFrequencyMatrixAnalyzer, SingleColumnMatchesBatch) {
    const auto left = tfmNoise(6000, 11);
    const auto right = tfmNoise(6000, 12);
    const auto m = tfa::analyze(left, &right, 48000.0);
    auto setup = tfa::FrameSetup::make();
    ASSERT_TRUE(setup);
    const auto ranges = tfa::bandRanges(tfa::standardBandEdges(), 48000.0);
    // Column 2 begins at sample 2 * 1024 = 2048; frameRow receives pointers to the start of its
    // window, not to the start of the signal.
    EXPECT_EQ(tfa::frameRow(left.data() + 2048, right.data() + 2048, *setup, ranges), m.frames[2]);
}

// The column computed the plain way, through the packed transform: window, squared magnitudes,
// one running sum per band in bin order, the averaged powers in dB. The analyzer's faster route
// (no packed arrays, transforms of silent frames skipped, bands summed side by side) must give
// these very bits, or matrices cached earlier would no longer match fresh ones.
std::vector<float> plainColumn(const float* left, const float* right, const std::vector<tfa::BandRange>& ranges) {
    auto fft = FFT::make(2048);
    const auto& window = tfa::hannWindow();
    auto powers = [&](const float* x) {
        FFTFloats windowed(2048), re(1024), im(1024);
        // The finite check comes before the multiplication, because NaN or infinity times a window
        // value of zero would be NaN.
        for (int i = 0; i < 2048; ++i)
            windowed[std::size_t(i)] = std::isfinite(x[i]) ? x[i] * window[std::size_t(i)] : 0;
        fft->forward(windowed.data(), re.data(), im.data());
        // Float addition is not associative, so one accumulator per band, fed in rising bin order,
        // is part of the definition of the result.
        std::vector<float> band(64, 0.0f);
        for (int b = 0; b < 64; ++b)
            for (int k = ranges[std::size_t(b)].start; k < ranges[std::size_t(b)].end; ++k)
                band[std::size_t(b)] += re[std::size_t(k)] * re[std::size_t(k)] +
                                        im[std::size_t(k)] * im[std::size_t(k)];
        return band;
    };
    const auto pl = powers(left);
    const auto pr = right ? powers(right) : pl;
    std::vector<float> column(64, tfa::noiseFloorDb);
    for (std::size_t b = 0; b < 64; ++b) {
        if (ranges[b].start >= ranges[b].end) continue;
        // Mono takes the power directly. Adding it to itself and halving could overflow: 2e38
        // doubled is already infinite in float.
        const float p = right ? (pl[b] + pr[b]) * 0.5f : pl[b];
        // Written as a negated comparison so that a NaN power also leaves the band at the floor.
        if (!(p > 1e-30f)) continue;
        const float db = float(10.0 * std::log10(double(p)) - tfa::referenceLevelDb);
        // An infinite power passes the test above but gives an infinite level, so an overflowing
        // band reads the floor, not a large value.
        if (std::isfinite(db)) column[b] = std::max(tfa::noiseFloorDb, db);
    }
    return column;
}

TEST(TimeFrequencyMatrixAnalyzer, ColumnsAreThePlainComputationBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Takes the vector by value, so the shared silence and noise stay unchanged and calls can be
    // nested.
    auto with = [](std::vector<float> x, std::size_t at, float value) {
        x[at] = value;
        return x;
    };
    const std::vector<float> silence(2048, 0.0f);
    const std::vector<float> noise = tfmNoise(2048, 31);
    const std::vector<float> tone = tfmSine(997.0, 0.6, 48000.0, 2048);
    // Many rows sit at the border of the silent-frame shortcut: negative zeros, a lone first
    // sample that the window wipes out, and values below the smallest normal float. Others have
    // one silent channel, where only one transform may be skipped.
    const struct {
        const char* name;
        std::vector<float> left, right;
    } cases[] = {
        {"noise and tone", noise, tone},
        {"silent left", silence, noise},
        {"silent right", tone, silence},
        {"silence", silence, silence},
        {"negative zeros", std::vector<float>(2048, -0.0f), silence},
        {"only the first sample, which the window zeroes", with(silence, 0, 0.9f), silence},
        {"one sample", with(silence, 700, 0.25f), silence},
        {"subnormals", std::vector<float>(2048, 1e-42f), with(silence, 1024, 1e-45f)},
        {"non-finite samples", with(with(noise, 5, nan), 900, -inf), with(silence, 3, inf)},
        {"huge samples", std::vector<float>(2048, 3e38f), tone},
        {"faint tone", tfmSine(50.0, 1e-6, 48000.0, 2048), tfmSine(15000.0, 1e-7, 48000.0, 2048)},
    };
    // One setup serves every row and rate, so anything left over from an earlier frame would show
    // up as a difference.
    auto setup = tfa::FrameSetup::make();
    ASSERT_TRUE(setup);
    // The samples stay the same for all rates; only the grouping of bins into bands changes.
    for (double rate : {32000.0, 44100.0, 48000.0, 96000.0}) {
        const auto ranges = tfa::bandRanges(tfa::standardBandEdges(), rate);
        for (const auto& c : cases)
            for (bool stereo : {false, true}) {
                const float* right = stereo ? c.right.data() : nullptr;
                const std::vector<float> expected = plainColumn(c.left.data(), right, ranges);
                const std::vector<float> column = tfa::frameRow(c.left.data(), right, *setup, ranges);
                ASSERT_EQ(column.size(), expected.size());
                // Comparing bytes is stricter than comparing floats, since 0.0 and -0.0 are equal
                // as floats but differ in their bits. The size check above keeps memcmp within
                // both arrays.
                EXPECT_EQ(std::memcmp(column.data(), expected.data(), expected.size() * sizeof(float)), 0)
                    << c.name << " at " << rate << (stereo ? " stereo" : " mono");
            }
    }
}

TEST(StreamingMatrixAccumulator, BlocksOfAnySizeGiveTheBatchMatrix) {
    const int64_t n = 30000;
    const auto left = tfmNoise(n, 21);
    const auto right = tfmSine(440.0, 0.7, 48000.0, n);
    for (bool stereo : {false, true}) {
        const auto expected = tfa::analyze(left, stereo ? &right : nullptr, 48000.0);
        // The sizes cover single samples, half a hop, several windows at once, and 10000, which is
        // no multiple of the hop and leaves a partial window behind.
        for (int64_t block : {1, 512, 4096, 10000}) {
            StreamingMatrixAccumulator acc(48000.0);
            for (int64_t at = 0; at < n; at += block) {
                const int64_t count = std::min(block, n - at);
                acc.append(left.data() + at, stereo ? right.data() + at : nullptr, count);
                // A column must be complete as soon as its last sample arrives, not one block
                // later.
                ASSERT_EQ(acc.completedColumns(), tfa::frameCount(at + count));
            }
            EXPECT_EQ(acc.finish(48000.0), expected) << stereo << " " << block;
            // Asking after finish shows that finishing does not use up the collected columns.
            EXPECT_EQ(acc.snapshotPrefix(48000.0), expected);
        }
    }
}

TEST(StreamingMatrixAccumulator, EmptyAppendDecidesNothing) {
    StreamingMatrixAccumulator acc(48000.0);
    const auto left = tfmNoise(4096, 5);
    const auto right = tfmNoise(4096, 6);
    // The first real append settles mono or stereo. If this call with no samples and a null right
    // channel counted, the accumulator would be mono from here on.
    acc.append(left.data(), nullptr, 0);
    acc.append(left.data(), right.data(), -3);
    EXPECT_EQ(acc.completedColumns(), 0);
    // Finishing with nothing collected gives an empty result and does not close the accumulator,
    // as the next append shows.
    EXPECT_EQ(acc.finish(48000.0).durationSec, 0.0);
    // The layout is still open, so this stereo append is taken as stereo.
    acc.append(left.data(), right.data(), 4096);
    EXPECT_EQ(acc.finish(48000.0), tfa::analyze(left, &right, 48000.0));
    // A prefix snapshot leaves the accumulator as it was.
    const auto before = acc.snapshotPrefix(48000.0);
    EXPECT_EQ(acc.snapshotPrefix(48000.0), before);
    EXPECT_EQ(acc.completedColumns(), 3);
}

TEST(TimeFrequencyMatrix, JsonRoundTripAndRequiredKeys) {
    const auto m = tfa::analyze(tfmSine(1000.0, 0.25, 48000.0, 5000), nullptr, 48000.0);
    const Json j = m.toJson();
    for (const char* key : {"frames", "bandEdges", "windowSize", "hop", "sampleRate", "durationSec"})
        EXPECT_TRUE(j.contains(key)) << key;
    // Compared after a pass through text, so numbers have to be written with enough digits to read
    // back as the same values.
    EXPECT_EQ(TimeFrequencyMatrix::fromJson(json::parse(json::write(j))), m);
    for (const char* key : {"frames", "bandEdges", "windowSize", "hop", "sampleRate", "durationSec"}) {
        // A fresh copy per key, so each failure stems from one missing key. No key falls back to a
        // default.
        Json missing = j;
        missing.erase(key);
        EXPECT_THROW(TimeFrequencyMatrix::fromJson(missing), JsonError) << key;
    }
    Json wrong = j;
    // The outer type is still an array; the element is a string where a column of numbers belongs,
    // so the reader has to check inside.
    wrong["frames"] = Json::array({Json("x")});
    EXPECT_THROW(TimeFrequencyMatrix::fromJson(wrong), JsonError);
}

}  // namespace
}  // namespace qarn
