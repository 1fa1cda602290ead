/*
 * Checks that the monotonic clock never steps back and counts nanoseconds and seconds from the
 * same origin, and that the manual clock moves only through set and advance. While it lives, the
 * manual clock can also supply Date::now.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/Date.h"
#include "platform/MonotonicClock.h"
#include "platform/Thread.h"
#include "support/ManualClock.h"

namespace qarn {
namespace {

TEST(MonotonicClock, NeverGoesBackAndAgreesWithSeconds) {
    std::uint64_t previous = MonotonicClock::nowNanos();
    for (int i = 0; i < 10'000; ++i) {
        const std::uint64_t now = MonotonicClock::nowNanos();
        ASSERT_GE(now, previous);
        previous = now;
    }
    // Two nanosecond readings enclose the one in seconds, so a different origin or unit would fall
    // outside them.
    const double before = static_cast<double>(MonotonicClock::nowNanos()) / 1e9;
    const double seconds = MonotonicClock::seconds();
    const double after = static_cast<double>(MonotonicClock::nowNanos()) / 1e9;
    EXPECT_LE(before, seconds);
    EXPECT_LE(seconds, after);
    EXPECT_GT(before, 0);
}

TEST(ManualClock, MovesOnlyWhenTold) {
    testing::ManualClock clock(100);
    EXPECT_EQ(clock.now(), 100.0);
    auto read = clock.function();
    // Steps of 1 ms add up exactly, also from several threads.
    std::vector<Thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back("test.clock", [&] {
            for (int i = 0; i < 250; ++i) clock.advance(0.001);
        });
    for (auto& thread : threads) thread.join();
    // Four threads times 250 steps of 1 ms is one second on top of 100. A lost update or
    // accumulated rounding would miss this exact number.
    EXPECT_EQ(clock.nowNanos(), 101'000'000'000u);
    EXPECT_EQ(read(), 101.0);
    clock.set(5.5);
    EXPECT_EQ(read(), 5.5);
}

TEST(ManualClock, CanDriveDateNowWhileItLives) {
    {
        // The block limits the clock's life: leaving it must give Date::now back to the system.
        testing::ManualClock clock(1000);
        clock.driveDateNow();
        EXPECT_EQ(Date::now(), Date(1000));
        clock.advance(2.5);
        EXPECT_EQ(Date::now(), Date(1002.5));
    }
    // Back on the wall clock: well past 2001.
    EXPECT_GT(Date::now().timeIntervalSinceReferenceDate(), 7e8);
}

}  // namespace
}  // namespace qarn
