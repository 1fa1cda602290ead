/*
 * Checks the shared TrackLoadIndicator, which keeps the set of loading tracks and ticks as long as
 * that set is not empty. A subscription counts the changes of the set, and the main loop delivers
 * the ticks to onTick. Both the indicator and the loop are process-wide, so the fixture resets
 * them around each test.
 */
#include <gtest/gtest.h>

#include <set>

#include "audio/mix/TrackLoadIndicator.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"

namespace qarn {
namespace {

class TrackLoadIndicatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        TrackLoadIndicator::resetForTesting();
        watch = indicator().loadingTrackIDs.subscribe([this](const std::set<UUID>&) { ++notifications; });
    }
    void TearDown() override {
        // Drops the subscription before the indicator it watches is reset, so the reset cannot
        // call back into this fixture.
        watch = Subscription();
        TrackLoadIndicator::resetForTesting();
        MainLoop::resetForTesting();
    }
    // Asks for the shared instance on each call, so no reference is kept across resetForTesting.
    static TrackLoadIndicator& indicator() { return TrackLoadIndicator::shared(); }

    int notifications = 0;
    Subscription watch;
    const UUID a = UUID::random();
    const UUID b = UUID::random();
};

TEST_F(TrackLoadIndicatorTest, BeginTwiceNotifiesOnceAndOneEndClearsIt) {
    EXPECT_EQ(&indicator(), &TrackLoadIndicator::shared());
    indicator().begin(a);
    // The tracks form a set and not a count: the second begin changes nothing, and a single end
    // clears the track.
    indicator().begin(a);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(indicator().loadingTrackIDs.get(), std::set<UUID>{a});
    EXPECT_TRUE(indicator().isLoading(a));
    EXPECT_TRUE(indicator().isTicking());

    indicator().end(a);
    EXPECT_EQ(notifications, 2);
    EXPECT_FALSE(indicator().isLoading(a));
    EXPECT_TRUE(indicator().loadingTrackIDs.get().empty());
    EXPECT_FALSE(indicator().isTicking());
}

TEST_F(TrackLoadIndicatorTest, EndingWhatIsNotLoadingChangesNothing) {
    indicator().begin(a);
    // Ending b must neither notify nor stop the ticks that a still needs.
    indicator().end(b);
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(indicator().isTicking());
    indicator().end(a);
    indicator().end(a);
    EXPECT_EQ(notifications, 2);
    EXPECT_FALSE(indicator().isTicking());
}

TEST_F(TrackLoadIndicatorTest, EndAllNotifiesOnlyWhenSomethingWasLoading) {
    indicator().endAll();
    EXPECT_EQ(notifications, 0);
    indicator().begin(a);
    indicator().begin(b);
    indicator().endAll();
    // Two begins and one endAll. Clearing both tracks is a single change, and the endAll on the
    // empty set added none.
    EXPECT_EQ(notifications, 3);
    EXPECT_TRUE(indicator().loadingTrackIDs.get().empty());
    EXPECT_FALSE(indicator().isTicking());
}

TEST_F(TrackLoadIndicatorTest, TicksCallTheHandlerWithTheLoadingTracksOnceOneIsSet) {
    indicator().begin(a);
    indicator().begin(b);
    // Ticks without a handler do nothing; run long enough for a few.
    MainLoop::shared().runFor(0.1);
    std::set<UUID> seen;
    int ticks = 0;
    // The handler captures locals of this test by reference, so it must not be called once the
    // test body has returned.
    indicator().onTick = [&](const std::set<UUID>& loading) {
        seen = loading;
        ++ticks;
    };
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return ticks > 0; }, testing::kPatience));
    EXPECT_EQ(seen, (std::set<UUID>{a, b}));

    // A handler that ends the loads stops the ticks.
    indicator().onTick = [&](const std::set<UUID>&) {
        ++ticks;
        // Empties the set from inside the tick, so the indicator has to cope with its set and
        // timer changing while it is calling the handler.
        indicator().endAll();
    };
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !indicator().isTicking(); }, testing::kPatience));
    const int after = ticks;
    // Long enough for several more ticks, had the timer still been running.
    MainLoop::shared().runFor(0.1);
    EXPECT_EQ(ticks, after);
}

}  // namespace
}  // namespace qarn
