/*
 * Finds the rate a device really runs at by fitting a line through host time against frames
 * delivered. Each block passed to accumulate adds a point, and a finished window leaves one
 * pending measurement, which is taken once and judged by applyMeasured. Two agreeing measurements
 * are needed before the effective rate moves; the new rate is then locked, stored under the device
 * combination and reported rate, and announced. applyReported starts from that lock or stored
 * value when it still fits, and adoptAuthoritative bypasses measuring altogether. The probe has
 * its own lock, but the candidate and correction fields are changed outside it, so calls that
 * touch them must not overlap.
 */
#include "audio/devices/SampleRateAuthority.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "audio/devices/AudioSessionModels.h"
#include "foundation/AIDebug.h"
#include "platform/MonotonicClock.h"
#include "platform/Numeric.h"
#include "platform/UserDefaults.h"

namespace qarn {

namespace rate_authority {

constexpr double nanosPerSecond = 1e9;

// NaN fails both comparisons and so counts as out of range.
bool inRange(double rate) {
    return rate >= SampleRateAuthority::minimumRate && rate <= SampleRateAuthority::maximumRate;
}

// Starts a window at a block: the first point of the fit is (0 frames, 0 s).
void startWindow(SampleRateAuthority::ProbeState& probe, std::uint64_t hostTime, std::uint32_t frames) {
    probe.startHost = hostTime;
    // Held back until the next block arrives, because the frame total must cover only what came
    // before the time stamp it is paired with.
    probe.lastFrames = frames;
    probe.n = 1;
    probe.sumX = probe.sumY = probe.sumXX = probe.sumXY = probe.sumYY = 0;
    probe.frames = 0;
}

}  // namespace rate_authority

using rate_authority::inRange;

SampleRateAuthority::SampleRateAuthority(double reportedRate, std::string comboKey,
                                         std::shared_ptr<UserDefaults> defaults, std::function<double()> now)
    : effective_(reportedRate), reported_(reportedRate), defaults_(std::move(defaults)), now_(std::move(now)),
      deviceComboKey_(std::move(comboKey)) {
    if (!defaults_) defaults_ = UserDefaults::standard();
    if (!now_) now_ = [] { return MonotonicClock::seconds(); };
    probe_.withLock([&](ProbeState& probe) { probe.rate = reportedRate; });
}

std::string SampleRateAuthority::combinationKey(const AudioSessionState& state) {
    return state.activeOutputUID.value_or("default") + "|" + state.activeInputUID.value_or("none");
}

// Reads the reported rate, so that must be up to date before the call. A rate that is not finite,
// not positive or too large becomes 0 in the key.
std::string SampleRateAuthority::rememberedKey() const {
    double reported = std::isfinite(reported_) && reported_ > 0 && reported_ < 1e9 ? reported_ : 0;
    return std::string(defaultsKeyPrefix) + deviceComboKey_ + "|" + wholeNumberText(reported);
}

void SampleRateAuthority::setEffective(double rate) {
    effective_.store(rate, std::memory_order_relaxed);
    // The probe keeps its own copy of the rate, which sets how long a gap between blocks may be.
    probe_.withLock([&](ProbeState& probe) { probe.rate = rate; });
}

void SampleRateAuthority::accumulate(std::uint32_t frames, std::uint64_t hostTime) noexcept {
    probe_.withLock([&](ProbeState& probe) {
        std::uint64_t previous = probe.lastHost;
        probe.lastHost = hostTime;
        if (probe.startHost == 0) {
            rate_authority::startWindow(probe, hostTime, frames);
            return;
        }
        // A gap (a stall, a stop, a device change) or time running backwards restarts the window.
        double blockSeconds = std::max<double>(frames, 1) / std::max(probe.rate, minimumRate);
        // For 512 frames at 48000 a block lasts about 10.67 ms, so more than 32 ms since the
        // previous one restarts the window. A backward step wraps to a huge number and is caught
        // by the same test.
        std::uint64_t sincePrevious = hostTime - previous;  // wraps when time ran backwards
        if (static_cast<double>(sincePrevious) > 3.0 * blockSeconds * rate_authority::nanosPerSecond) {
            rate_authority::startWindow(probe, hostTime, frames);
            return;
        }
        // Adds the previous block's frames, not this one's: with blocks of 512 the points are 0,
        // 512, 1024 and so on, each against its own arrival time.
        probe.frames += probe.lastFrames;
        probe.lastFrames = frames;
        double x = static_cast<double>(probe.frames);
        double y = static_cast<double>(hostTime - probe.startHost) / rate_authority::nanosPerSecond;
        probe.n += 1;
        probe.sumX += x;
        probe.sumY += y;
        probe.sumXX += x * x;
        probe.sumXY += x * y;
        probe.sumYY += y * y;
        if (!(y > convergenceSeconds)) return;
        // Least squares from running sums, so no points need storing on the audio path; these are
        // the sums of squares and products about the means.
        double sxx = probe.sumXX - probe.sumX * probe.sumX / probe.n;
        double sxy = probe.sumXY - probe.sumX * probe.sumY / probe.n;
        double syy = probe.sumYY - probe.sumY * probe.sumY / probe.n;
        double slope = sxx > 0 ? sxy / sxx : 0;  // seconds per frame
        double spread = 0;
        if (probe.n > 2 && slope > 0) {
            // Rounding can push the residual slightly below zero, which would make the square root
            // NaN.
            double residual = std::max(syy - slope * sxy, 0.0);
            // Standard error of the slope as a fraction of the slope, so one limit suits every
            // rate; 0.001 would mean 0.1 %.
            spread = std::sqrt(residual / (probe.n - 2) / sxx) / slope;
        }
        // An accepted window replaces a measurement nobody has taken yet; a rejected one leaves it
        // in place and only raises the count.
        if (slope > 0 && spread <= maximumWindowSpread) probe.pending = 1.0 / slope;
        else ++probe.droppedWindows;
        // The closing block is also the first point of the next window, so no time is lost between
        // windows.
        rate_authority::startWindow(probe, hostTime, frames);
    });
}

std::optional<double> SampleRateAuthority::takePendingMeasurement() noexcept {
    return probe_.withLock([](ProbeState& probe) {
        std::optional<double> pending = probe.pending;
        probe.pending.reset();
        return pending;
    });
}

// Clears the window and any pending measurement but carries over the rate, which the gap test
// needs, and the running count of dropped windows.
void SampleRateAuthority::resetProbe() noexcept {
    probe_.withLock([](ProbeState& probe) {
        double rate = probe.rate;
        int dropped = probe.droppedWindows;
        probe = ProbeState{};
        probe.rate = rate;
        probe.droppedWindows = dropped;
    });
}

int SampleRateAuthority::droppedWindows() {
    return probe_.withLock([](ProbeState& probe) { return probe.droppedWindows; });
}

// Leaves the effective rate as it was; callers that want another one set it afterwards. Clearing
// the corrected flag also lifts the cooldown for the next correction.
void SampleRateAuthority::forgetLock() {
    lockedMeasured_.reset();
    lockedReported_.reset();
    pendingCandidate_.reset();
    candidateAt_ = 0;
    lastCorrectionAt_ = 0;
    corrected_ = false;
    resetProbe();
}

void SampleRateAuthority::setDeviceCombination(const std::string& comboKey) {
    // Returning early for an unchanged combination keeps its lock and the window in progress.
    if (comboKey == deviceComboKey_) return;
    deviceComboKey_ = comboKey;
    forgetLock();
}

void SampleRateAuthority::applyMeasured(double measured) {
    if (!inRange(measured)) {
        AIDebug::log("[SampleRate] 异常实测窗丢弃 measured=" + realText(measured) + "（停播边界）");
        return;
    }
    double now = now_();
    // A measurement that comes too soon or differs too much becomes the new candidate with its own
    // time, so agreement is always with the latest one.
    bool confirms = pendingCandidate_ && now - candidateAt_ >= candidateMinInterval &&
                    std::fabs(measured - *pendingCandidate_) <= *pendingCandidate_ * confirmationTolerance;
    if (!confirms) {
        pendingCandidate_ = measured;
        candidateAt_ = now;
        return;
    }
    pendingCandidate_.reset();
    // Deviation on a logarithmic scale, 1200 cents to a doubling: 48000 measured against an
    // effective 44100 is about +147 cents.
    double cents = 1200.0 * std::log2(measured / std::max(effective(), 1.0));
    char deviation[32];
    std::snprintf(deviation, sizeof deviation, "%.1f", cents);
    AIDebug::log("[SampleRate] IO 实测（两窗印证）=" + wholeNumberText(measured) +
                 " 生效=" + wholeNumberText(effective()) + " 偏差=" + deviation + "音分");
    if (!(std::fabs(cents) > correctionThresholdCents)) return;
    double since = now - lastCorrectionAt_;
    // The flag is needed because a last correction time of 0 means none yet; without it a clock
    // starting near 0 would hold back the first correction.
    if (corrected_ && since < correctionCooldown) {
        AIDebug::log("[SampleRate] 矫正冷却中（" + wholeNumberText(std::floor(since)) + "s < " +
                     wholeNumberText(correctionCooldown) + "s）——本窗忽略");
        return;
    }
    lastCorrectionAt_ = now;
    corrected_ = true;
    AIDebug::log("[SampleRate] 真值锁定 " + wholeNumberText(effective()) + "→" + wholeNumberText(measured) +
                 "——持久化+通知对齐");
    setEffective(measured);
    lockedMeasured_ = measured;
    lockedReported_ = reported_;
    // Stored under the reported rate, not the measured one, so the same device reporting the same
    // rate finds it again.
    defaults_->set(rememberedKey(), Json(measured));
    // Called last, so the callback already sees the new effective rate, lock and stored value.
    if (onCorrection) onCorrection(measured);
}

double SampleRateAuthority::applyReported(double reported) {
    // A lock holds for the rate the device reported when it was taken; a device now reporting
    // another rate runs at another clock.
    if (lockedReported_ && !(std::fabs(reported - *lockedReported_) <= 1.0)) forgetLock();
    // Must precede building the key below, which contains this rate.
    reported_ = reported;
    if (lockedMeasured_) {
        setEffective(*lockedMeasured_);
        return effective();
    }
    std::string key = rememberedKey();
    double remembered = 0;
    if (auto stored = defaults_->get(key)) {
        if (stored->is_number()) remembered = stored->get<double>();
        if (!inRange(remembered)) {
            // Edited or damaged: never used, and not kept.
            defaults_->remove(key);
            remembered = 0;
        }
    }
    if (remembered > 0 && std::fabs(remembered - reported) > 1.0) {
        // A stored 48000 against a reported 44100 differs by about 8.8 % and is used; against a
        // reported 96000 it differs by 50 % and is removed.
        double relative = reported > 1 ? std::fabs(remembered - reported) / reported : std::fabs(remembered - reported);
        if (relative <= 0.12) {
            AIDebug::log("[SampleRate] 启动初值用历史实测真值 " + wholeNumberText(reported) + "→" +
                         wholeNumberText(remembered) + "（同设备组合记忆）");
            setEffective(remembered);
            lockedMeasured_ = remembered;
            // Locking here means the next report of the same rate returns early without reading
            // the store.
            lockedReported_ = reported;
            return effective();
        }
        AIDebug::log("[SampleRate] 历史记忆超物理界限（" + wholeNumberText(remembered) + " vs 报称 " +
                     wholeNumberText(reported) + "）——丢弃并清键");
        defaults_->remove(key);
    }
    setEffective(reported);
    return effective();
}

void SampleRateAuthority::adoptAuthoritative(double rate) {
    if (!inRange(rate)) return;
    // Set first so that the key removed below belongs to the adopted rate; values stored for other
    // reported rates stay.
    reported_ = rate;
    forgetLock();
    setEffective(rate);
    defaults_->remove(rememberedKey());
    AIDebug::log("[SampleRate] 独占设备率作为真值 " + wholeNumberText(rate) + "（清历史锁/持久化记忆，不实测）");
}

}  // namespace qarn
