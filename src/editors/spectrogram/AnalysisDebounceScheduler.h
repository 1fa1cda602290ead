#pragma once
// Turns a stream of requests to analyse again into at most one running analysis at a time. The
// idle wait counts from the first request not yet served (later requests do not push the start
// back) and then runs the newest job; requests during a run fold into one follow-up after it.
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Task.h"

namespace qarn {

class AnalysisDebounceScheduler : public std::enable_shared_from_this<AnalysisDebounceScheduler> {
public:
    // The job runs on the main loop; the token is cancelled when the scheduler gives the job up.
    using Job = std::function<Task<void>(CancellationToken token)>;
    using MayStart = std::function<bool()>;
    // Waits the given nanoseconds; ends early when the token is cancelled.
    using IdleSleep = std::function<Task<void>(std::uint64_t nanos, CancellationToken token)>;

    static std::shared_ptr<AnalysisDebounceScheduler> make(std::uint64_t idleNanos);

    std::uint64_t idleNanos = 0;
    // The task clock's cancellable timer by default.
    IdleSleep idleSleep;

    // Asks for `run` to run, debounced. A false `mayStart` drops the request altogether.
    void schedule(MayStart mayStart, Job run);
    void schedule(Job run) {
        schedule([] { return true; }, std::move(run));
    }
    // Forgets the waiting or running job and every pending request.
    void cancelInFlight();
    // The latest task, finished or not, until the next cancellation.
    const std::optional<TaskHandle>& task() const { return task_; }

private:
    explicit AnalysisDebounceScheduler(std::uint64_t idleNanos);
    static Task<void> body(std::weak_ptr<AnalysisDebounceScheduler> weak, double delay, std::int64_t generation,
                           Job run, MayStart mayStart, CancellationToken token);

    std::optional<double> epoch_;
    bool inFlight_ = false;
    bool pendingWhileInFlight_ = false;
    std::int64_t generation_ = 0;
    std::optional<TaskHandle> task_;
};

}  // namespace qarn
