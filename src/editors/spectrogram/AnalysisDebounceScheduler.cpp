/*
 * Delays analysis jobs and keeps them from overlapping. schedule() either replaces the waiting
 * task or, during a run, only sets a flag; body() waits, runs the job and passes a flagged
 * follow-up back to schedule(). generation_ ties the shared state to the newest task, so a
 * superseded one that finishes late leaves that state alone.
 */
#include "editors/spectrogram/AnalysisDebounceScheduler.h"

namespace qarn {

namespace {

Task<void> defaultIdleSleep(std::uint64_t nanos, CancellationToken token) {
    co_await sleepFor(double(nanos) / 1e9, std::move(token));
}

}  // namespace

AnalysisDebounceScheduler::AnalysisDebounceScheduler(std::uint64_t idle)
    : idleNanos(idle), idleSleep(defaultIdleSleep) {}

std::shared_ptr<AnalysisDebounceScheduler> AnalysisDebounceScheduler::make(std::uint64_t idleNanos) {
    return std::shared_ptr<AnalysisDebounceScheduler>(new AnalysisDebounceScheduler(idleNanos));
}

void AnalysisDebounceScheduler::schedule(MayStart mayStart, Job run) {
    if (mayStart && !mayStart()) return;
    if (inFlight_) {
        // The follow-up reuses the running job.
        pendingWhileInFlight_ = true;
        return;
    }
    const double now = TaskClock::current().now();
    if (!epoch_) epoch_ = now;
    // With an idle time of 0.5 s and a first request at 10.0, a request at 10.3 waits only 0.2 s.
    double delay = double(idleNanos) / 1e9 - (now - *epoch_);
    if (!(delay >= 0)) delay = 0;
    if (task_) task_->cancel();
    const std::int64_t generation = ++generation_;
    CancellationToken token;
    // The coroutine and its handle get the same token, so cancelling task_ reaches both the wait
    // and the job.
    task_ = spawnOnMain(body(weak_from_this(), delay, generation, std::move(run), std::move(mayStart), token), token);
}

void AnalysisDebounceScheduler::cancelInFlight() {
    // Makes a job that ignores its token stale, so it cannot clear flags set for a later one.
    ++generation_;
    if (task_) task_->cancel();
    task_.reset();
    epoch_.reset();
    inFlight_ = false;
    pendingWhileInFlight_ = false;
}

Task<void> AnalysisDebounceScheduler::body(std::weak_ptr<AnalysisDebounceScheduler> weak, double delay,
                                           std::int64_t generation, Job run, MayStart mayStart,
                                           CancellationToken token) {
    const std::shared_ptr<AnalysisDebounceScheduler> self = weak.lock();
    if (!self) co_return;
    try {
        co_await self->idleSleep(std::uint64_t(delay * 1e9), token);
    } catch (...) {
        // A failed wait ends like a finished one; cancellation decides below.
    }
    // Leaves before touching epoch_, which a replacing request still counts from.
    if (token.isCancelled()) co_return;
    if (generation == self->generation_) {
        // Requests after this point belong to a new wait.
        self->epoch_.reset();
        self->inFlight_ = true;
    }
    try {
        co_await run(token);
    } catch (...) {
        // The job reports its own failures.
    }
    if (generation != self->generation_) co_return;
    // Must be cleared before schedule() below, which would otherwise only set the pending flag
    // again.
    self->inFlight_ = false;
    if (self->pendingWhileInFlight_) {
        self->pendingWhileInFlight_ = false;
        self->schedule(std::move(mayStart), std::move(run));
    }
}

}  // namespace qarn
