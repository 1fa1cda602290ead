#pragma once
#include <cstdint>
#include <functional>
#include <memory>

namespace qarn {

// A shared cancellation flag. Copies share one state; any thread may cancel or check it.
// Callbacks registered with onCancel run exactly once, on the thread that cancels (or at once on
// the registering thread when already cancelled), in registration order.
class CancellationToken {
public:
    struct State;

    // Removes its callback when destroyed or on remove(). A callback already running on another
    // thread is waited for, so after removal the callback is neither running nor going to run.
    class [[nodiscard]] Registration {
    public:
        Registration() = default;
        ~Registration() { remove(); }
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        void remove();

    private:
        friend class CancellationToken;
        Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    CancellationToken();

    // Idempotent. If a callback throws, the others still run and the first exception is rethrown
    // to the thread that cancelled.
    void cancel() const;
    bool isCancelled() const;
    Registration onCancel(std::function<void()> fn) const;
    // A token cancelled whenever this one is (cancelled at birth if this one already is);
    // cancelling the child leaves this one alone.
    CancellationToken child() const;
    // Waits `seconds` unless cancelled first. True when the whole time passed, false when
    // cancelled (at once if already cancelled).
    bool sleep(double seconds) const;

    bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace qarn
