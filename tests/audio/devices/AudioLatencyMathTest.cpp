/*
 * Runs tables of inputs and expected results through the latency arithmetic and through the device
 * manager's rounding of buffer size ranges. The functions are called directly with numbers,
 * without a device or a stream, and the edge rows fix what zero, negative, NaN and infinite input
 * gives.
 */
#include "audio/devices/AudioLatencyMath.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/devices/AudioDeviceManager.h"

namespace qarn {
namespace {

TEST(AudioLatencyMath, ReportAddsTheStreamLatencyOnlyWhenThereIsOne) {
    struct Case {
        std::uint32_t frames;
        double rate;
        std::optional<std::int64_t> hns;
        double bufferMs;
        std::optional<double> streamMs;
        double roundTripMs;
    };
    // 256 frames at 48000 Hz last 5.333333 ms, and 50000 units of 100 ns are 5 ms, together
    // 10.333333 ms. Zero frames still keep the stream's share, but an unusable rate drops it too,
    // leaving 0.
    const double nan = std::nan("");
    const Case cases[] = {
        {256, 48000, 50000, 5.333333, 5.0, 10.333333},
        {256, 48000, std::nullopt, 5.333333, std::nullopt, 5.333333},
        {256, 48000, 0, 5.333333, std::nullopt, 5.333333},
        {256, 48000, -10, 5.333333, std::nullopt, 5.333333},
        {256, 48000, 1, 5.333333, 0.0001, 5.333433},
        {0, 48000, 50000, 0, 5.0, 5.0},
        {256, 0, 50000, 0, std::nullopt, 0},
        {256, -44100, 50000, 0, std::nullopt, 0},
        {256, nan, 50000, 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto report = AudioLatencyMath::report(c.frames, c.rate, c.hns);
        EXPECT_NEAR(report.bufferMs, c.bufferMs, 1e-6) << c.frames << " " << c.rate;
        EXPECT_EQ(report.isPartial(), !c.streamMs);
        // The second condition guards the dereference when the expectation above has already
        // failed.
        if (c.streamMs && report.streamMs) {
            EXPECT_NEAR(*report.streamMs, *c.streamMs, 1e-9);
        }
        EXPECT_NEAR(report.roundTripMs, c.roundTripMs, 1e-6) << c.frames << " " << c.rate;
    }
}

TEST(AudioLatencyMath, HundredNanosecondUnits) {
    // 480 frames at 48000 Hz are 10 ms, which is 100000 units of 100 ns.
    EXPECT_EQ(AudioLatencyMath::hns(480, 48000), 100000);
    EXPECT_EQ(AudioLatencyMath::hns(1, 44100), 227);  // 226.757… rounds up
    EXPECT_EQ(AudioLatencyMath::hns(0, 48000), std::nullopt);
    EXPECT_EQ(AudioLatencyMath::hns(480, 0), std::nullopt);
    EXPECT_EQ(AudioLatencyMath::hns(480, std::nan("")), std::nullopt);
    // 4e9 divided by 1e-300 would be 4e309, beyond even a double, so the range must be checked
    // before converting to an integer.
    EXPECT_EQ(AudioLatencyMath::hns(4000000000u, 1e-300), std::nullopt) << "beyond any 64-bit count";
    EXPECT_EQ(AudioLatencyMath::bufferMs(480, 48000), 10.0);
    EXPECT_EQ(AudioLatencyMath::bufferMs(480, 0), 0.0);
}

TEST(AudioDeviceManager, BufferFrameSizeRangeRoundsAndRefusesEmptyRanges) {
    using Range = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        double low, high;
        Range range;
    };
    // Both ends are rounded before they are judged: 14.6 to 4096.2 becomes 15 to 4096, and 64 to
    // 64.4 shrinks to the single size 64. A low end that rounds to 0 is refused, and an infinite
    // high end is capped at the largest 32-bit value.
    const Case cases[] = {
        {14.6, 4096.2, std::pair{15u, 4096u}},
        {0, 4096, std::nullopt},
        {0.5, 4096, std::pair{1u, 4096u}},  // halves away from zero
        {0.4, 4096, std::nullopt},
        {-20, 4096, std::nullopt},
        {512, 256, std::nullopt},
        {64, 64.4, std::pair{64u, 64u}},
        {std::nan(""), 4096, std::nullopt},
        {32, INFINITY, std::pair{32u, 4294967295u}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioDeviceManager::bufferFrameSizeRange(c.low, c.high), c.range) << c.low << "…" << c.high;
}

}  // namespace
}  // namespace qarn
