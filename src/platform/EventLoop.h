#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/Error.h"

namespace qarn {

// An event loop refused work. `stopped`: the loop has stopped, so the work will never run.
// `system`: a system call failed (the message names it).
class EventLoopError : public Error {
public:
    enum class Kind { stopped, system };
    EventLoopError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string describe() const override;

private:
    Kind kind_;
};

namespace detail {
struct EventLoopCore;
}

// A delayed or repeating callback of an event loop. Copies refer to the same timer; dropping the
// handle does not cancel it.
class TimerHandle {
public:
    TimerHandle() = default;
    // Prevents every future firing; true when the timer was still pending. Callable from any
    // thread; a firing already in progress on another thread completes.
    bool cancel() const;
    // True while the timer may still fire.
    bool isPending() const;

private:
    friend struct detail::EventLoopCore;
    TimerHandle(std::weak_ptr<detail::EventLoopCore> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    std::weak_ptr<detail::EventLoopCore> core_;
    std::uint64_t id_ = 0;
};

// A file descriptor watched for reading. Copies refer to the same watch; dropping the handle does
// not remove it. Remove the watch before closing the descriptor.
class FdSource {
public:
    FdSource() = default;
    // Stops the callbacks; after a removal on the loop's thread the callback is not called again.
    void remove() const;

private:
    friend struct detail::EventLoopCore;
    FdSource(std::weak_ptr<detail::EventLoopCore> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    std::weak_ptr<detail::EventLoopCore> core_;
    std::uint64_t id_ = 0;
};

// A loop over epoll, with an eventfd for posted work and a timerfd for timers. Work may be handed
// to it from any thread; it runs on the thread that runs the loop, one item at a time. Ready work
// runs in the order it became ready: posted work by its posting, timers by their deadline, equal
// deadlines in creation order. An exception thrown by a callback leaves the loop intact and
// propagates out of the run call that ran it.
class EventLoop {
public:
    // Which thread counts as the loop's own before anyone runs it. Running the loop makes the
    // running thread its own.
    enum class Affinity { creatingThread, runningThread, mainThread };

    explicit EventLoop(Affinity affinity = Affinity::creatingThread);
    ~EventLoop();  // stops the loop; it must not be running on another thread
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Queues `fn`; false (and `fn` dropped) when the loop has stopped.
    bool post(std::function<void()> fn);
    // Runs `fn` once after `seconds` (negative or NaN: as soon as possible).
    TimerHandle postAfter(double seconds, std::function<void()> fn);
    // Runs `fn` every `intervalSeconds` (at least 1 ms), first after one interval, until
    // cancelled. A late loop skips missed firings rather than bursting.
    TimerHandle repeat(double intervalSeconds, std::function<void()> fn);
    // Calls `onReadable` on the loop whenever `fd` is readable or hung up; level-triggered, so the
    // callback must read. Throws EventLoopError when the descriptor cannot be watched.
    FdSource addReadSource(int fd, std::function<void()> onReadable);

    // Runs `fn` on the loop and returns its result; an exception it throws is rethrown here. Runs
    // inline when called on the loop's own thread. Throws EventLoopError(stopped) once the loop
    // has stopped, including when it stops before running `fn`.
    template <class F> std::invoke_result_t<F&> invoke(F&& fn);

    // Runs until stop().
    void run();
    // Runs for `seconds` of monotonic time (at least one pass over ready work).
    void runFor(double seconds);
    // Runs until `predicate` holds, checked before starting, after every callback and at least
    // every 10 ms; gives up after `timeoutSeconds`. Returns whether the predicate held.
    bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds);
    // Runs everything ready now without waiting, including work that it posts, but timers only if
    // due when drain() began.
    void drain();
    // All run calls, nested ones included, return after the callback in progress; queued work and
    // timers are dropped and later work is refused. Callable from any thread. Final.
    void stop();
    bool isStopped() const;
    // True on the loop's own thread (see Affinity).
    bool isCurrent() const;

private:
    friend class MainLoop;
    void invokeErased(const std::function<void()>& fn);
    // Makes the loop's state fresh in place (the main loop between tests).
    void resetForTesting();

    std::shared_ptr<detail::EventLoopCore> core_;
    Affinity affinity_;
};

template <class F> std::invoke_result_t<F&> EventLoop::invoke(F&& fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        invokeErased([&] { fn(); });
    } else if constexpr (std::is_reference_v<R>) {
        std::remove_reference_t<R>* result = nullptr;
        invokeErased([&] {
            auto&& value = fn();
            result = std::addressof(value);
        });
        return static_cast<R>(*result);
    } else {
        std::optional<R> result;
        invokeErased([&] { result.emplace(fn()); });
        return std::move(*result);
    }
}

}  // namespace qarn
