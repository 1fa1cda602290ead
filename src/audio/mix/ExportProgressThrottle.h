#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace qarn {

// Between an offline render's per-block progress and a consumer that updates the interface: a
// value is passed on only when it rises, and only when it is the first, the final one (1), or
// comes at least one interval after the last value passed on. Callable from any thread; the sink
// runs on the calling thread, never under the lock.
class ExportProgressThrottle {
public:
    using Clock = std::function<std::uint64_t()>;  // nanoseconds
    using Sink = std::function<void(double)>;

    // `rateHz` is the highest rate of passed-on values per second (1 Hz or less gives one per
    // second); the clock is the monotonic uptime clock when none is given.
    ExportProgressThrottle(double rateHz, Clock clock, Sink sink);
    ExportProgressThrottle(const ExportProgressThrottle&) = delete;
    ExportProgressThrottle& operator=(const ExportProgressThrottle&) = delete;

    // Offers one progress value; out-of-range values count as 0 or 1, values that are not numbers
    // are dropped.
    void update(double progress);

    std::uint64_t minIntervalNanos() const { return minIntervalNanos_; }

private:
    std::mutex lock_;
    const std::uint64_t minIntervalNanos_;
    Clock clock_;
    Sink sink_;
    std::optional<double> lastEmitted_;
    std::optional<std::uint64_t> lastEmitNanos_;
};

}  // namespace qarn
