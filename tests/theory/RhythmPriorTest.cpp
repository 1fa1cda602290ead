#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "theory/RhythmPrior.h"

namespace qarn {
namespace {

TEST(TempoPhaseEstimator, MedianOfWrappedOffsets) {
    struct Case {
        std::vector<double> onsets;
        double grid, phase;
    };
    const Case cases[] = {
        {{10, 250, 490}, 240, 10},
        {{230, 250}, 240, 0},        // -10 and 10
        {{120}, 240, -120},          // half a grid after a line wraps to -g/2
        {{-120}, 240, -120},         // fmod keeps the sign of its first operand
        {{-250, -10, 5}, 240, -10},  // negative onsets wrap the same way
        {{0, 0, 20, 30}, 240, 10},   // even count: mean of the middle two
        {{}, 240, 0},
        {{10}, 0, 0},
        {{10}, -240, 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(TempoPhaseEstimator::estimatePhase(c.onsets, c.grid), c.phase)
            << (c.onsets.empty() ? 0 : c.onsets[0]) << " grid " << c.grid;
}

TEST(TempoPhaseEstimator, CandidatesKeepTheirDistance) {
    EXPECT_EQ(TempoPhaseEstimator::phaseCandidates(std::vector<double>{}), std::vector<double>{0});
    EXPECT_EQ(TempoPhaseEstimator::phaseCandidates(std::vector<double>{0, 240, 480, 960}), std::vector<double>{0});
    // Eighths the triplet grid sees half on and half off its lines (-80 wraps to the left edge).
    EXPECT_EQ(TempoPhaseEstimator::phaseCandidates(std::vector<double>{0, 240, 960, 1200}),
              (std::vector<double>{0, -40}));
    // Grid 240 adds 40; 160 and 120 estimate 40 again; 80 estimates -40.
    EXPECT_EQ(TempoPhaseEstimator::phaseCandidates(std::vector<double>{40, 280, 520}),
              (std::vector<double>{0, 40, -40}));
    // 14 ticks from 0 is too close for every grid; 100 gives a candidate for each grid.
    EXPECT_EQ(TempoPhaseEstimator::phaseCandidates(std::vector<double>{14}), std::vector<double>{0});
    EXPECT_EQ(TempoPhaseEstimator::phaseCandidates(std::vector<double>{100}),
              (std::vector<double>{0, 100, -60, -20, 20}));
}

TEST(RulePrior, SingleIntervals) {
    const RulePrior prior;
    struct Case {
        double interval, score;
    };
    const Case cases[] = {{480, 0},           {960, 0},          {720, -0.2},  {320, -0.3},  {360, -0.15},
                          {1080, -0.15},      {600, -0.5},       {400, -1.0},  {100, -3},    {79, -3},
                          {2400, -0.5},       {1920, 0},         {2000, -1.5}, {2050, -3.5}, {0, -1'000'000},
                          {-480, -1'000'000}, {NAN, -1'000'000}, {480.5, -3}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(prior.score(std::vector{c.interval}), c.score) << c.interval;
    EXPECT_EQ(prior.score(std::vector<double>{}), 0);
}

TEST(RulePrior, RunsOfShortIntervals) {
    const RulePrior prior;
    EXPECT_DOUBLE_EQ(prior.score(std::vector<double>{120, 120, 120}), -1.5);
    EXPECT_DOUBLE_EQ(prior.score(std::vector<double>{80, 80, 80}), -5.4);  // -1, -1.8, -2.6
    // A long interval ends the run; a bad one ends the whole score.
    EXPECT_DOUBLE_EQ(prior.score(std::vector<double>{80, 80, 480, 80}), -1 - 1.8 + 0 - 1);
    EXPECT_DOUBLE_EQ(prior.score(std::vector<double>{480, 0, 480}), -1'000'000);
}

}  // namespace
}  // namespace qarn
