#pragma once
// Lets code without a view of its own ask the shell to reveal an automation lane it just wrote.
// Main thread only: no lock; the handler runs synchronously on the caller's thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qarn {

class AutomationLaneVisibilityBus {
public:
    // Takes a track identifier and returns a short text about what the shell showed.
    using Handler = std::function<std::string(const std::string& trackID)>;

    static const std::shared_ptr<AutomationLaneVisibilityBus>& shared();

    std::optional<Handler>& handler() { return handler_; }
    // The handler's answer; empty when none is installed.
    std::string laneCommitted(const std::string& trackID) const;

private:
    std::optional<Handler> handler_;
};

}  // namespace qarn
