#pragma once
// The handle of one background prewarm: cancellable from any thread, and awaitable on the main
// loop. The work itself only fills the clip buffer cache, so a handle carries no result.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qarn {

class EventLoop;

class AudioPrewarmTask {
public:
    explicit AudioPrewarmTask(EventLoop& loop) : loop_(&loop) {}
    AudioPrewarmTask(const AudioPrewarmTask&) = delete;
    AudioPrewarmTask& operator=(const AudioPrewarmTask&) = delete;

    // Any thread.
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    bool isFinished() const;

    // Main thread: `done` runs on the loop after the work ended (posted, also when it has ended).
    void whenFinished(std::function<void()> done);
    // The worker, once, when it ends: posts the waiting callbacks to the loop.
    void finish();
    // Waits until the work ended; for an owner going away. Posts nothing from then on.
    void detachAndWait();

private:
    mutable std::mutex lock_;
    std::condition_variable ended_;
    EventLoop* loop_;
    bool finished_ = false;
    std::vector<std::function<void()>> waiters_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace qarn
