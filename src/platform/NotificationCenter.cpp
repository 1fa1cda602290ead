/*
 * Keeps observers in a mutex-guarded list and delivers each posted notification to those whose
 * name matches. post() copies the matching observers under the lock and calls them after releasing
 * it, so an observer may add, remove or post in turn. Removal clears an observer's active flag as
 * well as its list entry, because copies held by a running post() or a queued delivery outlive the
 * entry.
 */
#include "platform/NotificationCenter.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/MainLoop.h"

namespace qarn {

struct NotificationCenter::Registry final : detail::SubscriptionOwner {
    struct Observer {
        std::uint64_t id;
        std::optional<std::string> name;
        std::function<void(const Notification&)> fn;
        Delivery delivery;
        std::atomic<bool> active{true};
    };

    std::mutex mu;
    std::vector<std::shared_ptr<Observer>> observers;
    std::uint64_t nextId = 1;

    void unsubscribe(std::uint64_t id) override {
        // Declared before the lock so that it is destroyed after the unlock: destroying the
        // callback can destroy what it captured, and a subscription among that would come back
        // here for the same mutex.
        std::shared_ptr<Observer> doomed;
        std::lock_guard lock(mu);
        for (auto it = observers.begin(); it != observers.end(); ++it) {
            if ((*it)->id == id) {
                doomed = std::move(*it);
                doomed->active = false;
                observers.erase(it);
                return;
            }
        }
    }

    void removeAll() {
        std::vector<std::shared_ptr<Observer>> doomed;
        std::lock_guard lock(mu);
        for (auto& observer : observers) observer->active = false;
        doomed.swap(observers);
    }
};

NotificationCenter::NotificationCenter() : registry_(std::make_shared<Registry>()) {}

// Deliveries still queued on the main loop must not outlive the center.
NotificationCenter::~NotificationCenter() { registry_->removeAll(); }

NotificationCenter& NotificationCenter::defaultCenter() {
    // Allocated once and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static NotificationCenter* const center = new NotificationCenter();
    return *center;
}

Subscription NotificationCenter::addObserver(std::optional<std::string> name,
                                             std::function<void(const Notification&)> fn, Delivery delivery) {
    auto observer = std::make_shared<Registry::Observer>();
    observer->name = std::move(name);
    observer->fn = std::move(fn);
    observer->delivery = delivery;
    std::lock_guard lock(registry_->mu);
    // Ids only grow and are not reused, so an old subscription cannot remove a newer observer.
    observer->id = registry_->nextId++;
    registry_->observers.push_back(observer);
    return Subscription(registry_, observer->id);
}

void NotificationCenter::post(std::string name, UserInfo userInfo) {
    std::vector<std::shared_ptr<Registry::Observer>> matching;
    {
        std::lock_guard lock(registry_->mu);
        for (const auto& observer : registry_->observers) {
            if (!observer->name || *observer->name == name) matching.push_back(observer);
        }
    }
    if (matching.empty()) return;
    // One immutable copy is shared by all deliveries, and queued ones keep it alive after post()
    // returns.
    auto note = std::make_shared<const Notification>(Notification{std::move(name), std::move(userInfo)});
    for (const auto& observer : matching) {
        // An earlier observer in this same loop may have removed this one.
        if (!observer->active) continue;
        if (observer->delivery == Delivery::synchronous) {
            observer->fn(*note);
        } else {
            MainLoop::post([observer, note] {
                // Checked again because removal may come between queueing and running.
                if (observer->active) observer->fn(*note);
            });
        }
    }
}

void NotificationCenter::resetForTesting() { registry_->removeAll(); }

}  // namespace qarn
