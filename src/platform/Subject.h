/*
 * Passes each sent event to a SubscriberList, which stores the callbacks and does the locking. The
 * returned Subscription controls how long a callback stays registered; discarding it unsubscribes
 * at once.
 */
#pragma once
#include <functional>
#include <memory>

#include "platform/SubscriberList.h"
#include "platform/Subscription.h"

namespace qarn {

// A plain event: send() calls the subscribers synchronously on the sending thread. Subject<void>
// carries no payload.
template <class T = void> class Subject {
public:
    Subject() = default;
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    void send(const T& value) { subscribers_->deliver(value); }
    Subscription subscribe(std::function<void(const T&)> fn) { return subscribers_->add(std::move(fn)); }
    std::size_t subscriberCount() const { return subscribers_->count(); }

private:
    // Shared ownership lets a Subscription hold a weak reference: cancelling after the Subject is
    // gone finds no owner and does nothing.
    std::shared_ptr<detail::SubscriberList<const T&>> subscribers_ =
        std::make_shared<detail::SubscriberList<const T&>>();
};

// A separate specialization is needed because `const void&` is not a valid type.
template <> class Subject<void> {
public:
    Subject() = default;
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    void send() { subscribers_->deliver(); }
    Subscription subscribe(std::function<void()> fn) { return subscribers_->add(std::move(fn)); }
    std::size_t subscriberCount() const { return subscribers_->count(); }

private:
    std::shared_ptr<detail::SubscriberList<>> subscribers_ = std::make_shared<detail::SubscriberList<>>();
};

}  // namespace qarn
