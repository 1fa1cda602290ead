/*
 * Limits concurrent holders with a counter and a first-come queue, both guarded by one mutex.
 * acquire() takes a free slot or queues a waiter and sleeps until release() grants it or its
 * token's callback abandons it. The permit it returns shares ownership of the gate, so the gate
 * outlives its permits.
 */
#include "ai/engine/QarnRelayConcurrencyGate.h"

#include <algorithm>
#include <utility>

#include "platform/NetworkError.h"

namespace qarn {

QarnRelayConcurrencyGate::Permit& QarnRelayConcurrencyGate::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The slot held so far must go back first; overwriting the pointer alone would leave it
        // counted for good.
        release();
        gate_ = std::move(other.gate_);
    }
    return *this;
}

void QarnRelayConcurrencyGate::Permit::release() {
    // Clearing the pointer before the call makes a second release find nothing.
    if (auto gate = std::exchange(gate_, nullptr)) gate->release();
}

std::shared_ptr<QarnRelayConcurrencyGate> QarnRelayConcurrencyGate::create(int64_t limit) {
    return std::shared_ptr<QarnRelayConcurrencyGate>(new QarnRelayConcurrencyGate(limit));
}

const std::shared_ptr<QarnRelayConcurrencyGate>& QarnRelayConcurrencyGate::shared() {
    static const std::shared_ptr<QarnRelayConcurrencyGate> gate = create(2);
    return gate;
}

QarnRelayConcurrencyGate::Permit QarnRelayConcurrencyGate::acquire(const CancellationToken& token) {
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(mutex_);
        if (token.isCancelled()) throw CancelledError();
        if (inFlight_ < limit_) {
            ++inFlight_;
            return Permit(shared_from_this());
        }
        // Queued under the same lock as the count check, so no release can slip in between.
        waiters_.push_back(waiter);
    }
    // Registered outside the lock: a token cancelled meanwhile runs the callback at once.
    CancellationToken::Registration registration = token.onCancel([this, waiter] {
        {
            std::lock_guard lock(mutex_);
            // A granted waiter already owns a slot and has left the queue; abandoning it here
            // would lose that slot.
            if (waiter->granted) return;
            waiter->abandoned = true;
            waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
        }
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiter->granted || waiter->abandoned; });
    // A slot that came together with the cancellation is kept: the permit hands it back.
    if (waiter->granted) return Permit(shared_from_this());
    throw CancelledError();
}

void QarnRelayConcurrencyGate::release() {
    {
        std::lock_guard lock(mutex_);
        // With limit 2 and a third caller waiting, a release keeps the count at 2, so a newcomer
        // cannot overtake the queue.
        if (!waiters_.empty()) {
            // The slot passes straight to the longest waiter; the count stays.
            waiters_.front()->granted = true;
            waiters_.pop_front();
        } else {
            inFlight_ = std::max<int64_t>(inFlight_ - 1, 0);
            return;
        }
    }
    // All waiters share one condition variable, so each must wake to check its own flags; waking
    // just one could pick the wrong thread.
    changed_.notify_all();
}

int64_t QarnRelayConcurrencyGate::inFlight() const {
    std::lock_guard lock(mutex_);
    return inFlight_;
}

int64_t QarnRelayConcurrencyGate::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(waiters_.size());
}

}  // namespace qarn
