#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/EventLoop.h"
#include "platform/Thread.h"

namespace qarn {

// An event loop on its own named thread: work runs one item at a time in posting order.
// Destruction is orderly: work posted before it, and work that such work posts, still runs;
// delayed work not yet due is dropped; the thread is joined. An exception escaping a work item is
// written to standard error and the queue goes on.
class SerialQueue {
public:
    explicit SerialQueue(std::string label, std::size_t stackSize = 0);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }

    bool post(std::function<void()> fn) { return loop_->post(std::move(fn)); }
    TimerHandle postAfter(double seconds, std::function<void()> fn) { return loop_->postAfter(seconds, std::move(fn)); }
    // Runs `fn` on the queue and returns its result; inline when called from the queue itself.
    template <class F> std::invoke_result_t<F&> invoke(F&& fn) { return loop_->invoke(std::forward<F>(fn)); }
    // True on the queue's own thread.
    bool isCurrent() const { return loop_->isCurrent(); }
    EventLoop& loop() noexcept { return *loop_; }

private:
    std::string label_;
    std::shared_ptr<EventLoop> loop_;
    Thread thread_;
};

}  // namespace qarn
