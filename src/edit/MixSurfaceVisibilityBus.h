#pragma once
// Lets the assistant's edits ask the shell to bring a changed mixer strip or effect chain into
// view, and counts how many distinct mixer targets a burst of edits touched. Main thread only: no
// lock; the handler runs synchronously on the caller's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "platform/Date.h"

namespace qarn {

// The distinct targets touched in the current burst; a burst ends after 90 seconds without a
// touch, counted from the latest touch.
struct MixTouchTracker {
    static constexpr double window = 90;

    std::set<std::string> ids;
    std::optional<Date> lastTouch;

    void touch(const std::string& id, Date now);
    int64_t distinctCount() const { return static_cast<int64_t>(ids.size()); }
};

class MixSurfaceVisibilityBus {
public:
    struct Touch {
        std::string trackID;
        int64_t mixTouches = 0;
        bool operator==(const Touch&) const = default;
    };
    // The effect chain of a track or bus changed.
    struct EffectChain : Touch {};
    // A mixer value or the routing of a track or bus changed.
    struct MixTouch : Touch {};
    using Event = std::variant<EffectChain, MixTouch>;
    using Handler = std::function<std::string(const Event&)>;

    static const std::shared_ptr<MixSurfaceVisibilityBus>& shared();

    std::optional<Handler>& handler() { return handler_; }
    MixTouchTracker& tracker() { return tracker_; }

    // Each records the touch whether or not a handler is installed, then returns the handler's
    // answer, or an empty text without one.
    std::string effectChainChanged(const std::string& trackID);
    std::string mixSurfaceTouched(const std::string& targetID);

private:
    std::optional<Handler> handler_;
    MixTouchTracker tracker_;
};

}  // namespace qarn
