#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/EventLoop.h"

namespace qarn {

// A fixed set of named threads for short jobs, run in submission order as threads come free.
// An exception escaping a job is written to standard error. Destruction runs the jobs already
// submitted, drops delayed jobs not yet due, and joins the threads.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threadCount, std::string name = "qarn.worker");
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t threadCount() const;
    const std::string& name() const;

    // False (and the job dropped) once the pool has shut down.
    bool submit(std::function<void()> job);
    // Submits `job` after `seconds`, unless the handle is cancelled first.
    TimerHandle submitAfter(double seconds, std::function<void()> job);

    // Tests: returns once no job is queued or running, so that none outlives the test.
    void waitUntilIdle();

    // The process's pool: one thread per core, between 2 and 8. Never destroyed.
    static WorkerPool& shared();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qarn
