#pragma once
#include <cstdint>

namespace qarn {

// The host time base: CLOCK_MONOTONIC, never adjusted by wall-clock changes. Host ticks are
// nanoseconds.
struct MonotonicClock {
    static std::uint64_t nowNanos();
    static double seconds();
};

}  // namespace qarn
