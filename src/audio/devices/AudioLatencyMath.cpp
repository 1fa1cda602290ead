/*
 * Converts frame counts and 100 ns durations to milliseconds and sums them into a latency report.
 */
#include "audio/devices/AudioLatencyMath.h"

#include <cmath>

namespace qarn::AudioLatencyMath {

// The negated comparison also turns away a NaN rate. 480 frames at 48000 Hz give 10 ms.
double bufferMs(std::uint32_t bufferFrames, double sampleRate) {
    if (!(sampleRate > 0) || bufferFrames == 0) return 0;
    return static_cast<double>(bufferFrames) / sampleRate * 1000.0;
}

// 480 frames at 48000 Hz give 100000 units.
std::optional<std::int64_t> hns(std::uint32_t frames, double sampleRate) {
    if (!(sampleRate > 0) || frames == 0) return std::nullopt;
    double value = std::round(static_cast<double>(frames) / sampleRate * 10'000'000.0);
    // A tiny positive rate gives a duration beyond any 64-bit count.
    if (!std::isfinite(value) || value >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// With 480 frames at 48000 Hz and a stream latency of 100000 units, both parts are 10 ms and the
// round trip 20 ms. Otherwise streamMs stays empty, which marks the report as partial.
AudioLatencyReport report(std::uint32_t bufferFrames, double sampleRate, std::optional<std::int64_t> streamLatencyHns) {
    AudioLatencyReport result;
    result.bufferMs = bufferMs(bufferFrames, sampleRate);
    if (sampleRate > 0 && streamLatencyHns && *streamLatencyHns >= 1) {
        result.streamMs = static_cast<double>(*streamLatencyHns) / 10'000.0;
        result.roundTripMs = *result.streamMs + result.bufferMs;
    } else {
        result.roundTripMs = result.bufferMs;
    }
    return result;
}

}  // namespace qarn::AudioLatencyMath
