#pragma once
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Subscription.h"

namespace qarn {

using UserInfo = std::map<std::string, std::any, std::less<>>;

struct Notification {
    std::string name;
    UserInfo userInfo;
};

// In-process notifications by name. Observers registered for a name (or for every name) run in
// registration order, synchronously inside post(), or, when registered for the main loop, later on
// the main loop (even when posted from the main thread). Removing an observer also cancels its
// main-loop deliveries not yet run.
class NotificationCenter {
public:
    enum class Delivery { synchronous, mainLoop };

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // `name` nothing observes every notification.
    Subscription addObserver(std::optional<std::string> name, std::function<void(const Notification&)> fn,
                             Delivery delivery = Delivery::synchronous);
    void post(std::string name, UserInfo userInfo = {});

    // Drops every observer (the default center between tests).
    void resetForTesting();

private:
    struct Registry;
    std::shared_ptr<Registry> registry_;
};

}  // namespace qarn
