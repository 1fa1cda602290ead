#pragma once
#include <mutex>

namespace qarn {

// The abort flag of an engine session: the chat side sets it from any thread, the turn loop
// checks and clears it.
class AITurnSteering {
public:
    void requestAbort() {
        std::lock_guard lock(mutex_);
        abortRequested_ = true;
    }
    bool isAbortRequested() const {
        std::lock_guard lock(mutex_);
        return abortRequested_;
    }
    // Reads and clears the flag in one hold of the lock.
    bool consumeAbortRequest() {
        std::lock_guard lock(mutex_);
        bool was = abortRequested_;
        abortRequested_ = false;
        return was;
    }
    void clearAbortRequest() {
        std::lock_guard lock(mutex_);
        abortRequested_ = false;
    }

private:
    mutable std::mutex mutex_;
    bool abortRequested_ = false;
};

}  // namespace qarn
