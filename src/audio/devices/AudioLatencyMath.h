#pragma once
// Buffer sizes and stream latencies as milliseconds for display.
#include <cstdint>
#include <optional>

namespace qarn {

struct AudioLatencyReport {
    double bufferMs = 0;
    std::optional<double> streamMs;
    double roundTripMs = 0;

    bool isPartial() const { return !streamMs; }
    bool operator==(const AudioLatencyReport&) const = default;
};

namespace AudioLatencyMath {

// 0 unless the rate is above 0 and there are frames.
double bufferMs(std::uint32_t bufferFrames, double sampleRate);
// The duration in units of 100 ns, rounded; nothing unless the rate is above 0 and there are frames
// (or when it does not fit).
std::optional<std::int64_t> hns(std::uint32_t frames, double sampleRate);
// The round trip adds the stream latency when the rate is above 0 and the latency at least 1.
AudioLatencyReport report(std::uint32_t bufferFrames, double sampleRate, std::optional<std::int64_t> streamLatencyHns);

}  // namespace AudioLatencyMath

}  // namespace qarn
