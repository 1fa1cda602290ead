#pragma once
#include <atomic>
#include <cstdint>

#include "foundation/LockedBox.h"

namespace qarn {

class DebugLabelBox;

// Peak statistics of one SFZ sound source, for warnings about saturation and lasting loudness. The
// render thread updates it once per block; the main thread's flush timer reports. The fields the
// two share are relaxed atomics (each is a statistic of its own; a report may see one block's
// update half done, which only shifts a figure to the next report); the count of pending reasons
// is the one value under a lock.
class DebugOscillationGuard {
public:
    // A window lasts this many seconds of wall-clock time.
    static constexpr double kWindowSeconds = 0.5;

    // Render thread: one block's output peak (after the effect chain, before gain and pan), input
    // peak (as synthesised) and the wall-clock time in seconds. True when the block closed a
    // window, after which the owner publishes its heartbeat. The first window starts at time 0.
    bool update(float outputPeak, float inputPeak, double now) noexcept;

    // Main thread: writes at most one warning naming the source, when something is pending.
    void report(const DebugLabelBox& label);

    // The statistics, for tests and diagnostics.
    std::int64_t saturatedBlocks() const { return saturatedBlocks_.load(std::memory_order_relaxed); }
    std::int64_t highWindowStreak() const { return highWindowStreak_.load(std::memory_order_relaxed); }
    std::int64_t pendingReasons();

private:
    std::atomic<std::int64_t> saturatedBlocks_{0};
    LockedBox<std::int64_t> pendingLogBox_{0};
    std::atomic<float> windowInPeak_{0};
    std::atomic<double> windowStart_{0};
    std::atomic<float> windowMaxPeak_{0};
    std::atomic<std::int64_t> windowSaturated_{0};
    std::atomic<std::int64_t> highWindowStreak_{0};
    std::atomic<float> streakMaxPeak_{0};
    std::atomic<float> pendingPeak_{0};
    std::atomic<float> pendingInPeak_{0};
};

}  // namespace qarn
