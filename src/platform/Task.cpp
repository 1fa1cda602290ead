/*
 * Starts tasks on the main loop and implements the cancellable sleep. `spawnOnMain` moves the task
 * into a wrapper coroutine, posts its first resumption and reports the outcome through the state
 * shared with TaskHandle. For a sleep, the timer and the token's cancellation compete to wake one
 * SleepState, and the winner posts the awaiting coroutine to the main loop.
 */
#include "platform/Task.h"

#include <atomic>

#include "platform/MainLoop.h"
#include "platform/MonotonicClock.h"
#include "platform/Thread.h"

namespace qarn {

namespace detail {

bool resumeOnMain(std::coroutine_handle<> handle) {
    return MainLoop::post([handle] { handle.resume(); });
}

void runOnOwnThread(std::function<void()> job) { Thread("qarn.task", std::move(job)).detach(); }

struct SleepState {
    std::atomic<bool> woken{false};
    std::coroutine_handle<> awaiting;
    std::function<void()> cancelTimer;
    CancellationToken::Registration registration;

    void wake() {
        // The exchange lets only the first caller post; a second resumption of the same suspension
        // would be undefined behaviour.
        if (!woken.exchange(true)) resumeOnMain(awaiting);
    }
};

namespace {

// Owns a spawned task until it ends; destroys itself at its end.
struct SpawnedRun {
    struct promise_type {
        SpawnedRun get_return_object() noexcept {
            return SpawnedRun{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        // Suspending at the start gives `spawnOnMain` a handle to post. Not suspending at the end
        // frees the frame, so the handle must not be used after that.
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

SpawnedRun runSpawned(Task<void> task, std::shared_ptr<TaskHandle::State> state) {
    try {
        co_await std::move(task);
    } catch (...) {
        state->error = std::current_exception();
    }
    // Reached after an exception too, so a failed task is also done, with `error` set beforehand.
    state->done = true;
}

class RealTaskClock final : public TaskClock {
public:
    double now() const override { return MonotonicClock::seconds(); }
    std::function<void()> schedule(double seconds, std::function<void()> wake) override {
        TimerHandle timer = MainLoop::shared().postAfter(seconds, std::move(wake));
        return [timer] { timer.cancel(); };
    }
};

std::mutex clockMutex;
std::shared_ptr<TaskClock> testClock;

}  // namespace

}  // namespace detail

TaskHandle spawnOnMain(Task<void> task, CancellationToken token) {
    auto state = std::make_shared<TaskHandle::State>();
    state->token = std::move(token);
    auto run = detail::runSpawned(std::move(task), state);
    // With the loop stopped the wrapper never runs and cannot free itself; destroying it also
    // destroys the task it holds. The handle then reads as done, without an error.
    if (!detail::resumeOnMain(run.handle)) {
        run.handle.destroy();
        state->done = true;
    }
    return TaskHandle(state);
}

TaskClock& TaskClock::current() {
    static detail::RealTaskClock real;
    std::lock_guard lock(detail::clockMutex);
    return detail::testClock ? *detail::testClock : static_cast<TaskClock&>(real);
}

void TaskClock::setForTesting(std::shared_ptr<TaskClock> clock) {
    std::lock_guard lock(detail::clockMutex);
    detail::testClock = std::move(clock);
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
    state_ = std::make_shared<detail::SleepState>();
    state_->awaiting = awaiting;
    // Even an already cancelled sleep resumes through the loop, not inline. No timer exists then,
    // which is why `await_resume` tests `cancelTimer`.
    if (token_.isCancelled()) {
        state_->wake();
        return;
    }
    const double seconds = seconds_ > 0 ? seconds_ : 0;  // NaN too
    state_->cancelTimer = TaskClock::current().schedule(seconds, [state = state_] { state->wake(); });
    // The weak pointer keeps the token's callback from prolonging the life of the state.
    state_->registration = token_.onCancel([state = std::weak_ptr<detail::SleepState>(state_)] {
        if (auto alive = state.lock()) alive->wake();
    });
}

void SleepAwaiter::await_resume() noexcept {
    if (!state_) return;
    // Whichever of timer and cancellation did not fire may still be armed, so both are withdrawn
    // before the state is released.
    state_->registration.remove();
    if (state_->cancelTimer) state_->cancelTimer();
    state_.reset();
}

}  // namespace qarn
