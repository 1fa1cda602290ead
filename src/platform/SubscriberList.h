#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Subscription.h"

namespace qarn::detail {

// The subscribers of an Observable or Subject. Delivery goes over a snapshot, so subscribers may
// subscribe or unsubscribe (themselves or others) while being called: one removed during a
// delivery is not called for the rest of it, one added is called from the next delivery on.
template <class... Args> class SubscriberList final : public SubscriptionOwner,
                                                      public std::enable_shared_from_this<SubscriberList<Args...>> {
public:
    using Fn = std::function<void(Args...)>;

    Subscription add(Fn fn) {
        std::lock_guard lock(mu_);
        const std::uint64_t id = nextId_++;
        entries_.push_back(std::make_shared<Entry>(id, std::move(fn)));
        return Subscription(this->weak_from_this(), id);
    }

    void unsubscribe(std::uint64_t id) override {
        std::shared_ptr<Entry> doomed;  // released after the lock
        std::lock_guard lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if ((*it)->id == id) {
                doomed = std::move(*it);
                doomed->active = false;
                entries_.erase(it);
                return;
            }
        }
    }

    void deliver(Args... args) {
        std::vector<std::shared_ptr<Entry>> snapshot;
        {
            std::lock_guard lock(mu_);
            snapshot = entries_;
        }
        for (const auto& entry : snapshot) {
            if (entry->active) entry->fn(args...);
        }
    }

    std::size_t count() const {
        std::lock_guard lock(mu_);
        return entries_.size();
    }

private:
    struct Entry {
        Entry(std::uint64_t i, Fn f) : id(i), fn(std::move(f)) {}
        std::uint64_t id;
        Fn fn;
        std::atomic<bool> active{true};
    };

    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::uint64_t nextId_ = 1;
};

}  // namespace qarn::detail
