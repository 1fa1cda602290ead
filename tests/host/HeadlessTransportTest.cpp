#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "HeadlessTransport.h"
#include "arranger/Arranger.h"
#include "support/ManualClock.h"

namespace qarn {
namespace {

using testing::ManualClock;

// 120 BPM in 4/4: one bar lasts two seconds.
class HeadlessTransportTest : public ::testing::Test {
protected:
    Arranger arranger;
    ManualClock clock{100};
    HeadlessTransport transport{arranger, clock.function()};
};

TEST_F(HeadlessTransportTest, PlayAdvancesInBarsWithTheClock) {
    EXPECT_FALSE(transport.isPlaying());
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 0);

    transport.play(2);
    EXPECT_TRUE(transport.isPlaying());
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 2);
    clock.advance(3);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 3.5);
}

TEST_F(HeadlessTransportTest, PauseHoldsStopRewindsSeekMoves) {
    transport.play(0);
    clock.advance(1);
    transport.pause();
    EXPECT_FALSE(transport.isPlaying());
    clock.advance(10);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 0.5);

    transport.seek(4);  // while paused: moves, does not start
    EXPECT_FALSE(transport.isPlaying());
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 4);
    clock.advance(2);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 4);

    transport.play(transport.playheadBar());
    clock.advance(2);
    transport.seek(1);  // while playing: goes on from the new place
    EXPECT_TRUE(transport.isPlaying());
    clock.advance(1);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 1.5);

    transport.stop();
    EXPECT_FALSE(transport.isPlaying());
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 0);
}

TEST_F(HeadlessTransportTest, ReadsTheOpenProjectsTempoAndMeter) {
    ASSERT_TRUE(arranger.setTempo(60));            // one beat per second
    ASSERT_TRUE(arranger.setTimeSignature(3, 4));  // three beats per bar
    transport.play(1);
    clock.advance(6);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 3);

    // A project switch (or a tempo edit) takes effect on the next reading.
    arranger.replaceArrangement(Arrangement());
    transport.seek(1);
    clock.advance(2);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 2);
}

TEST_F(HeadlessTransportTest, UnusableBarsStartAtTheBeginning) {
    for (double bar : {-3.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
        transport.play(bar);
        EXPECT_DOUBLE_EQ(transport.playheadBar(), 0) << bar;
        transport.seek(bar);
        EXPECT_DOUBLE_EQ(transport.playheadBar(), 0) << bar;
    }
}

TEST_F(HeadlessTransportTest, AClockThatGoesBackDoesNotMoveThePlayheadBack) {
    transport.play(2);
    clock.set(50);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 2);
}

}  // namespace
}  // namespace qarn
