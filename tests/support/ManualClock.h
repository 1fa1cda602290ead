#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace qarn::testing {

// A clock that moves only when the test says so. Readable from any thread. Time is kept in whole
// nanoseconds so that advancing by steps adds up exactly.
class ManualClock {
public:
    explicit ManualClock(double startSeconds = 0);
    ~ManualClock();  // gives Date::now() back to the wall clock if this clock drove it
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    double now() const;
    std::uint64_t nowNanos() const;

    void advance(double seconds);
    void set(double seconds);

    // A reader of this clock, for code that takes its time source as a function. The clock must
    // outlive it.
    std::function<double()> function() const;

    // Makes Date::now() read this clock (as seconds since 2001-01-01) until it is destroyed.
    void driveDateNow();
    // Makes the task clock (sleepFor and other timed waits of tasks) read this clock until it is
    // destroyed: waits due by the time the clock is advanced wake then.
    void driveTaskClock();

private:
    struct TaskTimers;
    std::atomic<std::int64_t> nanos_;
    std::shared_ptr<TaskTimers> taskTimers_;
    void fireDueTaskTimers();
};

}  // namespace qarn::testing
