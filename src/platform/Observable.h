#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/SubscriberList.h"
#include "platform/Subscription.h"

namespace qarn {

// A value whose changes are published. set() calls the subscribers synchronously on the setting
// thread with the new value before storing it, so get() still returns the old value meanwhile
// (will-set). Subscribing does not call the subscriber with the current value.
template <class T> class Observable {
public:
    explicit Observable(T initial = T()) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }

    void set(T newValue) {
        subscribers_->deliver(newValue);
        std::lock_guard lock(mu_);
        value_ = std::move(newValue);
    }

    Subscription subscribe(std::function<void(const T&)> fn) { return subscribers_->add(std::move(fn)); }

    std::size_t subscriberCount() const { return subscribers_->count(); }

private:
    mutable std::mutex mu_;
    T value_;
    std::shared_ptr<detail::SubscriberList<const T&>> subscribers_ =
        std::make_shared<detail::SubscriberList<const T&>>();
};

}  // namespace qarn
