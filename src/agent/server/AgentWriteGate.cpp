#include "agent/server/AgentWriteGate.h"

#include "platform/MainLoop.h"

namespace qarn {

void AgentWriteGate::acquire(std::function<void()> onAcquired) {
    if (!isBusy_) {
        isBusy_ = true;
        onAcquired();
        return;
    }
    waiters_.push_back(std::move(onAcquired));
}

void AgentWriteGate::release() {
    if (waiters_.empty()) {
        isBusy_ = false;
        return;
    }
    // The gate passes directly (still busy); the next writer starts on a fresh turn of the loop so
    // a chain of writers never nests inside one another's completion.
    std::function<void()> next = std::move(waiters_.front());
    waiters_.pop_front();
    if (!MainLoop::post(std::move(next))) isBusy_ = false;
}

}  // namespace qarn
