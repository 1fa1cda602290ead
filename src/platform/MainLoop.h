#pragma once
#include <functional>
#include <type_traits>
#include <utility>

#include "platform/EventLoop.h"

namespace qarn {

// The process's main event loop: the thread that owns the document and observable state. Its own
// thread is the process's initial thread, whether or not the loop is running yet.
class MainLoop {
public:
    static EventLoop& shared();
    // True on the process's initial thread.
    static bool isMainThread();

    static bool post(std::function<void()> fn) { return shared().post(std::move(fn)); }
    // Runs `fn` on the main thread and returns its result (inline when already there).
    template <class F> static std::invoke_result_t<F&> invoke(F&& fn) { return shared().invoke(std::forward<F>(fn)); }

    // Drops the loop's work, timers and sources and leaves it fresh, not stopped. Only while no
    // other thread runs the loop; one that posts to it meanwhile posts to the fresh loop.
    static void resetForTesting();
};

}  // namespace qarn
