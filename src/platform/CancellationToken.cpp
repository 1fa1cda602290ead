/*
 * Keeps one shared state per token: a flag, its sleepers and the callbacks to run on cancellation.
 * The first cancel() sets the flag, wakes the sleepers and runs the callbacks with the mutex
 * released, so they may use the token themselves. Removing a registration either takes its
 * callback out of the map or waits for it to finish. A child token is an ordinary callback in its
 * parent.
 */
#include "platform/CancellationToken.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace qarn {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable cv;                                // sleepers, and removers waiting for a running callback
    std::map<std::uint64_t, std::function<void()>> callbacks;  // by registration order
    std::uint64_t nextId = 1;
    // The callback that cancel() is running now, or 0 between callbacks; guarded by `mu`. Ids
    // start at 1, so 0 can also mark an empty Registration.
    std::uint64_t runningId = 0;
    std::thread::id runningThread;
    Registration parentLink;  // this token's callback in its parent

    void cancel();
    void remove(std::uint64_t id);
};

void CancellationToken::State::cancel() {
    std::unique_lock lock(mu);
    if (cancelled) return;
    cancelled = true;
    cv.notify_all();
    std::exception_ptr firstError;
    // One at a time, so a callback removed meanwhile does not run.
    while (!callbacks.empty()) {
        auto first = callbacks.begin();
        const std::uint64_t id = first->first;
        std::function<void()> fn = std::move(first->second);
        callbacks.erase(first);
        runningId = id;
        runningThread = std::this_thread::get_id();
        lock.unlock();
        try {
            fn();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
        // Destroys the captures while the mutex is free, since their destructors may need it, and
        // before the callback counts as finished, so a waiting remover finds them gone.
        fn = nullptr;
        lock.lock();
        runningId = 0;
        cv.notify_all();
    }
    lock.unlock();
    if (firstError) std::rethrow_exception(firstError);
}

void CancellationToken::State::remove(std::uint64_t id) {
    std::function<void()> doomed;  // destroyed after the lock is released
    std::unique_lock lock(mu);
    auto found = callbacks.find(id);
    if (found != callbacks.end()) {
        doomed = std::move(found->second);
        callbacks.erase(found);
        return;
    }
    // A callback may remove its own registration; waiting for itself would never end, so only
    // other threads wait.
    if (runningThread != std::this_thread::get_id()) cv.wait(lock, [&] { return runningId != id; });
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        remove();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void CancellationToken::Registration::remove() {
    if (id_ == 0) return;
    const std::uint64_t id = id_;
    id_ = 0;
    if (auto state = state_.lock()) state->remove(id);
    state_.reset();
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::isCancelled() const { return state_->cancelled.load(); }

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> fn) const {
    {
        // The check and the insertion share one lock with the flag change in cancel(), so a
        // callback is either in the map in time or runs below, never both.
        std::lock_guard lock(state_->mu);
        if (!state_->cancelled) {
            const std::uint64_t id = state_->nextId++;
            state_->callbacks.emplace(id, std::move(fn));
            return Registration(state_, id);
        }
    }
    fn();
    return {};
}

CancellationToken CancellationToken::child() const {
    CancellationToken child;
    // Held weakly so that the parent does not keep an abandoned child alive. When the child's
    // state goes, its `parentLink` takes the callback out of the parent.
    std::weak_ptr<State> weak = child.state_;
    child.state_->parentLink = onCancel([weak] {
        if (auto state = weak.lock()) state->cancel();
    });
    return child;
}

bool CancellationToken::sleep(double seconds) const {
    std::unique_lock lock(state_->mu);
    auto cancelled = [&] { return state_->cancelled.load(); };
    // The negated test makes NaN count as no wait.
    if (!(seconds > 0)) return !cancelled();
    // Beyond about three years, wait for cancellation alone (and avoid clock overflow).
    if (seconds > 1e8) {
        state_->cv.wait(lock, cancelled);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    return !state_->cv.wait_until(lock, deadline, cancelled);
}

}  // namespace qarn
