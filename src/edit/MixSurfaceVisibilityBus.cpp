/*
 * Records each touch before calling the handler, so the count in the event already includes the
 * touch that caused it.
 */
#include "edit/MixSurfaceVisibilityBus.h"

namespace qarn {

void MixTouchTracker::touch(const std::string& id, Date now) {
    // A gap of exactly 90 seconds still continues the burst.
    if (lastTouch && now.timeIntervalSince(*lastTouch) > window) ids.clear();
    lastTouch = now;
    ids.insert(id);
}

const std::shared_ptr<MixSurfaceVisibilityBus>& MixSurfaceVisibilityBus::shared() {
    static const auto instance = std::make_shared<MixSurfaceVisibilityBus>();
    return instance;
}

std::string MixSurfaceVisibilityBus::effectChainChanged(const std::string& trackID) {
    tracker_.touch(trackID, Date::now());
    // The optional may be set yet hold an empty std::function, and calling that would throw.
    if (!handler_ || !*handler_) return "";
    return (*handler_)(EffectChain{{trackID, tracker_.distinctCount()}});
}

std::string MixSurfaceVisibilityBus::mixSurfaceTouched(const std::string& targetID) {
    tracker_.touch(targetID, Date::now());
    if (!handler_ || !*handler_) return "";
    return (*handler_)(MixTouch{{targetID, tracker_.distinctCount()}});
}

}  // namespace qarn
