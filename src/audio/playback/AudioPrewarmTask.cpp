/*
 * Links a worker's end to callbacks on the loop and to an owner that blocks until then. One mutex
 * guards the flag, loop pointer and waiters, so a callback is either queued before the end or
 * posted after it.
 */
#include "audio/playback/AudioPrewarmTask.h"

#include "platform/EventLoop.h"

namespace qarn {

bool AudioPrewarmTask::isFinished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

void AudioPrewarmTask::whenFinished(std::function<void()> done) {
    std::lock_guard guard(lock_);
    if (!loop_) return;
    if (finished_) loop_->post(std::move(done));
    else waiters_.push_back(std::move(done));
}

void AudioPrewarmTask::finish() {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard guard(lock_);
        finished_ = true;
        waiting.swap(waiters_);
        // Posted under the lock: an owner detaching meanwhile waits until the loop has them.
        if (loop_)
            for (auto& done : waiting) loop_->post(std::move(done));
    }
    ended_.notify_all();
}

void AudioPrewarmTask::detachAndWait() {
    std::unique_lock guard(lock_);
    loop_ = nullptr;
    waiters_.clear();
    // The predicate also covers work that finished before this wait began.
    ended_.wait(guard, [this] { return finished_; });
}

}  // namespace qarn
