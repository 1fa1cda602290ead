/*
 * Checks the filter between a busy export loop and its progress display. It passes the first value
 * at once, then only higher values at least one interval apart, while the final 1.0 does not have
 * to wait. Most tests set the time by hand and compare the list of values that reached the sink.
 * The last two hold the clock still to check calls from within the sink and from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/mix/ExportProgressThrottle.h"

namespace qarn {
namespace {

class ExportProgressThrottleTest : public ::testing::Test {
protected:
    ExportProgressThrottle make(double rateHz) {
        // Returning the temporary directly builds the throttle in the caller's variable, so it
        // needs no copy or move. Both callbacks refer to the fixture, which must outlive it.
        return ExportProgressThrottle(
            rateHz, [this] { return now.load(); }, [this](double p) { passed.push_back(p); });
    }
    // Rounds instead of truncating, so the step from 1.0 to 1.1 is exactly 100,000,000 ns and does
    // not fall just short of the interval.
    void at(double seconds) { now = static_cast<std::uint64_t>(std::llround(seconds * 1e9)); }

    std::atomic<std::uint64_t> now{1'000'000'000};
    std::vector<double> passed;
};

TEST_F(ExportProgressThrottleTest, TheIntervalIsTheInverseRateAndAtMostOneSecond) {
    struct Case {
        double rate;
        std::uint64_t nanos;
    };
    // 0.5 Hz would mean 2 s and is cut to 1 s. Zero, negative and NaN rates also give 1 s, and 3
    // Hz gives whole nanoseconds.
    for (const Case& c : {Case{10, 100'000'000}, Case{0.5, 1'000'000'000}, Case{0, 1'000'000'000},
                          Case{1, 1'000'000'000}, Case{3, 333'333'333}, Case{1000, 1'000'000}, Case{-5, 1'000'000'000},
                          Case{std::numeric_limits<double>::quiet_NaN(), 1'000'000'000}}) {
        // Empty callbacks are enough because neither is called for reading the interval.
        EXPECT_EQ(ExportProgressThrottle(c.rate, {}, {}).minIntervalNanos(), c.nanos) << c.rate;
    }
}

TEST_F(ExportProgressThrottleTest, RisingValuesPassAtMostOncePerInterval) {
    auto throttle = make(10);
    at(1.0);
    throttle.update(0.1);
    at(1.05);
    throttle.update(0.2);
    throttle.update(0.3);
    EXPECT_EQ(passed, (std::vector<double>{0.1}));
    at(1.1);
    // Exactly one interval after 0.1, which is enough. The 0.3 dropped at 1.05 does not count as
    // passed, so it is still a rise.
    throttle.update(0.3);
    // Equal or lower values never pass, however long after.
    at(5.0);
    throttle.update(0.3);
    throttle.update(0.25);
    EXPECT_EQ(passed, (std::vector<double>{0.1, 0.3}));
}

TEST_F(ExportProgressThrottleTest, TheFirstValueAndTheFinalOnePassAtOnce) {
    auto throttle = make(0.5);
    throttle.update(0.0);
    // The clock stands still here, so 0.99 is held back although it is higher, while 1.0 passes.
    // The second 1.0 is no rise and is dropped.
    throttle.update(0.99);
    throttle.update(1.0);
    throttle.update(1.0);
    EXPECT_EQ(passed, (std::vector<double>{0.0, 1.0}));
}

TEST_F(ExportProgressThrottleTest, OutOfRangeValuesAreClampedAndNonNumbersDropped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto throttle = make(10);
    throttle.update(nan);
    throttle.update(inf);
    // Infinities are dropped like NaN, not clamped to an end of the range. None of the three uses
    // up the free pass of the first value.
    throttle.update(-inf);
    EXPECT_TRUE(passed.empty());
    throttle.update(-0.5);
    // Clamped to 1.0 this counts as the final value, so it passes with no time elapsed.
    throttle.update(1.7);
    throttle.update(nan);
    EXPECT_EQ(passed, (std::vector<double>{0.0, 1.0}));
}

TEST_F(ExportProgressThrottleTest, AClockThatRunsBackwardsCountsAsNoTimeElapsed) {
    auto throttle = make(10);
    at(10.0);
    throttle.update(0.1);
    at(9.0);
    throttle.update(0.2);  // no time elapsed
    at(9.05);
    throttle.update(0.3);  // the interval runs from 9.0 now
    at(9.1);
    // 100 ms after 9.0, so it passes. Measured from 10.0, progress would have stalled until the
    // clock caught up.
    throttle.update(0.4);
    at(8.0);
    throttle.update(1.0);  // the final value passes whatever the clock says
    EXPECT_EQ(passed, (std::vector<double>{0.1, 0.4, 1.0}));
}

TEST_F(ExportProgressThrottleTest, TheSinkRunsOutsideTheLock) {
    std::vector<double> seen;
    // The sink needs the throttle's address before the throttle exists, so it goes through a
    // pointer set before the first update.
    ExportProgressThrottle* self = nullptr;
    ExportProgressThrottle throttle(
        10, [] { return std::uint64_t(0); },
        [&](double p) {
            seen.push_back(p);
            // Calls back into the throttle from its own sink, which would hang if a plain mutex
            // were held there. The condition ends the recursion after one step.
            if (p < 1.0) self->update(1.0);
        });
    self = &throttle;
    throttle.update(0.5);
    EXPECT_EQ(seen, (std::vector<double>{0.5, 1.0}));
}

TEST_F(ExportProgressThrottleTest, ConcurrentOffersPassTheFirstAndTheFinalValueOnce) {
    std::mutex mutex;
    std::vector<double> seen;
    ExportProgressThrottle throttle(
        10, [] { return std::uint64_t(5); },
        [&](double p) {
            // Sinks run outside the throttle's lock, so the list needs its own.
            std::lock_guard guard(mutex);
            seen.push_back(p);
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&throttle, t] {
            // The largest value here is 7999 / 8000, so 1.0 comes only from the line below, once
            // per thread, and just one of the four may pass.
            for (int i = 0; i < 2000; ++i) throttle.update(double(i * 4 + t) / 8000.0);
            throttle.update(1.0);
        });
    }
    for (auto& thread : threads) thread.join();
    // Two sinks may run at once, in either order.
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_LT(seen[0], 1.0);
    EXPECT_EQ(seen[1], 1.0);
}

}  // namespace
}  // namespace qarn
