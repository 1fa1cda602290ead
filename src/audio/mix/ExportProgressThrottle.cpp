#include "audio/mix/ExportProgressThrottle.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/MonotonicClock.h"

namespace qarn {

namespace {
std::uint64_t intervalFor(double rateHz) {
    // NaN and rates below 1 Hz give one second; an infinite rate no interval at all.
    const double rate = rateHz >= 1.0 ? rateHz : 1.0;
    return static_cast<std::uint64_t>(std::trunc(1'000'000'000.0 / rate));
}
}  // namespace

ExportProgressThrottle::ExportProgressThrottle(double rateHz, Clock clock, Sink sink)
    : minIntervalNanos_(intervalFor(rateHz)), clock_(clock ? std::move(clock) : Clock(MonotonicClock::nowNanos)),
      sink_(std::move(sink)) {}

void ExportProgressThrottle::update(double progress) {
    // An infinite or NaN progress comes from a broken count (a total of zero frames); passing it
    // on, or clamping it to "finished", would show the user a wrong state.
    if (!std::isfinite(progress)) return;
    const double p = std::clamp(progress, 0.0, 1.0);
    {
        std::lock_guard guard(lock_);
        if (lastEmitted_ && !(p > *lastEmitted_)) return;
        const std::uint64_t now = clock_();
        if (lastEmitted_ && p < 1.0 && lastEmitNanos_) {
            // A clock that reads earlier than the last passed-on value counts as no time elapsed;
            // the interval then runs from the new reading, so a jump back does not stall progress.
            if (now < *lastEmitNanos_) {
                lastEmitNanos_ = now;
                return;
            }
            if (now - *lastEmitNanos_ < minIntervalNanos_) return;
        }
        lastEmitted_ = p;
        lastEmitNanos_ = now;
    }
    if (sink_) sink_(p);
}

}  // namespace qarn
