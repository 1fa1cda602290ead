/*
 * Runs queued jobs on a fixed set of threads that share one queue. Submitting adds a job and wakes
 * one worker, which takes it out under the lock and runs it without the lock. Delayed jobs wait on
 * a separate timer queue that submits them when they are due. Shutdown stops the timer first and
 * then lets the workers empty the queue before they are joined.
 */
#include "platform/WorkerPool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/Thread.h"

namespace qarn {

struct WorkerPool::Impl {
    std::string name;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::size_t running = 0;  // threads still taking jobs
    std::size_t busy = 0;     // jobs being run
    std::condition_variable idle;
    std::vector<Thread> threads;
    // Guards timerQueue alone; mu guards the jobs, the flag and the counters. With two locks, a
    // due job can still be submitted while the destructor holds this one and waits for the timer
    // to end.
    std::mutex timerMu;
    std::unique_ptr<SerialQueue> timerQueue;  // created on the first delayed job

    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return stopping || !jobs.empty(); });
                // The wait ends with an empty queue only when stopping, so a worker leaves only
                // once nothing is queued: three jobs left at shutdown are all run first.
                if (jobs.empty()) {
                    --running;
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
                // Counted in the same locked step that takes the job out, or waitUntilIdle() could
                // see an empty queue and no busy worker just before the job runs.
                ++busy;
            }
            try {
                job();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[WorkerPool] uncaught exception in a job of \"%s\": %s\n", name.c_str(),
                             e.what());
            } catch (...) {
                std::fprintf(stderr, "[WorkerPool] uncaught exception in a job of \"%s\"\n", name.c_str());
            }
            // Releases what the job captured before it counts as finished, and outside the lock,
            // since destructors of captured objects may run here.
            job = nullptr;
            std::lock_guard lock(mu);
            if (--busy == 0 && jobs.empty()) idle.notify_all();
        }
    }
};

WorkerPool::WorkerPool(std::size_t threadCount, std::string name) : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    // A request for 0 threads gives one, as jobs would otherwise wait forever.
    const std::size_t count = std::max<std::size_t>(threadCount, 1);
    impl_->running = count;
    impl_->threads.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i)
            impl_->threads.emplace_back(impl_->name + "." + std::to_string(i), [impl = impl_.get()] { impl->work(); });
    } catch (...) {
        {
            std::lock_guard lock(impl_->mu);
            // The destructor does not run when a constructor throws, so the threads already
            // started must be told to stop here.
            impl_->stopping = true;
        }
        impl_->cv.notify_all();
        impl_->threads.clear();  // joins the ones that started
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        // Joining the timer thread first: no delayed job can arrive once the workers wind down.
        std::lock_guard lock(impl_->timerMu);
        impl_->timerQueue.reset();
    }
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    for (auto& thread : impl_->threads) {
        if (thread.joinable()) thread.join();
    }
}

std::size_t WorkerPool::threadCount() const { return impl_->threads.size(); }

const std::string& WorkerPool::name() const { return impl_->name; }

bool WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(impl_->mu);
        // Jobs submitted by running jobs during shutdown still run: their thread checks again.
        if (impl_->running == 0) return false;
        impl_->jobs.push_back(std::move(job));
    }
    impl_->cv.notify_one();
    return true;
}

TimerHandle WorkerPool::submitAfter(double seconds, std::function<void()> job) {
    {
        std::lock_guard lock(impl_->mu);
        // Once shutdown has begun, the caller gets an empty handle and the job is dropped.
        if (impl_->stopping) return {};
    }
    std::lock_guard lock(impl_->timerMu);
    if (!impl_->timerQueue) impl_->timerQueue = std::make_unique<SerialQueue>(impl_->name + ".timer");
    // The timer thread only submits, so a long job does not hold up other timers. The captured job
    // is const here, so submit receives a copy.
    return impl_->timerQueue->postAfter(seconds, [this, job = std::move(job)] { submit(job); });
}

void WorkerPool::waitUntilIdle() {
    std::unique_lock lock(impl_->mu);
    // Delayed jobs that are not yet due are not counted.
    impl_->idle.wait(lock, [&] { return impl_->busy == 0 && impl_->jobs.empty(); });
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool* const pool = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        // hardware_concurrency may return 0 when the number is unknown, which gives 2 threads; 6
        // cores give 6 and 32 give 8.
        return new WorkerPool(std::clamp<std::size_t>(cores, 2, 8), "qarn.worker");
    }();
    return *pool;
}

}  // namespace qarn
