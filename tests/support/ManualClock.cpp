/*
 * Keeps a test's time in one atomic nanosecond counter and feeds it to the two clocks the platform
 * code reads. The date clock reaches it through a global pointer, the task clock through a shared
 * table of pending timers. Moving the counter stores the new time first and then runs the timers
 * that have come due, on the thread that moved it.
 */
#include "support/ManualClock.h"

#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Date.h"
#include "platform/Task.h"

namespace qarn::testing {

namespace {
// Rounds to the nearest nanosecond, since a decimal such as 0.1 has no exact double and truncation
// could fall one short.
std::int64_t toNanos(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1e9)); }

std::atomic<const ManualClock*> dateClock{nullptr};

double readDateClock() {
    const ManualClock* clock = dateClock.load();
    return clock ? clock->now() : 0;
}
}  // namespace

// Timers of the task clock, due on this clock's time.
struct ManualClock::TaskTimers final : TaskClock {
    const ManualClock* clock = nullptr;
    std::mutex mutex;
    std::multimap<std::int64_t, std::pair<std::uint64_t, std::function<void()>>> pending;
    std::uint64_t nextId = 1;

    double now() const override { return clock->now(); }
    // A zero or negative wait is due at once, so its wake runs inside this call, before the cancel
    // function is returned.
    std::function<void()> schedule(double seconds, std::function<void()> wake) override {
        const std::int64_t due = static_cast<std::int64_t>(clock->nowNanos()) + toNanos(seconds > 0 ? seconds : 0);
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            id = nextId++;
            pending.emplace(due, std::make_pair(id, std::move(wake)));
        }
        // Reads the time again after the insert: another thread may have moved the clock past
        // `due` before the entry was there to be found.
        if (due <= static_cast<std::int64_t>(clock->nowNanos())) fireDue();
        // Cancelling searches by id because several timers may share a due time. After the timer
        // has fired, or once the table is gone, it does nothing.
        return [self = std::weak_ptr<TaskTimers>(weakSelf), id] {
            auto timers = self.lock();
            if (!timers) return;
            std::lock_guard lock(timers->mutex);
            for (auto it = timers->pending.begin(); it != timers->pending.end(); ++it)
                if (it->second.first == id) {
                    timers->pending.erase(it);
                    return;
                }
        };
    }
    void fireDue() {
        // Wakes are collected under the lock but run after it is released, so one may schedule or
        // cancel a timer without deadlocking on the mutex. They run by due time, equal times in
        // the order scheduled.
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex);
            const auto now = static_cast<std::int64_t>(clock->nowNanos());
            while (!pending.empty() && pending.begin()->first <= now) {
                due.push_back(std::move(pending.begin()->second.second));
                pending.erase(pending.begin());
            }
        }
        for (auto& wake : due) wake();
    }
    // Weak, because a shared pointer to itself would keep the table alive forever.
    std::weak_ptr<TaskTimers> weakSelf;
};

ManualClock::ManualClock(double startSeconds) : nanos_(toNanos(startSeconds)) {}

ManualClock::~ManualClock() {
    const ManualClock* self = this;
    // Gives the date back only if this clock still drives it; a clock that took over later stays
    // in place.
    if (dateClock.compare_exchange_strong(self, nullptr)) Date::setNowForTesting(nullptr);
    if (taskTimers_) TaskClock::setForTesting(nullptr);
}

void ManualClock::driveTaskClock() {
    taskTimers_ = std::make_shared<TaskTimers>();
    // Both fields are filled before the table is installed, since `now()` and `schedule()`
    // dereference `clock` unchecked.
    taskTimers_->clock = this;
    taskTimers_->weakSelf = taskTimers_;
    TaskClock::setForTesting(taskTimers_);
}

void ManualClock::fireDueTaskTimers() {
    if (taskTimers_) taskTimers_->fireDue();
}

void ManualClock::driveDateNow() {
    dateClock.store(this);
    Date::setNowForTesting(&readDateClock);
}

double ManualClock::now() const { return static_cast<double>(nanos_.load()) / 1e9; }

std::uint64_t ManualClock::nowNanos() const { return static_cast<std::uint64_t>(nanos_.load()); }

void ManualClock::advance(double seconds) {
    nanos_.fetch_add(toNanos(seconds));
    fireDueTaskTimers();
}

void ManualClock::set(double seconds) {
    // Timers keep absolute due times: at 2 s, a wait of 3 s fires on `set(5)` but not on `set(4)`.
    nanos_.store(toNanos(seconds));
    fireDueTaskTimers();
}

std::function<double()> ManualClock::function() const {
    return [this] { return now(); };
}

}  // namespace qarn::testing
