/*
 * Condenses per-block peaks into half-second windows and turns loud or saturated ones into
 * occasional log warnings. The update step tracks the current window, a count of high windows and
 * a run of saturated blocks, and adds to a pending count whenever there is something to tell. The
 * report step does nothing until that count is positive, then takes the collected peaks and picks
 * one message, the most lasting condition first.
 */
#include "audio/sources/DebugOscillationGuard.h"

#include <cmath>
#include <string>

#include "audio/sources/DebugLabelBox.h"
#include "foundation/Logger.h"
#include "platform/Numeric.h"

namespace qarn {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The larger of the stored value and `value`; a value that is not a number leaves it.
template <class T> void raise(std::atomic<T>& field, T value) {
    if (field.load(kRelaxed) < value) field.store(value, kRelaxed);
}

void addOne(std::atomic<std::int64_t>& field) { field.store(field.load(kRelaxed) + 1, kRelaxed); }

}  // namespace

bool DebugOscillationGuard::update(float outputPeak, float inputPeak, double now) noexcept {
    raise(windowInPeak_, inputPeak);
    raise(windowMaxPeak_, outputPeak);
    // An output that is not a number fails the > test, so it needs the second check.
    const bool saturated = outputPeak > 0.99f || !std::isfinite(outputPeak);
    if (saturated) addOne(windowSaturated_);

    bool windowClosed = false;
    // With a start of 0, a clock already past 0.5 closes a window on the first block.
    if (now - windowStart_.load(kRelaxed) >= kWindowSeconds) {
        windowClosed = true;
        const float windowPeak = windowMaxPeak_.load(kRelaxed);
        const float windowInPeak = windowInPeak_.load(kRelaxed);
        const std::int64_t windowSaturated = windowSaturated_.load(kRelaxed);
        windowStart_.store(now, kRelaxed);
        windowMaxPeak_.store(0, kRelaxed);
        windowSaturated_.store(0, kRelaxed);
        windowInPeak_.store(0, kRelaxed);
        // The saturated count matters on its own: a block that is not a number leaves the window
        // peak unchanged.
        if (windowPeak > 0.9f || windowSaturated >= 1) {
            addOne(highWindowStreak_);
            raise(streakMaxPeak_, windowPeak);
            raise(pendingPeak_, windowPeak);
            raise(pendingInPeak_, windowInPeak);
            pendingLogBox_.withLock([](std::int64_t& pending) { ++pending; });
        } else if (highWindowStreak_.load(kRelaxed) >= 1) {
            pendingLogBox_.withLock([](std::int64_t& pending) { ++pending; });
        }
    }

    if (saturated) {
        addOne(saturatedBlocks_);
        raise(pendingPeak_, outputPeak);
        raise(pendingInPeak_, inputPeak);
        pendingLogBox_.withLock([](std::int64_t& pending) { ++pending; });
    } else {
        // One unsaturated block ends the run, so the count covers consecutive blocks only.
        saturatedBlocks_.store(0, kRelaxed);
    }
    return windowClosed;
}

std::int64_t DebugOscillationGuard::pendingReasons() {
    return pendingLogBox_.withLock([](const std::int64_t& pending) { return pending; });
}

void DebugOscillationGuard::report(const DebugLabelBox& label) {
    const bool due = pendingLogBox_.withLock([](std::int64_t& pending) {
        if (pending < 1) return false;
        pending = 0;
        return true;
    });
    if (!due) return;
    // Read and zeroed in one step, so a peak raised in between is not wiped unread.
    const float peak = pendingPeak_.exchange(0, kRelaxed);
    const float inputPeak = pendingInPeak_.exchange(0, kRelaxed);
    const std::string prefix = "[音频诊断][" + label.labelText() + "] ";
    const std::string peaks = floatText(peak) + "（输入 " + floatText(inputPeak) + "）";

    const std::int64_t saturated = saturatedBlocks_.load(kRelaxed);
    if (saturated >= 3) {
        Logger::warn(prefix + "检测到持续饱和（连续 " + std::to_string(saturated) + " 块），峰值 " + peaks);
        return;
    }
    const std::int64_t streak = highWindowStreak_.load(kRelaxed);
    if (streak >= 2) {
        // Four high windows are reported as about 4 × 0.5 = 2 s.
        Logger::warn(prefix + "高电平持续约 " + realText(static_cast<double>(streak) * kWindowSeconds) + "s，峰值 " +
                     floatText(streakMaxPeak_.load(kRelaxed)));
    } else if (streak == 1) {
        Logger::warn(prefix + "检测到瞬时高电平，峰值 " + peaks);
    } else {
        // Reached, for example, when a block saturated but its window has not closed yet.
        Logger::warn(prefix + "检测到瞬时饱和，峰值 " + peaks);
        return;
    }
    highWindowStreak_.store(0, kRelaxed);
    streakMaxPeak_.store(0, kRelaxed);
}

}  // namespace qarn
