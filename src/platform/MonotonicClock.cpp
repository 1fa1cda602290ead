/*
 * Turns the monotonic clock's reading into one nanosecond count, from which seconds are derived: 2
 * s and 5 ns give 2000000005.
 */
#include "platform/MonotonicClock.h"

#include <time.h>

namespace qarn {

std::uint64_t MonotonicClock::nowNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

double MonotonicClock::seconds() { return static_cast<double>(nowNanos()) / 1e9; }

}  // namespace qarn
