#pragma once
#include <memory>
#include <mutex>
#include <utility>

#include "platform/RetireQueue.h"
#include "platform/SpinLock.h"

namespace qarn {

// One shared object that control threads publish and the render thread reads. The render thread
// takes its own reference with `load` (a reference-count increment under a spin lock: no
// allocation, no blocking) and keeps it for one block. `store` retires the object it replaces, so
// that the last reference never goes on the render thread: the retire queue releases it on its loop
// once every block has let go of it. The slot retires its object when it is destroyed, too.
template <class T> class RenderSlot {
public:
    explicit RenderSlot(RetireQueue& retireQueue = RetireQueue::shared()) : retireQueue_(retireQueue) {}
    RenderSlot(std::shared_ptr<T> initial, RetireQueue& retireQueue = RetireQueue::shared())
        : retireQueue_(retireQueue), value_(std::move(initial)) {}
    RenderSlot(const RenderSlot&) = delete;
    RenderSlot& operator=(const RenderSlot&) = delete;
    ~RenderSlot() { retireQueue_.retire(std::move(value_)); }

    // Any thread, the render thread included.
    std::shared_ptr<T> load() const noexcept {
        std::lock_guard guard(lock_);
        return value_;
    }

    // Control threads only: retiring allocates and locks.
    void store(std::shared_ptr<T> next) {
        {
            std::lock_guard guard(lock_);
            value_.swap(next);
        }
        retireQueue_.retire(std::move(next));
    }

private:
    RetireQueue& retireQueue_;
    mutable SpinLock lock_;
    std::shared_ptr<T> value_;
};

}  // namespace qarn
