/*
 * Converts nudges to ticks and back to bars, and merges repeated requests into one delivery
 * through shared state that the posted callback holds weakly.
 */
#include "ui/TransportNudge.h"

#include <cmath>

#include "model/document/AppConstants.h"
#include "platform/MainLoop.h"

namespace qarn {

std::int64_t TransportNudge::stepTicks(std::uint32_t snapTicks, bool fast) {
    // Widened before multiplying, so a large snap value cannot wrap at 32 bits.
    return static_cast<std::int64_t>(snapTicks) * (fast ? fastMultiplier : 1);
}

double TransportNudge::targetBar(double currentBar, std::int64_t deltaTicks,
                                 const std::vector<TimeSignatureSlot>& timeSignatures) {
    // std::max(NaN, 0.0) is NaN: test the bar itself so NaN counts as the start.
    const double bar = currentBar > 0 ? currentBar : 0;
    const double tick = AppConstants::barToTick(bar, timeSignatures, AppConstants::defaultTPQ) +
                        static_cast<double>(deltaTicks);
    return AppConstants::tickToBar(tick > 0 ? tick : 0, timeSignatures, AppConstants::defaultTPQ);
}

TransportNudgeCoalescer::TransportNudgeCoalescer() : state_(std::make_shared<State>()) {}

void TransportNudgeCoalescer::request(std::int64_t ticks) {
    if (ticks == 0) return;
    state_->pendingTicks += ticks;
    if (state_->scheduled) return;
    state_->scheduled = true;
    MainLoop::post([weak = std::weak_ptr<State>(state_)] {
        auto state = weak.lock();
        if (!state) return;
        // Cleared before delivering, so a request made inside the apply callback can queue the
        // next turn.
        state->scheduled = false;
        state->deliver();
    });
}

// The scheduled flag stays set, so requests after a flush ride on the delivery already queued.
void TransportNudgeCoalescer::flush() { state_->deliver(); }

void TransportNudgeCoalescer::State::deliver() {
    const std::int64_t sum = pendingTicks;
    // Zeroed before the call, so ticks requested by the callback start a new sum.
    pendingTicks = 0;
    if (sum != 0 && apply) apply(sum);
}

}  // namespace qarn
