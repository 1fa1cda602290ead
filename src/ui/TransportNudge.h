#pragma once
// Moves the playhead by grid steps: the step size, the target bar, and the coalescing of nudges
// that arrive faster than the main loop turns (key repeat), so the playhead moves once per turn.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/document/TimeSignatureSlot.h"

namespace qarn {

namespace TransportNudge {

inline constexpr std::uint32_t fastMultiplier = 4;

std::int64_t stepTicks(std::uint32_t snapTicks, bool fast);
// A negative or NaN bar counts as bar 0; the result never lies before the start.
double targetBar(double currentBar, std::int64_t deltaTicks, const std::vector<TimeSignatureSlot>& timeSignatures);

}  // namespace TransportNudge

// Sums the nudges requested within one turn of the main loop and delivers the sum once. Main
// thread. The queued delivery holds the coalescer's state weakly: a coalescer released while
// queued delivers nothing.
class TransportNudgeCoalescer {
public:
    using Apply = std::function<void(std::int64_t ticks)>;

    TransportNudgeCoalescer();
    TransportNudgeCoalescer(const TransportNudgeCoalescer&) = delete;
    TransportNudgeCoalescer& operator=(const TransportNudgeCoalescer&) = delete;

    // Receives the summed nudge; ticks taken while it is absent are dropped.
    void setApply(Apply apply) { state_->apply = std::move(apply); }
    // Adds to the pending sum and queues one delivery per loop turn; 0 does nothing.
    void request(std::int64_t ticks);
    // Delivers the pending sum at once; the queued delivery then finds nothing.
    void flush();

private:
    struct State {
        Apply apply;
        std::int64_t pendingTicks = 0;
        bool scheduled = false;
        void deliver();
    };
    std::shared_ptr<State> state_;
};

}  // namespace qarn
