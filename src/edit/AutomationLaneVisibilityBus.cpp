/*
 * Holds one process-wide object that passes a track identifier to an optional handler and returns
 * the handler's text.
 */
#include "edit/AutomationLaneVisibilityBus.h"

namespace qarn {

const std::shared_ptr<AutomationLaneVisibilityBus>& AutomationLaneVisibilityBus::shared() {
    static const auto instance = std::make_shared<AutomationLaneVisibilityBus>();
    return instance;
}

std::string AutomationLaneVisibilityBus::laneCommitted(const std::string& trackID) const {
    // Both tests are needed: the optional may hold an empty std::function, and calling that would
    // throw.
    return handler_ && *handler_ ? (*handler_)(trackID) : std::string();
}

}  // namespace qarn
