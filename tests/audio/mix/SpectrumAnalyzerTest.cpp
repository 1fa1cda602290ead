/*
 * Drives the spectrum analyser through its cycle of activate, feed, compute and read, with a clock
 * that the tests move by hand. Samples collect until a full window is there, computeSpectrum turns
 * that window into 200 display bands, and elapsed clock time decides how far the display moves.
 * One test compares the first window with a NumPy script run as a separate process; the others
 * cover levels, silence, window overlap and decay. The smoothing and the logarithmic band layout
 * are also checked directly at their edges.
 */
#include "audio/mix/SpectrumAnalyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "audio/mix/SpectrumBallistics.h"
#include "audio/mix/SpectrumLogBinning.h"
#include "platform/Environment.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;

std::vector<float> toneOf(double hz, double amplitude, double rate, std::size_t frames) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / rate));
    return out;
}

// An analyser on a clock the test moves.
struct Analysed {
    explicit Analysed(std::int64_t n) : analyzer(n, [this] { return now; }) {}
    void feed(const std::vector<float>& mono) { analyzer.feed(mono.data(), mono.data(), std::int64_t(mono.size())); }
    // Declared before the analyser so that it is already initialised if the clock is read during
    // construction.
    double now = 100;
    SpectrumAnalyzer analyzer;
};

fs::path peerScript() {
    // The variable names a data directory, and the script is sought beside it: /t/data leads to
    // /t/audio/mix/spectrum_peer.py. If the variable is unset or no script is there, the path of
    // this source file is used, which needs the source tree at its build-time location.
    if (const auto data = environment::get("QARN_TEST_DATA")) {
        const fs::path script = fs::path(*data).parent_path() / "audio" / "mix" / "spectrum_peer.py";
        if (fs::exists(script)) return script;
    }
    return fs::path(__FILE__).parent_path() / "spectrum_peer.py";
}

TEST(SpectrumAnalyzer, TheFirstWindowMatchesTheNumpyComputationOfTheSameFormulas) {
    const fs::path python = testing::pythonWith("numpy", "python3-numpy");
    const std::int64_t n = 8192;
    for (double rate : {48000.0, 44100.0, 32000.0}) {
        SCOPED_TRACE(rate);
        std::vector<float> signal(static_cast<std::size_t>(n));
        // The fixed seed makes each run repeatable. The exact noise may differ between standard
        // libraries, which does no harm because both sides analyse the same samples.
        std::mt19937 random(5);
        std::uniform_real_distribution<float> noise(-1e-3f, 1e-3f);
        for (std::size_t i = 0; i < signal.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            signal[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 40 * t) + 0.2 * std::sin(2 * kPi * 440 * t) +
                                           0.05 * std::sin(2 * kPi * 3000 * t) + 0.01 * std::sin(2 * kPi * 12000 * t)) +
                        noise(random);
        }
        testing::TempDir dir;
        {
            std::ofstream out(dir / "window.f32", std::ios::binary);
            out.write(reinterpret_cast<const char*>(signal.data()), std::streamsize(signal.size() * sizeof(float)));
        }
        ASSERT_EQ(testing::runProgram({python.string(), peerScript().string(), (dir / "window.f32").string(),
                                       std::to_string(rate), (dir / "answer.json").string()}),
                  0);
        std::ifstream in(dir / "answer.json");
        const auto answer = nlohmann::json::parse(in);
        const auto expected = answer.at("display").get<std::vector<double>>();

        // A new analyser for each rate, so that no earlier display is smoothed into the result.
        Analysed analysed(n);
        analysed.analyzer.setActive(true);
        analysed.feed(signal);
        analysed.analyzer.computeSpectrum(rate);
        const std::vector<float>& shown = analysed.analyzer.spectrum();
        ASSERT_EQ(shown.size(), expected.size());
        int between = 0;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_NEAR(shown[i], expected[i], 1e-4) << "band " << i;
            // Counts the bands that are clearly off both ends. Without this, two displays stuck at
            // 0 or 1 would agree and prove little.
            between += expected[i] > 0.05 && expected[i] < 0.95;
        }
        EXPECT_GT(between, 25);  // the comparison covers the display's range, not only its ends
    }
}

TEST(SpectrumAnalyzer, AMinus20DecibelSineAtABinCentreShowsItsLevel) {
    Analysed analysed(8192);
    analysed.analyzer.setActive(true);
    // The frequency is bin 171 exactly: 171 * 48000 / 8192 = 1001.953125. Between two bins the
    // energy would spread and the peak would read lower.
    analysed.feed(toneOf(1001.953125, 0.1, 48000, 8192));
    analysed.analyzer.computeSpectrum(48000);
    const std::vector<float>& shown = analysed.analyzer.spectrum();
    ASSERT_EQ(shown.size(), 200u);
    EXPECT_NEAR(*std::max_element(shown.begin(), shown.end()), 0.767f, 5e-4);
    // Equal to 20 * log10(8192 / 4), so the reference follows the window length and a different
    // length needs a different number here.
    EXPECT_NEAR(analysed.analyzer.fullScaleRefDb(), 66.2266f, 1e-4);
}

TEST(SpectrumAnalyzer, BandsAboveHalfTheSampleRateReadZeroAndNothingBecomesNaN) {
    // Half of this rate is 16000 Hz, below the top of the display's bands, so some bands have no
    // bins to read from.
    const double rate = 32000;
    const auto centres = SpectrumLogBinning::bandCenters({});
    Analysed analysed(8192);
    analysed.analyzer.setActive(true);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> fullScale(-1.0f, 1.0f);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::vector<float> block(8192);
        // A full-scale burst first, then silence, through attack and release.
        if (round < 3)
            for (float& sample : block) sample = fullScale(random);
        analysed.feed(block);
        analysed.now += 0.1;
        analysed.analyzer.computeSpectrum(rate);
        const std::vector<float>& shown = analysed.analyzer.spectrum();
        ASSERT_EQ(shown.size(), centres.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            // Silence has no finite level in decibels, since the logarithm of zero is minus
            // infinity. The later rounds show that such a value does not reach the display.
            ASSERT_TRUE(std::isfinite(shown[i])) << i;
            if (centres[i] >= rate / 2) {
                EXPECT_EQ(shown[i], 0.0f) << i;
            }
        }
        if (round < 3) {
            EXPECT_GT(*std::max_element(shown.begin(), shown.end()), 0.5f);  // the burst shows
        }
    }
    const std::vector<float>& last = analysed.analyzer.spectrum();
    // Nine silent rounds of 0.1 s pass. With the 0.8 s release constant about exp(-0.9 / 0.8) =
    // 0.32 of a full display is left.
    EXPECT_LT(*std::max_element(last.begin(), last.end()), 0.5f);  // and falls away in the silence
}

TEST(SpectrumAnalyzer, KeepsSamplesOnlyWhileActiveAndOverlapsHalfAWindow) {
    const std::int64_t n = 1024;
    Analysed analysed(n);
    const auto tone = toneOf(3000, 0.5, 48000, std::size_t(3 * n));
    analysed.feed(tone);  // inactive: dropped
    analysed.analyzer.computeSpectrum(48000);
    EXPECT_TRUE(analysed.analyzer.spectrum().empty());

    analysed.analyzer.setActive(true);
    analysed.feed(std::vector<float>(tone.begin(), tone.begin() + n / 2));
    analysed.analyzer.computeSpectrum(48000);
    EXPECT_TRUE(analysed.analyzer.spectrum().empty());  // half a window is not enough

    // 1.5 windows in the ring: the newest window is analysed and its newest half stays.
    analysed.feed(std::vector<float>(tone.begin(), tone.begin() + n));
    analysed.analyzer.computeSpectrum(48000);
    EXPECT_EQ(analysed.analyzer.spectrum().size(), 200u);
    // A copy, so that the next computeSpectrum cannot alter the values it is compared with.
    const std::vector<float> first = analysed.analyzer.spectrum();
    // The ring kept 512 samples, and these 512 zeros complete a window of 1024.
    analysed.feed(std::vector<float>(n / 2, 0.0f));
    analysed.now += 0.5;
    analysed.analyzer.computeSpectrum(48000);
    EXPECT_NE(analysed.analyzer.spectrum(), first);  // the kept half and the new half made a window

    // That window was exactly n samples, so the ring emptied: half a window more gives nothing to
    // analyse and the display stays.
    const std::vector<float> second = analysed.analyzer.spectrum();
    analysed.feed(std::vector<float>(tone.begin(), tone.begin() + n / 2));
    // Half a second passes, yet the display must not fall: a block has arrived since the last
    // computation, even though it is too short to analyse.
    analysed.now += 0.5;
    analysed.analyzer.computeSpectrum(48000);
    EXPECT_EQ(analysed.analyzer.spectrum(), second);
}

TEST(SpectrumAnalyzer, WithoutNewBlocksTheDisplayFallsByElapsedSecondsOver1Point2) {
    Analysed analysed(1024);
    analysed.analyzer.setActive(true);
    analysed.feed(toneOf(1000, 1.0, 48000, 1024));
    analysed.analyzer.computeSpectrum(48000);
    const std::vector<float> before = analysed.analyzer.spectrum();
    ASSERT_GT(*std::max_element(before.begin(), before.end()), 0.9f);
    analysed.now += 0.6;
    analysed.analyzer.computeSpectrum(48000);  // nothing fed since
    const std::vector<float>& after = analysed.analyzer.spectrum();
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_FLOAT_EQ(after[i], std::max(before[i] - static_cast<float>(0.6 / 1.2), 0.0f)) << i;
}

TEST(SpectrumAnalyzer, BallisticsAndBinningEdges) {
    SpectrumBallistics smooth;
    EXPECT_EQ(smooth.step({1, 2}, 0.1), (std::vector<float>{1, 2}));  // first target taken as is
    // An empty target or zero elapsed time leaves the state alone, so both calls still return the
    // first target.
    EXPECT_EQ(smooth.step({}, 0.1), (std::vector<float>{1, 2}));
    EXPECT_EQ(smooth.step({5, 0}, 0), (std::vector<float>{1, 2}));
    const auto stepped = smooth.step({5, 0}, 0.1);
    // Rising uses a time constant of 0.05 s and falling one of 0.8 s. In 0.1 s the first band
    // covers 86% of its way up, to about 4.46, while the second drops only 12%, to about 1.76.
    EXPECT_FLOAT_EQ(stepped[0], 1 + 4 * static_cast<float>(1 - std::exp(-0.1 / 0.05)));
    EXPECT_FLOAT_EQ(stepped[1], 2 - 2 * static_cast<float>(1 - std::exp(-0.1 / 0.8)));

    for (std::int64_t count : {0, 1, 2}) {
        const auto centres = SpectrumLogBinning::bandCenters({count, 20, 20000});
        // Counts below two are raised to two, which keeps both ends of the frequency range
        // present.
        ASSERT_EQ(centres.size(), 2u);
        EXPECT_DOUBLE_EQ(centres[0], 20);
        EXPECT_NEAR(centres[1], 20000, 1e-9);
    }
    // A single bin, a zero rate and a NaN rate each give an empty result instead of bands without
    // meaning.
    EXPECT_TRUE(SpectrumLogBinning::bandValues({1.0f}, 2, 48000, {}).empty());
    EXPECT_TRUE(SpectrumLogBinning::bandValues({1.0f, 1.0f}, 4, 0, {}).empty());
    EXPECT_TRUE(SpectrumLogBinning::bandValues({1.0f, 1.0f}, 4, std::nan(""), {}).empty());
}

}  // namespace
}  // namespace qarn
