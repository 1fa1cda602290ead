#pragma once
// Which sample rate the engine treats as true. A device can report one rate and run at another;
// the authority measures how fast the output consumes frames, locks a measured rate once two
// windows agree, corrects the engine when it is more than 10 cents off, and remembers the locked
// rate per device combination and reported rate, so the next start on the same devices at the same
// reported rate begins with it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/LockedBox.h"

namespace qarn {

class UserDefaults;
struct AudioSessionState;

class SampleRateAuthority {
public:
    static constexpr const char* defaultsKeyPrefix = "td1023.measuredRate.";
    static constexpr double minimumRate = 8000;
    static constexpr double maximumRate = 192000;

    // What the render thread leaves for the main thread. The rate of a window is the slope of its
    // frames against their host times, fitted over every block; `spread` is that slope's standard
    // error relative to it, which stays tiny on a steady clock and grows with bursty callbacks.
    struct ProbeState {
        std::uint64_t startHost = 0;
        std::uint64_t lastHost = 0;
        std::int64_t frames = 0;
        std::optional<double> pending;
        // Running sums of the fit: x is frames since the window began, y seconds since then.
        double n = 0, sumX = 0, sumY = 0, sumXX = 0, sumXY = 0, sumYY = 0;
        std::uint32_t lastFrames = 0;
        double rate = 0;  // the effective rate, for the gap test
        int droppedWindows = 0;
    };

    // `comboKey` names the device combination (see `combinationKey`); `now` gives seconds of a
    // steady clock (the monotonic clock when empty); `defaults` the standard store when null.
    SampleRateAuthority(double reportedRate, std::string comboKey, std::shared_ptr<UserDefaults> defaults = nullptr,
                        std::function<double()> now = {});

    // "<active output or default>|<active input or none>".
    static std::string combinationKey(const AudioSessionState& state);

    double convergenceSeconds = 1.0;
    double correctionThresholdCents = 10.0;
    double confirmationTolerance = 0.005;
    double candidateMinInterval = 0.8;
    double correctionCooldown = 10.0;
    // A window whose fitted rate is less certain than this (relative standard error) is dropped:
    // at this bound two windows cannot agree on a rate 10 cents off by chance.
    double maximumWindowSpread = 0.0005;
    // Main thread, after a correction, with the new rate.
    std::function<void(double)> onCorrection;

    // Render thread, once per block. No allocation, no logging.
    void accumulate(std::uint32_t frames, std::uint64_t hostTime) noexcept;
    // Render thread, once per block after rendering: the finished window's rate, once.
    std::optional<double> takePendingMeasurement() noexcept;
    // Any thread: the next measurement starts afresh.
    void resetProbe() noexcept;

    // Main thread.
    void applyMeasured(double measured);
    double applyReported(double reported);
    void adoptAuthoritative(double rate);
    // The devices in use: when the combination differs from the current one, the lock, the
    // candidate, the cooldown and the window are dropped and the new combination is remembered
    // under from then on.
    void setDeviceCombination(const std::string& comboKey);

    // Any thread: the render thread reads the rate its blocks run at.
    double effective() const { return effective_.load(std::memory_order_relaxed); }
    std::optional<double> lockedMeasured() const { return lockedMeasured_; }
    std::optional<double> pendingCandidate() const { return pendingCandidate_; }
    const std::string& deviceComboKey() const { return deviceComboKey_; }
    // The user-defaults key of the current combination and reported rate.
    std::string rememberedKey() const;
    // Windows dropped as too irregular to measure, since construction.
    int droppedWindows();

private:
    void forgetLock();
    void setEffective(double rate);

    std::atomic<double> effective_;
    double reported_;
    std::optional<double> lockedMeasured_;
    std::optional<double> lockedReported_;
    LockedBox<ProbeState> probe_{ProbeState{}};
    std::shared_ptr<UserDefaults> defaults_;
    std::function<double()> now_;
    std::string deviceComboKey_;
    std::optional<double> pendingCandidate_;
    double candidateAt_ = 0;
    double lastCorrectionAt_ = 0;
    bool corrected_ = false;
};

}  // namespace qarn
