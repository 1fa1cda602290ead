#include "platform/RetireQueue.h"

#include <utility>

#include "platform/EventLoop.h"
#include "platform/MainLoop.h"
#include "platform/MonotonicClock.h"

namespace qarn {

namespace {
// While a real-time thread still holds a retired object, look again this much later.
constexpr double retireRecheckSeconds = 0.005;
}  // namespace

RetireQueue& RetireQueue::shared() {
    static RetireQueue queue(MainLoop::shared());
    return queue;
}

RetireQueue::~RetireQueue() {
    // Releasing an object may retire the objects it held into this queue: release in rounds.
    for (;;) {
        std::vector<std::shared_ptr<const void>> round;
        {
            std::lock_guard guard(lock_);
            closing_ = true;
            round.swap(pending_);
        }
        if (round.empty()) return;
    }
}

void RetireQueue::retire(std::shared_ptr<const void> object) {
    if (!object) return;
    {
        std::lock_guard guard(lock_);
        pending_.push_back(std::move(object));
        // A closing queue releases everything itself; a posted sweep would outlive it.
        if (closing_) return;
    }
    loop_.post([this] { sweep(false); });
}

std::size_t RetireQueue::pendingCount() const {
    std::lock_guard guard(lock_);
    return pending_.size();
}

void RetireQueue::sweep(bool recheck) {
    std::vector<std::shared_ptr<const void>> candidates;
    {
        std::lock_guard guard(lock_);
        candidates.swap(pending_);
        if (recheck) recheckAt_.reset();
    }
    std::vector<std::shared_ptr<const void>> stillHeld;
    for (auto& object : candidates) {
        // Nobody else can gain a reference to a retired object, so a count of one is final.
        if (object.use_count() > 1) stillHeld.push_back(std::move(object));
    }
    candidates.clear();  // destructors run here, on the loop
    if (stillHeld.empty()) return;
    {
        std::lock_guard guard(lock_);
        for (auto& object : stillHeld) pending_.push_back(std::move(object));
        // One recheck at a time looks at everything still held: a recheck per retirement would
        // keep the loop waking ever more often while a real-time thread holds anything. A recheck
        // whose time has passed may have been dropped with its loop's work, so it is replaced.
        const double now = MonotonicClock::seconds();
        if (closing_ || (recheckAt_ && *recheckAt_ >= now)) return;
        recheckAt_ = now + retireRecheckSeconds;
    }
    loop_.postAfter(retireRecheckSeconds, [this] { sweep(true); });
}

}  // namespace qarn
