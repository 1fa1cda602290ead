#pragma once
#include <optional>

namespace qarn {

// Lets an event through at most once per `minInterval` seconds, on a clock the caller keeps to.
struct PublishRateGate {
    // Forgives rounding that makes an exactly-one-interval gap measure a hair short.
    static constexpr double tolerance = 1e-9;

    explicit PublishRateGate(double minInterval) : minInterval(minInterval) {}

    double minInterval;

    std::optional<double> lastFire() const { return lastFire_; }

    bool shouldFire(double now) const { return !lastFire_ || now - *lastFire_ >= minInterval - tolerance; }
    void markFired(double now) { lastFire_ = now; }
    bool admit(double now) {
        if (!shouldFire(now)) return false;
        lastFire_ = now;
        return true;
    }
    void reset() { lastFire_.reset(); }

    bool operator==(const PublishRateGate&) const = default;

private:
    std::optional<double> lastFire_;
};

}  // namespace qarn
