#pragma once
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/SpinLock.h"

namespace qarn {

// One value beside a spin-then-yield lock: the exchange point between the main thread and the
// render thread. Every access is one short withLock call that only copies or assigns; the
// operation must not block, allocate on the render thread, or call withLock on the same box
// (the lock is not recursive). Shared as std::shared_ptr<LockedBox<T>>.
template <class T> class LockedBox {
public:
    explicit LockedBox(T initial) : value_(std::move(initial)) {}
    LockedBox(const LockedBox&) = delete;
    LockedBox& operator=(const LockedBox&) = delete;

    // Runs `operation` on the value under the lock and returns its result.
    template <class Operation> auto withLock(Operation&& operation) -> std::invoke_result_t<Operation, T&> {
        std::lock_guard guard(lock_);
        return std::forward<Operation>(operation)(value_);
    }

private:
    T value_;
    SpinLock lock_;
};

}  // namespace qarn
