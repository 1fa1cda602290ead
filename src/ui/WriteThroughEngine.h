#pragma once
// Keeps a persisted copy of a live value in step with it: a change restarts a quiet interval,
// after which the newest snapshot is written in the background unless it equals what was last
// persisted. At most one write runs at a time; changes that arrive meanwhile are written after it.
// Everything but the write hook runs on the main thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/MainLoop.h"
#include "platform/Task.h"
#include "platform/WorkerPool.h"
#include "ui/WriteThroughWaitError.h"

namespace qarn {

template <class Value> class WriteThroughEngine : public std::enable_shared_from_this<WriteThroughEngine<Value>> {
public:
    struct Hooks {
        // The value to persist now; nothing when there is nothing to write yet. Main thread.
        std::function<std::optional<Value>()> snapshot;
        // True when the value equals the one last persisted. Main thread.
        std::function<bool(const Value&)> isDuplicate;
        // Persists the value; throws on failure. Off the main thread.
        std::function<void(const Value&)> write;
        // After a successful write, with the value written. Main thread.
        std::function<void(const Value&)> commit;
        // After a failed write, with the failure's text. Main thread.
        std::function<void(const std::string&)> onFailure;
    };

    static std::shared_ptr<WriteThroughEngine> make(Hooks hooks, std::uint64_t debounceNanos) {
        return std::shared_ptr<WriteThroughEngine>(new WriteThroughEngine(std::move(hooks), debounceNanos));
    }

    std::uint64_t debounceNanos() const { return debounceNanos_; }
    void setDebounceNanos(std::uint64_t nanos) { debounceNanos_ = nanos; }
    bool pendingWrite() const { return pendingWrite_; }
    // Readable from any thread.
    std::int64_t writeGeneration() const { return shared_->generation.load(); }
    const std::optional<TaskHandle>& debounceTask() const { return debounceTask_; }
    const std::optional<TaskHandle>& saveTask() const { return saveTask_; }

    // Marks the value changed and starts the quiet interval again.
    void schedule() {
        pendingWrite_ = true;
        cancelDebounce();
        if (debounceNanos_ == 0) {
            (void)writeThroughIfNeeded();
            return;
        }
        const double deadline = TaskClock::current().now() + double(debounceNanos_) / 1e9;
        CancellationToken token;
        debounceTask_ = spawnOnMain(quietInterval(this->weak_from_this(), deadline, token), token);
    }

    // Starts a background write of the current snapshot when one is due and none is in flight.
    bool writeThroughIfNeeded() {
        if (saveTask_) return false;
        std::optional<Value> value = hooks_.snapshot();
        if (!value) return false;
        if (hooks_.isDuplicate(*value)) {
            pendingWrite_ = false;
            return false;
        }
        pendingWrite_ = false;
        const std::int64_t generation = shared_->generation.load();
        TaskHandle handle(std::make_shared<TaskHandle::State>());
        saveTask_ = handle;
        WorkerPool::shared().submit([weak = this->weak_from_this(), write = hooks_.write, shared = shared_, generation,
                                     value = std::move(*value), handle]() mutable {
            Outcome outcome = Outcome::dropped;
            std::string failure;
            {
                // The same lock as flushNow's body: a flush never interleaves with a write, and a
                // write that comes after a flush sees its generation.
                std::lock_guard lock(shared->io);
                if (shared->generation.load() == generation) {
                    try {
                        write(value);
                        outcome = Outcome::written;
                    } catch (const std::exception& error) {
                        outcome = Outcome::failed;
                        failure = error.what();
                    } catch (...) {
                        outcome = Outcome::failed;
                        failure = "unknown error";
                    }
                }
            }
            MainLoop::post([weak = std::move(weak), value = std::move(value), outcome, failure = std::move(failure),
                            generation, handle]() mutable {
                if (auto self = weak.lock()) self->finishWrite(handle, outcome, value, failure, generation);
            });
        });
        return true;
    }

    // Forces a pending change out at once, for an owner whose edits keep restarting the interval.
    void stalenessTick() {
        if (!pendingWrite_) return;
        cancelDebounce();
        (void)writeThroughIfNeeded();
    }

    // Writes synchronously through `body`, which may throw; its failure reaches the caller and
    // leaves the change pending. Waits for a background write in progress, and makes one that has
    // not started, or that ends after this flush, count for nothing.
    void flushNow(const std::function<void()>& body) {
        cancelDebounce();
        shared_->generation.fetch_add(1);
        {
            std::lock_guard lock(shared_->io);
            body();
        }
        pendingWrite_ = false;
    }

    // Runs the main loop until neither a quiet interval nor a write is under way; throws
    // WriteThroughWaitError after `timeoutSeconds`. Starts no write itself.
    void awaitIdle(double timeoutSeconds) {
        const auto idle = [this] { return !saveTask_ && !debounceTask_; };
        if (idle()) return;
        const double timeout = timeoutSeconds > 0 ? std::min(timeoutSeconds, maxWaitSeconds) : 0;
        if (!MainLoop::shared().runUntil(idle, timeout)) throw WriteThroughWaitError();
    }

private:
    enum class Outcome { dropped, written, failed };

    struct Shared {
        std::mutex io;
        std::atomic<std::int64_t> generation{0};
    };

    // A day: beyond it a wait is as good as unbounded.
    static constexpr double maxWaitSeconds = 86400;

    WriteThroughEngine(Hooks hooks, std::uint64_t debounceNanos)
        : hooks_(std::move(hooks)), debounceNanos_(debounceNanos), shared_(std::make_shared<Shared>()) {}

    void cancelDebounce() {
        if (debounceTask_) debounceTask_->cancel();
        debounceTask_.reset();
    }

    static Task<void> quietInterval(std::weak_ptr<WriteThroughEngine> weak, double deadline, CancellationToken token) {
        const double wait = deadline - TaskClock::current().now();
        co_await sleepFor(wait > 0 ? wait : 0, token);
        if (token.isCancelled()) co_return;
        const std::shared_ptr<WriteThroughEngine> self = weak.lock();
        if (!self) co_return;
        (void)self->writeThroughIfNeeded();
        // A cancelled token means a newer interval (or a flush) has replaced this one.
        if (!token.isCancelled()) self->debounceTask_.reset();
    }

    void finishWrite(const TaskHandle& handle, Outcome outcome, const Value& value, const std::string& failure,
                     std::int64_t generation) {
        const bool ours = saveTask_ && *saveTask_ == handle;
        if (outcome == Outcome::failed) hooks_.onFailure(failure);
        if (outcome == Outcome::written && generation == shared_->generation.load()) {
            hooks_.commit(value);
            if (ours) saveTask_.reset();
            if (pendingWrite_) schedule();
            return;
        }
        if (ours) saveTask_.reset();
        // A write that a flush overtook recorded nothing: what it wrote may already be replaced, so
        // the value is compared and written again.
        if (outcome == Outcome::written) schedule();
    }

    Hooks hooks_;
    std::uint64_t debounceNanos_;
    bool pendingWrite_ = false;
    std::optional<TaskHandle> debounceTask_;
    std::optional<TaskHandle> saveTask_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qarn
