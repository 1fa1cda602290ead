#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/CancellationToken.h"

namespace qarn {

// A stream of values from a producer to a consumer. Copies share one stream. The producer yields
// values and finishes, optionally with an error; the consumer takes values in order with next()
// and may cancel, after which yields are refused. The buffer is unbounded: producers of untrusted
// data must bound what they yield.
template <class T> class Channel {
public:
    Channel() : state_(std::make_shared<State>()) {}

    // Queues a value; false (value dropped) once the consumer cancelled or the stream finished.
    bool yield(T value) const {
        {
            std::lock_guard lock(state_->mu);
            if (state_->finished || state_->cancelled) return false;
            state_->buffer.push_back(std::move(value));
        }
        state_->cv.notify_all();
        return true;
    }

    // Ends the stream; with an error, the consumer gets it after the buffered values. Only the
    // first finish counts.
    void finish(std::exception_ptr error = nullptr) const {
        {
            std::lock_guard lock(state_->mu);
            if (state_->finished) return;
            state_->finished = true;
            state_->error = std::move(error);
        }
        state_->cv.notify_all();
    }

    // Waits for the next value. Nothing at the end of the stream or after cancellation; the finish
    // error is thrown once, after the buffered values.
    std::optional<T> next() const {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return !state_->buffer.empty() || state_->finished || state_->cancelled; });
        if (state_->cancelled) return std::nullopt;
        if (!state_->buffer.empty()) {
            std::optional<T> value(std::move(state_->buffer.front()));
            state_->buffer.pop_front();
            return value;
        }
        if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
        return std::nullopt;
    }

    // The consumer stops listening: buffered values are dropped, waiting next() calls return,
    // later yields are refused, and the cancellation token's callbacks run.
    void cancel() const {
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mu);
            if (state_->cancelled) return;
            state_->cancelled = true;
            dropped.swap(state_->buffer);
        }
        state_->cv.notify_all();
        state_->cancellation.cancel();
    }

    bool isCancelled() const { return state_->cancelled; }
    // Cancelled when the consumer cancels; lets a producer abort blocked work.
    const CancellationToken& cancellation() const { return state_->cancellation; }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> buffer;
        bool finished = false;
        std::atomic<bool> cancelled{false};  // written under `mu`
        std::exception_ptr error;
        CancellationToken cancellation;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qarn
