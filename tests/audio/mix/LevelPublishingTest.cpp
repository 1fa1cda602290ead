/*
 * Covers two separate steps of showing levels. MeterBallistics turns a linear level into a bar
 * that falls at a steady rate and a marker that holds before it falls; its state is a value that
 * the caller passes back into step together with the elapsed time and the clock.
 * LevelPublishScratch carries the peaks of a rendered block to a reader: reserve makes room, write
 * stores a render result, and latest returns a new block once and null until the next write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "audio/mix/LevelPublishScratch.h"
#include "audio/mix/MeterBallistics.h"
#include "audio/mix/MixCore.h"
#include "audio/mix/MixTestSources.h"
#include "platform/MainLoop.h"

namespace qarn {
namespace {

TEST(MeterBallisticsTest, DecibelsAndBarFractions) {
    struct Case {
        float db, fraction;
    };
    // The bar maps -60 to 0 dB linearly onto 0 to 1 and clamps outside it: -15 dB gives (-15 + 60)
    // / 60 = 0.75.
    for (const Case& c : {Case{-60, 0}, Case{0, 1}, Case{-30, 0.5f}, Case{6, 1}, Case{-160, 0}, Case{-15, 0.75f}})
        EXPECT_EQ(MeterBallistics::fraction(c.db), c.fraction) << c.db;
    // Zero and negative input have no finite logarithm, so they land on the -160 dB floor.
    EXPECT_EQ(MeterBallistics::linearToDB(0), -160);
    EXPECT_EQ(MeterBallistics::linearToDB(-0.5f), -160);
    EXPECT_EQ(MeterBallistics::linearToDB(1), 0);
    EXPECT_FLOAT_EQ(MeterBallistics::linearToDB(0.1f), -20);
    EXPECT_EQ(MeterBallisticsState(), (MeterBallisticsState{-160, -160, 0}));
}

TEST(MeterBallisticsTest, APeakShowsAtOnceHoldsForOneAndAHalfSecondsThenFallsNeverBelowTheBar) {
    // A rise is not smoothed: from -160 dB the bar and the marker jump to 0 dB in one step, and
    // the hold lasts until 10.0 + 1.5.
    MeterBallisticsState state = MeterBallistics::step(MeterBallisticsState(), 1.0f, 0.1, 10.0);
    EXPECT_EQ(state, (MeterBallisticsState{0, 0, 11.5}));
    for (int step = 1; step <= 40; ++step) {
        const double now = 10.0 + step * 0.1;
        state = MeterBallistics::step(state, 0.0f, 0.1, now);
        // The bar loses 2 dB per 0.1 s step. Forty steps end at -80 dB, with the marker 14 steps
        // behind at -52 dB.
        const float bar = std::max(-160.0f, -2.0f * static_cast<float>(step));
        EXPECT_FLOAT_EQ(state.displayDB, bar) << step;
        // Held through now < 11.5 (14 steps), then 2 dB per step, never below the bar.
        const float hold = step < 15 ? 0.0f : std::max(bar, -2.0f * static_cast<float>(step - 14));
        EXPECT_FLOAT_EQ(state.holdDB, hold) << step;
        EXPECT_EQ(state.holdUntil, 11.5);
    }
    // A peak above the marker re-arms the hold; one below it only moves the bar.
    state = MeterBallistics::step(state, 0.5f, 0.1, 20.0);
    EXPECT_FLOAT_EQ(state.holdDB, MeterBallistics::linearToDB(0.5f));
    EXPECT_EQ(state.holdUntil, 21.5);
    // 0.25 is about -12 dB, below where the bar can fall in one step, so the bar moves by 2 dB
    // from about -6 to about -8 and the marker stays.
    state = MeterBallistics::step(state, 0.25f, 0.1, 20.1);
    EXPECT_FLOAT_EQ(state.displayDB, MeterBallistics::linearToDB(0.5f) - 2.0f);
    EXPECT_FLOAT_EQ(state.holdDB, MeterBallistics::linearToDB(0.5f));
}

TEST(MeterBallisticsTest, AMeterIsUnsettledWhileTheBarOrTheMarkerStillHasToFall) {
    struct Case {
        float display, hold, target;
        bool unsettled;
    };
    // The target counts as no lower than -60 dB, which is why -70 against 0.0005 is settled. A
    // remaining gap of 0.05 dB is ignored and one of about 0.1 dB is not. The bar is measured
    // against the target, and a marker well above a settled bar keeps the meter unsettled.
    for (const Case& c : {Case{-59.9f, -160, 0, true}, Case{-59.95f, -60, 0, false}, Case{-59.95f, -59.8f, 0, true},
                          Case{-10, -10, 0.1f, true}, Case{-20.02f, -20.02f, 0.1f, false}, Case{-20, -3, 0.1f, true},
                          Case{-20, -19.96f, 0.1f, false}, Case{-70, -70, 0.0005f, false}}) {
        EXPECT_EQ(MeterBallistics::isUnsettled(MeterBallisticsState{c.display, c.hold, 0}, c.target), c.unsettled)
            << c.display << " " << c.hold << " " << c.target;
    }
}

class LevelPublishScratchTest : public ::testing::Test {
protected:
    // The tests build their RetireQueue on the shared loop. The queue is a local of the test body,
    // so it is gone before TearDown resets that loop.
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override { MainLoop::resetForTesting(); }
};

TEST_F(LevelPublishScratchTest, ABlockHandsItsEntryThenBusPeaksWithTheSnapshotsKeys) {
    RetireQueue queue(MainLoop::shared());
    MixCore mix(64, queue);
    auto bus = std::make_shared<EffectChainHolder>(queue);
    mix.entriesBox.set({{"T1", "T1", std::make_shared<testing::ConstantSource>(0.5f, 0.25f), {}, false, "B", {}},
                        {"T2", "T2", std::make_shared<testing::ConstantSource>(-1.0f, 0.125f), {}, false, {}, {}}},
                       std::vector<MixCore::BusEntry>{{"B", bus}}, 64);
    LevelPublishScratch scratch;
    // Room for three levels: two entries and one bus.
    scratch.reserve(3);
    EXPECT_EQ(scratch.latest(), nullptr);

    scratch.write(mix.renderQuantum(32, {}));
    EXPECT_EQ(scratch.seq(), 1u);
    const LevelPublishScratch::State* block = scratch.latest();
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->count, 3u);
    EXPECT_EQ(block->id(0), "T1");
    EXPECT_EQ(block->id(1), "T2");
    EXPECT_EQ(block->id(2), "B");
    EXPECT_EQ(block->left[0], 0.5f);
    EXPECT_EQ(block->right[0], 0.25f);
    // Peaks are magnitudes, so the source's constant -1.0 is reported as 1.0.
    EXPECT_EQ(block->left[1], 1.0f);
    EXPECT_EQ(block->right[1], 0.125f);
    // A bus peak is taken after the bus pan. No pan was set, so the centre value applies.
    EXPECT_EQ(block->left[2], 0.5f * MixCore::BusPan::center.panL);
    // T2 reaches the master first, then the bus: -1 + 0.5 × panL.
    EXPECT_EQ(block->masterL, std::fabs(-1.0f + MixCore::BusPan::center.panL * 0.5f));
    EXPECT_EQ(block->seq, 1u);
    EXPECT_EQ(scratch.latest(), nullptr);  // nothing new

    // Two blocks before a read: the reader gets the latest one.
    scratch.write(mix.renderQuantum(32, {}));
    scratch.write(mix.renderQuantum(32, {}));
    block = scratch.latest();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->seq, 3u);
    EXPECT_EQ(scratch.latest(), nullptr);
}

TEST_F(LevelPublishScratchTest, ABlockWithMoreLevelsThanTheRoomIsSkippedRatherThanGrown) {
    RetireQueue queue(MainLoop::shared());
    MixCore mix(64, queue);
    std::vector<MixCore::Entry> entries;
    for (const char* id : {"A", "B", "C"})
        entries.push_back({id, id, std::make_shared<testing::ConstantSource>(0.1f, 0.1f), {}, false, {}, {}});
    mix.entriesBox.set(entries, std::nullopt, 64);
    LevelPublishScratch scratch;
    // Three entries need three places. With two, write drops the whole block and leaves seq at 0,
    // so a reader is not given a partial one.
    scratch.reserve(2);
    scratch.write(mix.renderQuantum(16, {}));
    EXPECT_EQ(scratch.seq(), 0u);
    EXPECT_EQ(scratch.latest(), nullptr);

    scratch.reserve(3);
    scratch.write(mix.renderQuantum(16, {}));
    const auto* block = scratch.latest();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->count, 3u);
    EXPECT_EQ(block->id(2), "C");
}

}  // namespace
}  // namespace qarn
