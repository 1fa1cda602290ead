#pragma once
// Tick arithmetic of the piano-roll model: offsets are applied in signed 64-bit values and the
// results clamped to the unsigned 32-bit tick range (0 below, 4294967295 above) instead of wrapping.
#include <cmath>
#include <cstdint>
#include <limits>

namespace qarn::rollticks {

inline constexpr uint32_t maxTick = std::numeric_limits<uint32_t>::max();

// Truncated toward zero and clamped to 0...maxTick; NaN gives 0.
inline uint32_t toTick(double value) {
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return maxTick;
    return static_cast<uint32_t>(value);
}

inline uint32_t clampTick(int64_t value) {
    if (value <= 0) return 0;
    if (value >= static_cast<int64_t>(maxTick)) return maxTick;
    return static_cast<uint32_t>(value);
}

inline int64_t addSigned(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

// A tick moved by a signed offset, clamped to the tick range.
inline uint32_t offsetTick(uint32_t tick, int64_t by) { return clampTick(addSigned(tick, by)); }

// The end of a span that stops at the top of the tick range rather than wrapping.
inline uint32_t saturatingEnd(uint32_t start, uint32_t duration) {
    const uint64_t end = static_cast<uint64_t>(start) + duration;
    return end > maxTick ? maxTick : static_cast<uint32_t>(end);
}

// Truncated toward zero into a signed integer; NaN gives 0.
inline int64_t toSigned(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// A value truncated and clamped to 0...127; NaN gives 0.
inline uint8_t toPitch(double value) {
    if (!(value > 0)) return 0;
    if (value >= 127) return 127;
    return static_cast<uint8_t>(value);
}

}  // namespace qarn::rollticks
