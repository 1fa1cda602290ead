#pragma once
#include <deque>
#include <functional>

namespace qarn {

// The one first-come-first-served gate every write method passes. Main thread only, and it never
// blocks: a writer hands in a continuation that runs once the gate is its own.
class AgentWriteGate {
public:
    // Runs `onAcquired` at once when the gate is free, else after every earlier writer released it.
    void acquire(std::function<void()> onAcquired);
    // Hands the gate to the longest-waiting writer (on a later turn of the main loop), or frees it.
    void release();

    bool isBusy() const { return isBusy_; }
    std::size_t waiterCount() const { return waiters_.size(); }

private:
    bool isBusy_ = false;
    std::deque<std::function<void()>> waiters_;
};

}  // namespace qarn
