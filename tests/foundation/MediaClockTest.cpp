/*
 * Checks that MediaClock::now does not go backwards and that absoluteTime is the Unix time less a
 * fixed offset, within two seconds.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "foundation/MediaClock.h"

namespace qarn {
namespace {

TEST(MediaClock, MonotonicAndWallClock) {
    const double a = MediaClock::now();
    const double b = MediaClock::now();
    EXPECT_GE(b, a);
    const double expected = static_cast<double>(std::time(nullptr)) - 978307200.0;
    EXPECT_NEAR(MediaClock::absoluteTime(), expected, 2.0);
}

}  // namespace
}  // namespace qarn
