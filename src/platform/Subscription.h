#pragma once
#include <cstdint>
#include <memory>
#include <utility>

namespace qarn {

namespace detail {
// Whatever a Subscription can detach itself from.
class SubscriptionOwner {
public:
    virtual ~SubscriptionOwner() = default;
    virtual void unsubscribe(std::uint64_t id) = 0;
};
}  // namespace detail

// Keeps a subscriber registered while it lives; destruction or cancel() unsubscribes. Safe to
// outlive what it subscribed to.
class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    Subscription(std::weak_ptr<detail::SubscriptionOwner> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    ~Subscription() { cancel(); }
    Subscription(Subscription&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) { other.id_ = 0; }
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            owner_ = std::move(other.owner_);
            id_ = other.id_;
            other.id_ = 0;
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void cancel() noexcept {
        if (id_ == 0) return;
        const std::uint64_t id = id_;
        id_ = 0;
        if (auto owner = owner_.lock()) owner->unsubscribe(id);
        owner_.reset();
    }

private:
    std::weak_ptr<detail::SubscriptionOwner> owner_;
    std::uint64_t id_ = 0;
};

}  // namespace qarn
