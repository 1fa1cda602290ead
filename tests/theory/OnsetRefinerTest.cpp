#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "theory/OnsetRefiner.h"

namespace qarn {
namespace {

using OnsetRefiner::EnvelopePoint;
using OnsetRefiner::RefinedOnset;

// At 8 kHz the envelope has a point every 8 samples (1 ms) over 40 samples (5 ms).
constexpr double slowRate = 8000;

// Constant levels over spans of seconds; silence elsewhere, `seconds` long in all.
struct Level {
    double from, to;
    float value;
};
std::vector<float> levels(double seconds, std::initializer_list<Level> spans) {
    std::vector<float> out(static_cast<std::size_t>(seconds * slowRate), 0.0f);
    for (const Level& l : spans)
        for (auto k = static_cast<std::size_t>(std::lround(l.from * slowRate));
             k < static_cast<std::size_t>(std::lround(l.to * slowRate)) && k < out.size(); ++k)
            out[k] = l.value;
    return out;
}

HumNoteSegment segmentOf(double start, double end) { return HumNoteSegment{60, start, end, 0.1f}; }

TEST(OnsetRefiner, EnvelopeIsATrailingRmsEveryMillisecond) {
    const std::vector<float> half(100, 0.5f);
    const auto env = OnsetRefiner::rmsEnvelope(half, 44100, 5);
    // Ends at 44, 88 and the clipped 100 samples.
    ASSERT_EQ(env.size(), 3u);
    EXPECT_DOUBLE_EQ(env[0].t, 44 / 44100.0);
    EXPECT_DOUBLE_EQ(env[2].t, 100 / 44100.0);
    for (const EnvelopePoint& p : env) EXPECT_FLOAT_EQ(p.rms, 0.5f);

    // A step at sample 20: the window of 40 samples sees it grow.
    const auto step = OnsetRefiner::rmsEnvelope(levels(0.01, {{0.0025, 0.01, 1.0f}}), slowRate, 5);
    ASSERT_EQ(step.size(), 10u);
    EXPECT_FLOAT_EQ(step[1].rms, 0.0f);                   // t = 2 ms, samples 0...15
    EXPECT_FLOAT_EQ(step[2].rms, std::sqrt(4.0f / 24));   // the first window shorter than 40
    EXPECT_FLOAT_EQ(step[4].rms, std::sqrt(20.0f / 40));  // t = 5 ms
    EXPECT_FLOAT_EQ(step[9].rms, 1.0f);
    // Hop and window never drop below 8 samples.
    EXPECT_EQ(OnsetRefiner::rmsEnvelope(std::vector<float>(40, 1.0f), 1000, 5).size(), 5u);
    EXPECT_TRUE(OnsetRefiner::rmsEnvelope({}, 44100, 5).empty());
    EXPECT_TRUE(OnsetRefiner::rmsEnvelope(half, 0, 5).empty());
}

TEST(OnsetRefiner, PlateauIsTheUpperMedianInsideTheSegment) {
    const std::vector<EnvelopePoint> env{{0.1, 4}, {0.2, 1}, {0.3, 3}, {0.4, 2}, {0.5, 9}};
    EXPECT_EQ(OnsetRefiner::segPlateauRms(env, segmentOf(0.1, 0.4)), 3.0f);  // 1 2 3 4: element 2
    EXPECT_EQ(OnsetRefiner::segPlateauRms(env, segmentOf(0.15, 0.35)), 3.0f);
    EXPECT_EQ(OnsetRefiner::segPlateauRms(env, segmentOf(0.21, 0.29)), std::nullopt);
}

TEST(OnsetRefiner, AttackPointRisesFromTheValley) {
    const std::vector<EnvelopePoint> env{{0.0, 0.5f}, {0.1, 0.1f}, {0.2, 0.1f}, {0.3, 0.6f},
                                         {0.4, 0.8f}, {0.5, 1.0f}, {0.6, 0.05f}};
    // Peak of the range 1.0: target 0.1 + 0.7 × 0.9 = 0.73, first reached at 0.4.
    EXPECT_EQ(OnsetRefiner::attackPoint(env, 0.1, 0.5, 0.004f, 0.7f, std::nullopt), 0.4);
    // A given plateau replaces the peak: target 0.1 + 0.7 × 0.6 = 0.52.
    EXPECT_EQ(OnsetRefiner::attackPoint(env, 0.1, 0.5, 0.004f, 0.7f, 0.7f), 0.3);
    // The floor wins over a low target; nothing reaches it here.
    EXPECT_EQ(OnsetRefiner::attackPoint(env, 0.1, 0.5, 2.0f, 0.7f, std::nullopt), std::nullopt);
    // The valley is the last point: nothing after it rises.
    EXPECT_EQ(OnsetRefiner::attackPoint(env, 0.4, 0.6, 0.004f, 0.7f, std::nullopt), std::nullopt);
    EXPECT_EQ(OnsetRefiner::attackPoint(env, 0.61, 0.7, 0.004f, 0.7f, std::nullopt), std::nullopt);
}

TEST(OnsetRefiner, OnsetMovesBackToTheAttack) {
    const HumAnalysisConfig config;
    // The level rises at 50 ms; the pitch is stable only from 100 ms. The first point at 70 %
    // of the plateau is 53 ms (24 of 40 samples loud; 16 are not enough), minus 10 ms of latency.
    const auto samples = levels(0.5, {{0.05, 0.45, 0.3f}});
    const auto onsets = OnsetRefiner::refine(std::vector{segmentOf(0.1, 0.4)}, samples, slowRate, config);
    ASSERT_EQ(onsets.size(), 1u);
    EXPECT_NEAR(onsets[0].timeSec, 0.053 - 0.01, 1e-9);
    EXPECT_FALSE(onsets[0].isReAttack);

    // Found at 5 ms: -5 ms, not clamped.
    const auto early = OnsetRefiner::refine(std::vector{segmentOf(0.03, 0.2)}, levels(0.3, {{0.0025, 0.25, 1.0f}}),
                                            slowRate, config);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_NEAR(early[0].timeSec, -0.005, 1e-9);

    // Nothing above the floor: the segment start minus the latency, never below 0.
    const auto quiet = levels(0.5, {{0.0, 0.5, 0.002f}});
    EXPECT_EQ(OnsetRefiner::refine(std::vector{segmentOf(0.2, 0.4)}, quiet, slowRate, config),
              std::vector{(RefinedOnset{0.2 - 0.01, false})});
    EXPECT_EQ(OnsetRefiner::refine(std::vector{segmentOf(0.005, 0.4)}, quiet, slowRate, config),
              std::vector{(RefinedOnset{0, false})});
}

TEST(OnsetRefiner, ReAttackAfterADip) {
    const HumAnalysisConfig config;
    struct Case {
        double dipFrom, dipTo;
        std::vector<double> reAttacks;
    };
    // Level 0.3, a dip to 0.09 (below 0.45 × 0.3 = 0.135), back to 0.3. The dip opens 5 ms into
    // the fall (the first point whose window lies in it); the rise passes max(0.135, 2 × 0.09)
    // 2 ms after the dip ends (16 of 40 samples loud).
    const Case cases[] = {
        {0.35, 0.47, {0.472 - 0.01}},
        {0.35, 0.43, {}},   // the dip lasts less than 100 ms
        {0.055, 0.16, {}},  // the rise comes less than 120 ms after the segment start
        {0.35, 0.75, {}},   // the level never comes back inside the searched span
    };
    for (const Case& c : cases) {
        const auto samples = levels(1.0, {{0.05, c.dipFrom, 0.3f}, {c.dipFrom, c.dipTo, 0.09f}, {c.dipTo, 0.77, 0.3f}});
        const auto onsets = OnsetRefiner::refine(std::vector{segmentOf(0.05, 0.77)}, samples, slowRate, config);
        ASSERT_EQ(onsets.size(), 1 + c.reAttacks.size()) << c.dipFrom;
        EXPECT_FALSE(onsets[0].isReAttack);
        for (std::size_t k = 0; k < c.reAttacks.size(); ++k) {
            EXPECT_TRUE(onsets[k + 1].isReAttack);
            EXPECT_NEAR(onsets[k + 1].timeSec, c.reAttacks[k], 1e-9) << c.dipFrom;
        }
    }
}

TEST(OnsetRefiner, CloseOnsetsAreThinned) {
    // Silence: every onset is its segment's fallback; 0.09 and 0.13 lie 40 ms apart.
    const auto silent = levels(0.5, {});
    const auto onsets = OnsetRefiner::refine(
        std::vector{segmentOf(0.10, 0.11), segmentOf(0.14, 0.16), segmentOf(0.20, 0.30)}, silent, slowRate,
        HumAnalysisConfig());
    ASSERT_EQ(onsets.size(), 2u);
    EXPECT_NEAR(onsets[0].timeSec, 0.09, 1e-12);
    EXPECT_NEAR(onsets[1].timeSec, 0.19, 1e-12);
}

TEST(OnsetRefiner, NothingToRefine) {
    const auto samples = levels(0.5, {{0.1, 0.4, 0.3f}});
    const HumAnalysisConfig config;
    EXPECT_TRUE(OnsetRefiner::refine({}, samples, slowRate, config).empty());
    EXPECT_TRUE(OnsetRefiner::refine(std::vector{segmentOf(0.1, 0.4)}, {}, slowRate, config).empty());
    EXPECT_TRUE(OnsetRefiner::refine(std::vector{segmentOf(0.1, 0.4)}, samples, 0, config).empty());
    EXPECT_TRUE(OnsetRefiner::refine(std::vector{segmentOf(0.1, 0.4)}, samples, NAN, config).empty());
}

}  // namespace
}  // namespace qarn
