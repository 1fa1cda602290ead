#include "platform/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/MonotonicClock.h"

namespace qarn {

namespace {

constexpr std::int64_t kNever = INT64_MAX;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kMinRepeatInterval = kNanosPerMilli;
constexpr std::int64_t kPredicatePoll = 10 * kNanosPerMilli;
constexpr std::uint64_t kWakeId = 0;
constexpr std::uint64_t kTimerId = 1;

std::int64_t now() { return static_cast<std::int64_t>(MonotonicClock::nowNanos()); }

// Seconds to nanoseconds: NaN and negatives are 0, anything beyond ~31 years is capped.
std::int64_t toNanos(double seconds) {
    if (!(seconds > 0)) return 0;
    if (seconds > 1e9) return 1'000'000'000'000'000'000;
    return static_cast<std::int64_t>(std::llround(seconds * 1e9));
}

pid_t currentThreadId() {
    thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    return tid;
}

std::string systemMessage(const char* call) { return std::string(call) + ": " + systemErrorText(errno); }

}  // namespace

std::string EventLoopError::describe() const {
    if (kind_ == Kind::stopped) return "stopped";
    return std::string("system(\"") + what() + "\")";
}

namespace detail {

struct EventLoopCore : std::enable_shared_from_this<EventLoopCore> {
    explicit EventLoopCore(pid_t initialOwner);
    ~EventLoopCore();

    bool post(std::function<void()>& fn);
    TimerHandle addTimer(std::int64_t delay, std::int64_t interval, std::function<void()>& fn);
    bool cancelTimer(std::uint64_t id);
    bool timerPending(std::uint64_t id);
    FdSource addSource(int fd, std::function<void()>& fn);
    void removeSource(std::uint64_t id);
    void stop();
    // Drops all work, timers and sources and makes the loop usable again, owned by `freshOwner`.
    void reset(pid_t freshOwner);
    void wake();
    // One pass: waits (until `waitUntil` at most) only when nothing is ready, runs the callbacks of
    // readable descriptors, then the work that was ready when the pass began: posted work queued
    // before it and timers due by then (and by `timerCutoff`). Returns the number of callbacks run.
    std::size_t turn(std::int64_t waitUntil, std::int64_t timerCutoff, const std::function<bool()>* predicate,
                     bool& predicateHeld);

    struct Posted {
        std::int64_t readyAt;
        std::uint64_t seq;
        std::function<void()> fn;
    };
    struct Timer {
        std::int64_t interval;  // 0 for a one-shot timer
        std::shared_ptr<std::function<void()>> fn;
    };
    using TimerKey = std::pair<std::int64_t, std::uint64_t>;  // deadline, creation order
    struct Source {
        int fd;
        std::function<void()> fn;
        std::atomic<bool> removed{false};
    };

    void armLocked(std::int64_t deadline);

    // Everything taken out of the loop at once; destroyed after the lock is released, as its
    // destructors may call back in.
    struct Dropped {
        std::deque<Posted> posts;
        std::map<TimerKey, Timer> timers;
        std::unordered_map<std::uint64_t, std::shared_ptr<Source>> sources;
    };
    void dropAllLocked(Dropped& dropped);

    int epfd = -1;
    int wakefd = -1;
    int timerfd = -1;
    std::atomic<bool> stopped{false};
    std::atomic<pid_t> owner{0};

    std::mutex mu;
    std::deque<Posted> posted;
    std::map<TimerKey, Timer> timers;
    std::unordered_map<std::uint64_t, std::int64_t> timerDeadlines;
    std::unordered_map<std::uint64_t, std::shared_ptr<Source>> sources;
    std::unordered_map<int, std::uint64_t> sourceByFd;  // the newest watch of each descriptor
    std::uint64_t nextSeq = 2;                          // 0 and 1 tag the loop's own descriptors
    std::int64_t armedDeadline = kNever;
    bool blocking = false;  // the loop is (about to be) waiting in epoll_wait with a timeout
};

EventLoopCore::EventLoopCore(pid_t initialOwner) : owner(initialOwner) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    std::string failure;
    if (epfd < 0) failure = systemMessage("epoll_create1");
    else if (wakefd < 0) failure = systemMessage("eventfd");
    else if (timerfd < 0) failure = systemMessage("timerfd_create");
    else {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) failure = systemMessage("epoll_ctl");
        ev.data.u64 = kTimerId;
        if (failure.empty() && epoll_ctl(epfd, EPOLL_CTL_ADD, timerfd, &ev) != 0) failure = systemMessage("epoll_ctl");
    }
    if (!failure.empty()) {
        for (int fd : {epfd, wakefd, timerfd})
            if (fd >= 0) close(fd);
        throw EventLoopError(EventLoopError::Kind::system, failure);
    }
}

EventLoopCore::~EventLoopCore() {
    close(timerfd);
    close(wakefd);
    close(epfd);
}

void EventLoopCore::wake() { eventfd_write(wakefd, 1); }

void EventLoopCore::armLocked(std::int64_t deadline) {
    itimerspec timerValue{};
    if (deadline != kNever) {
        // A zero value would disarm; the monotonic clock is far from zero in practice.
        const std::int64_t at = deadline > 0 ? deadline : 1;
        timerValue.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
        timerValue.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    }
    timerfd_settime(timerfd, TFD_TIMER_ABSTIME, &timerValue, nullptr);
    armedDeadline = deadline;
}

bool EventLoopCore::post(std::function<void()>& fn) {
    bool mustWake = false;
    {
        std::lock_guard lock(mu);
        if (stopped) return false;
        posted.push_back(Posted{now(), nextSeq++, std::move(fn)});
        // The loop decides to block under this lock, so it either sees this work or is woken.
        mustWake = blocking;
        blocking = false;
    }
    if (mustWake) wake();
    return true;
}

TimerHandle EventLoopCore::addTimer(std::int64_t delay, std::int64_t interval, std::function<void()>& fn) {
    std::lock_guard lock(mu);
    if (stopped) return {};
    const std::int64_t deadline = now() + delay;
    const std::uint64_t id = nextSeq++;
    timers.emplace(TimerKey{deadline, id}, Timer{interval, std::make_shared<std::function<void()>>(std::move(fn))});
    timerDeadlines.emplace(id, deadline);
    // Rearming wakes a loop that is waiting for a later deadline.
    if (deadline < armedDeadline) armLocked(deadline);
    return TimerHandle(weak_from_this(), id);
}

bool EventLoopCore::cancelTimer(std::uint64_t id) {
    std::shared_ptr<std::function<void()>> doomed;  // destroyed after the lock is released
    std::lock_guard lock(mu);
    auto found = timerDeadlines.find(id);
    if (found == timerDeadlines.end()) return false;
    auto timer = timers.find(TimerKey{found->second, id});
    doomed = std::move(timer->second.fn);
    timers.erase(timer);
    timerDeadlines.erase(found);
    return true;
}

bool EventLoopCore::timerPending(std::uint64_t id) {
    std::lock_guard lock(mu);
    return timerDeadlines.count(id) != 0;
}

FdSource EventLoopCore::addSource(int fd, std::function<void()>& fn) {
    auto source = std::make_shared<Source>();
    source->fd = fd;
    source->fn = std::move(fn);
    std::lock_guard lock(mu);
    if (stopped) throw EventLoopError(EventLoopError::Kind::stopped, "the event loop has stopped");
    const std::uint64_t id = nextSeq++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0)
        throw EventLoopError(EventLoopError::Kind::system, systemMessage("epoll_ctl"));
    sources.emplace(id, std::move(source));
    sourceByFd[fd] = id;
    return FdSource(weak_from_this(), id);
}

void EventLoopCore::removeSource(std::uint64_t id) {
    std::shared_ptr<Source> doomed;
    std::lock_guard lock(mu);
    auto found = sources.find(id);
    if (found == sources.end()) return;
    doomed = std::move(found->second);
    doomed->removed = true;
    sources.erase(found);
    // If the descriptor was closed and its number reused by a newer watch, leave that one alone.
    auto byFd = sourceByFd.find(doomed->fd);
    if (byFd != sourceByFd.end() && byFd->second == id) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, doomed->fd, nullptr);
        sourceByFd.erase(byFd);
    }
}

void EventLoopCore::dropAllLocked(Dropped& dropped) {
    dropped.posts.swap(posted);
    dropped.timers.swap(timers);
    dropped.sources.swap(sources);
    timerDeadlines.clear();
    for (auto& [id, source] : dropped.sources) {
        source->removed = true;
        // A descriptor closed and reused by a newer watch is left alone, as in removeSource.
        auto byFd = sourceByFd.find(source->fd);
        if (byFd != sourceByFd.end() && byFd->second == id) epoll_ctl(epfd, EPOLL_CTL_DEL, source->fd, nullptr);
    }
    sourceByFd.clear();
}

void EventLoopCore::stop() {
    Dropped dropped;
    {
        std::lock_guard lock(mu);
        if (stopped) return;
        stopped = true;
        dropAllLocked(dropped);
    }
    wake();
}

void EventLoopCore::reset(pid_t freshOwner) {
    Dropped dropped;
    std::lock_guard lock(mu);
    dropAllLocked(dropped);
    armLocked(kNever);
    blocking = false;
    owner = freshOwner;
    stopped = false;
}

std::size_t EventLoopCore::turn(std::int64_t waitUntil, std::int64_t timerCutoff,
                                const std::function<bool()>* predicate, bool& predicateHeld) {
    int timeoutMs = 0;
    bool poll = true;
    {
        std::lock_guard lock(mu);
        if (stopped) return 0;
        const std::int64_t t = now();
        const std::int64_t earliest = timers.empty() ? kNever : timers.begin()->first.first;
        if (earliest != armedDeadline) armLocked(earliest);
        const bool ready = !posted.empty() || earliest <= t;
        if (ready || waitUntil <= t) {
            timeoutMs = 0;
        } else if (waitUntil == kNever) {
            timeoutMs = -1;
        } else {
            const std::int64_t ms = (waitUntil - t + kNanosPerMilli - 1) / kNanosPerMilli;
            timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        // With nothing to wait for and no descriptors to look at, polling would only clear the
        // wake-up counter, which the next real wait does anyway.
        poll = timeoutMs != 0 || !sources.empty();
        blocking = timeoutMs != 0;
    }

    epoll_event events[64];
    int count = poll ? epoll_wait(epfd, events, 64, timeoutMs) : 0;
    if (count < 0) count = 0;  // EINTR: just take another pass

    std::vector<std::shared_ptr<Source>> readable;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kWakeId) {
            eventfd_t value;
            eventfd_read(wakefd, &value);
        } else if (id == kTimerId) {
            std::uint64_t expirations;
            [[maybe_unused]] ssize_t n = read(timerfd, &expirations, sizeof expirations);
            std::lock_guard lock(mu);
            armedDeadline = kNever;  // fired: rearm on the next pass
        } else {
            std::lock_guard lock(mu);
            auto found = sources.find(id);
            if (found != sources.end()) readable.push_back(found->second);
        }
    }

    std::size_t ran = 0;
    for (auto& source : readable) {
        if (stopped) return ran;
        if (source->removed) continue;
        ++ran;
        source->fn();
        if (predicate && (*predicate)()) {
            predicateHeld = true;
            return ran;
        }
    }

    std::uint64_t seqLimit;
    std::int64_t cutoff;
    {
        std::lock_guard lock(mu);
        seqLimit = nextSeq;
        cutoff = std::min(now(), timerCutoff);
    }
    for (;;) {
        std::function<void()> task;
        std::shared_ptr<std::function<void()>> timerFn;
        {
            std::lock_guard lock(mu);
            if (stopped) break;
            const bool havePost = !posted.empty() && posted.front().seq < seqLimit;
            const bool haveTimer = !timers.empty() && timers.begin()->first.first <= cutoff &&
                                   timers.begin()->first.second < seqLimit;
            if (!havePost && !haveTimer) break;
            const bool takeTimer = haveTimer && (!havePost || timers.begin()->first <
                                                                  TimerKey{posted.front().readyAt, posted.front().seq});
            if (takeTimer) {
                auto first = timers.begin();
                const TimerKey key = first->first;
                Timer timer = std::move(first->second);
                timers.erase(first);
                if (timer.interval > 0) {
                    // Next deadline strictly after the cutoff, keeping the timer's phase.
                    std::int64_t next = key.first + timer.interval;
                    if (next <= cutoff) next += ((cutoff - next) / timer.interval + 1) * timer.interval;
                    timers.emplace(TimerKey{next, key.second}, Timer{timer.interval, timer.fn});
                    timerDeadlines[key.second] = next;
                } else {
                    timerDeadlines.erase(key.second);
                }
                timerFn = std::move(timer.fn);
            } else {
                task = std::move(posted.front().fn);
                posted.pop_front();
            }
        }
        ++ran;
        if (timerFn) (*timerFn)();
        else task();
        if (predicate && (*predicate)()) {
            predicateHeld = true;
            break;
        }
    }
    return ran;
}

}  // namespace detail

// --- handles

bool TimerHandle::cancel() const {
    auto core = core_.lock();
    return core && core->cancelTimer(id_);
}

bool TimerHandle::isPending() const {
    auto core = core_.lock();
    return core && core->timerPending(id_);
}

void FdSource::remove() const {
    if (auto core = core_.lock()) core->removeSource(id_);
}

// --- EventLoop

namespace {

pid_t initialOwner(EventLoop::Affinity affinity) {
    switch (affinity) {
        case EventLoop::Affinity::creatingThread: return currentThreadId();
        case EventLoop::Affinity::mainThread: return getpid();
        case EventLoop::Affinity::runningThread: break;
    }
    return 0;
}

struct InvokeWaiter {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool ran = false;
    std::exception_ptr error;

    void finish(bool didRun) {
        std::lock_guard lock(mu);
        if (finished) return;
        finished = true;
        ran = didRun;
        cv.notify_all();
    }
};

// Lives as long as the posted task: when the task is dropped unrun, the waiter learns so.
struct InvokeGuard {
    std::shared_ptr<InvokeWaiter> waiter;
    ~InvokeGuard() {
        if (waiter) waiter->finish(false);
    }
};

}  // namespace

EventLoop::EventLoop(Affinity affinity)
    : core_(std::make_shared<detail::EventLoopCore>(initialOwner(affinity))), affinity_(affinity) {}

EventLoop::~EventLoop() { core_->stop(); }

bool EventLoop::post(std::function<void()> fn) { return core_->post(fn); }

TimerHandle EventLoop::postAfter(double seconds, std::function<void()> fn) {
    return core_->addTimer(toNanos(seconds), 0, fn);
}

TimerHandle EventLoop::repeat(double intervalSeconds, std::function<void()> fn) {
    const std::int64_t interval = std::max(toNanos(intervalSeconds), kMinRepeatInterval);
    return core_->addTimer(interval, interval, fn);
}

FdSource EventLoop::addReadSource(int fd, std::function<void()> onReadable) { return core_->addSource(fd, onReadable); }

void EventLoop::invokeErased(const std::function<void()>& fn) {
    if (core_->stopped) throw EventLoopError(EventLoopError::Kind::stopped, "the event loop has stopped");
    if (isCurrent()) {
        fn();
        return;
    }
    auto waiter = std::make_shared<InvokeWaiter>();
    auto guard = std::make_shared<InvokeGuard>();
    guard->waiter = waiter;
    // `fn` stays alive: this call returns only once the task has run or been dropped.
    std::function<void()> task = [guard, &fn] {
        try {
            fn();
        } catch (...) {
            guard->waiter->error = std::current_exception();
        }
        guard->waiter->finish(true);
    };
    guard.reset();
    const bool accepted = core_->post(task);
    task = nullptr;
    bool ran = false;
    std::exception_ptr error;  // taken over, so the exception is freed on this thread
    if (accepted) {
        std::unique_lock lock(waiter->mu);
        waiter->cv.wait(lock, [&] { return waiter->finished; });
        ran = waiter->ran;
        error = std::move(waiter->error);
    }
    if (!ran) throw EventLoopError(EventLoopError::Kind::stopped, "the event loop has stopped");
    if (error) std::rethrow_exception(error);
}

void EventLoop::run() {
    auto core = core_;
    core->owner = currentThreadId();
    bool held = false;
    while (!core->stopped) core->turn(kNever, kNever, nullptr, held);
}

void EventLoop::runFor(double seconds) {
    auto core = core_;
    core->owner = currentThreadId();
    const std::int64_t deadline = now() + toNanos(seconds);
    bool held = false;
    do {
        core->turn(deadline, kNever, nullptr, held);
    } while (!core->stopped && now() < deadline);
}

bool EventLoop::runUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
    auto core = core_;
    core->owner = currentThreadId();
    if (predicate()) return true;
    const std::int64_t deadline = now() + toNanos(timeoutSeconds);
    for (;;) {
        bool held = false;
        core->turn(std::min(deadline, now() + kPredicatePoll), kNever, &predicate, held);
        if (held || predicate()) return true;
        if (core->stopped || now() >= deadline) return false;
    }
}

void EventLoop::drain() {
    auto core = core_;
    core->owner = currentThreadId();
    const std::int64_t start = now();
    bool held = false;
    while (!core->stopped && core->turn(0, start, nullptr, held) > 0) {}
}

void EventLoop::stop() { core_->stop(); }

bool EventLoop::isStopped() const { return core_->stopped; }

bool EventLoop::isCurrent() const { return core_->owner == currentThreadId(); }

// The same core is made fresh rather than replaced: a thread that still posts to the loop (a test's
// worker that outlives it) must never reach a destroyed one.
void EventLoop::resetForTesting() { core_->reset(initialOwner(affinity_)); }

}  // namespace qarn
