#pragma once
// Main-thread asynchronous code with many suspension points. A `Task<T>` is lazy: it starts when
// awaited or spawned. Every resumption after a wait is posted to the main loop, never run on the
// thread that completed the wait, so resumptions keep one FIFO order with other posted work.
// Exceptions travel to the awaiter. Rules for callers: no capturing-lambda coroutines (the
// captures die with the lambda); await tasks as rvalues (`co_await makeTask()` or
// `co_await std::move(task)`).
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/CancellationToken.h"

namespace qarn {

template <class T = void> class Task;

namespace detail {

// Resumes `handle` on the main loop after the work already queued there; false (and nothing
// resumed) once the loop has stopped.
bool resumeOnMain(std::coroutine_handle<> handle);
// Runs `job` on a thread of its own.
void runOnOwnThread(std::function<void()> job);

template <class T> using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T> struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P> std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            auto next = self.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T> struct TaskPromise : TaskPromiseBase<T> {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U> void return_value(U&& result) { value.emplace(std::forward<U>(result)); }
    T take() {
        if (this->error) std::rethrow_exception(this->error);
        return std::move(*value);
    }
};

template <> struct TaskPromise<void> : TaskPromiseBase<void> {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T> class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // Starts the task and resumes the awaiter when it has finished.
    auto operator co_await() && noexcept {
        struct Awaiter {
            std::coroutine_handle<promise_type> handle;
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
                handle.promise().continuation = awaiting;
                return handle;
            }
            T await_resume() { return handle.promise().take(); }
        };
        return Awaiter{handle_};
    }

private:
    friend promise_type;
    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

template <class T> Task<T> detail::TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> detail::TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// A task started with spawnOnMain. Copies refer to the same task. Main thread.
class TaskHandle {
public:
    struct State {
        CancellationToken token;
        bool done = false;
        std::exception_ptr error;
    };

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Cancels the task's token; the task sees it at its next check.
    void cancel() const {
        if (state_) state_->token.cancel();
    }
    bool isCancelled() const { return state_ && state_->token.isCancelled(); }
    bool isDone() const { return state_ && state_->done; }
    // What escaped the task, once done.
    std::exception_ptr error() const { return state_ ? state_->error : nullptr; }
    const CancellationToken* token() const { return state_ ? &state_->token : nullptr; }
    bool operator==(const TaskHandle& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<State> state_;
};

// Starts `task` on the main loop (posted, so it begins after the work already queued) and keeps it
// alive until it ends. `token` is the one the task was made with; the handle cancels it.
TaskHandle spawnOnMain(Task<void> task, CancellationToken token);

// The time base of sleepFor: the monotonic clock and the main loop's timers, replaced in tests.
class TaskClock {
public:
    virtual ~TaskClock() = default;
    virtual double now() const = 0;
    // Calls `wake` once, from any thread, after `seconds`; the returned function cancels it.
    virtual std::function<void()> schedule(double seconds, std::function<void()> wake) = 0;

    static TaskClock& current();
    // nullptr restores the real clock.
    static void setForTesting(std::shared_ptr<TaskClock> clock);
};

namespace detail {
struct SleepState;
}

// Waits `seconds` on the task clock. A cancelled token ends the wait early, which counts as slept:
// the wait never throws. Always resumes through the main loop.
class SleepAwaiter {
public:
    SleepAwaiter(double seconds, CancellationToken token) : seconds_(seconds), token_(std::move(token)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() noexcept;

private:
    double seconds_;
    CancellationToken token_;
    std::shared_ptr<detail::SleepState> state_;
};

inline SleepAwaiter sleepFor(double seconds, CancellationToken token = CancellationToken()) {
    return SleepAwaiter(seconds, std::move(token));
}

// Runs `fn` on a thread of its own and resumes on the main loop with its result (or its exception).
// For long straight-line work (an engine turn) that must not hold the main thread.
template <class F> auto onWorker(F fn) {
    using R = std::invoke_result_t<F&>;
    struct Shared {
        std::optional<detail::TaskValue<R>> value;
        std::exception_ptr error;
    };
    struct Awaiter {
        F fn;
        std::shared_ptr<Shared> shared = std::make_shared<Shared>();
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> awaiting) {
            detail::runOnOwnThread([fn = std::move(fn), shared = shared, awaiting]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        shared->value.emplace();
                    } else {
                        shared->value.emplace(fn());
                    }
                } catch (...) {
                    shared->error = std::current_exception();
                }
                detail::resumeOnMain(awaiting);
            });
        }
        R await_resume() {
            if (shared->error) std::rethrow_exception(shared->error);
            if constexpr (!std::is_void_v<R>) return std::move(*shared->value);
        }
    };
    return Awaiter{std::move(fn)};
}

// A value that any thread may set once and the main thread awaits. Copies share the value.
template <class T = void> class AsyncResult {
public:
    using Value = detail::TaskValue<T>;

    AsyncResult() : state_(std::make_shared<State>()) {}

    // The first setting wins; false for later ones.
    template <class U = T>
    requires(!std::is_void_v<U>) bool set(U value) {
        return settle([&](State& s) { s.value.emplace(std::move(value)); });
    }
    template <class U = T>
    requires std::is_void_v<U>
    bool set() {
        return settle([](State& s) { s.value.emplace(); });
    }
    bool fail(std::exception_ptr error) {
        return settle([&](State& s) { s.error = std::move(error); });
    }
    bool isSettled() const {
        std::lock_guard lock(state_->mutex);
        return state_->settled;
    }

    auto operator co_await() const noexcept {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> awaiting) {
                bool settled = false;
                {
                    std::lock_guard lock(state->mutex);
                    settled = state->settled;
                    if (!settled) state->waiter = awaiting;
                }
                if (settled) detail::resumeOnMain(awaiting);
            }
            T await_resume() {
                std::lock_guard lock(state->mutex);
                if (state->error) std::rethrow_exception(state->error);
                if constexpr (!std::is_void_v<T>) return *state->value;
            }
        };
        return Awaiter{state_};
    }

private:
    struct State {
        std::mutex mutex;
        bool settled = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
    };

    template <class Fill> bool settle(Fill fill) {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->settled) return false;
            fill(*state_);
            state_->settled = true;
            waiter = std::exchange(state_->waiter, {});
        }
        if (waiter) detail::resumeOnMain(waiter);
        return true;
    }

    std::shared_ptr<State> state_;
};

}  // namespace qarn
