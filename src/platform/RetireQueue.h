#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qarn {

class EventLoop;

// Releases objects that a real-time thread may still hold a reference to. A retired object is
// dropped on the loop once the queue holds its last reference, so its destructor never runs on
// the real-time thread that used it. Retiring locks and allocates: call it off the real-time path.
class RetireQueue {
public:
    explicit RetireQueue(EventLoop& loop) : loop_(loop) {}
    ~RetireQueue();
    RetireQueue(const RetireQueue&) = delete;
    RetireQueue& operator=(const RetireQueue&) = delete;

    // The queue that releases on the main loop.
    static RetireQueue& shared();

    void retire(std::shared_ptr<const void> object);
    // Objects retired and not yet released.
    std::size_t pendingCount() const;

private:
    // `recheck`: the delayed look at objects that were still held.
    void sweep(bool recheck);

    EventLoop& loop_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<const void>> pending_;
    bool closing_ = false;
    std::optional<double> recheckAt_;  // monotonic seconds of the recheck posted last
};

}  // namespace qarn
