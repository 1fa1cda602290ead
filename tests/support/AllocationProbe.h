#pragma once
#include <cstddef>

namespace qarn::testing {

// What a probe saw on the render threads (threads marked with RenderThread::enter) while it lived.
struct RenderThreadCounts {
    std::size_t allocations = 0;    // operator new and the C allocation functions
    std::size_t frees = 0;          // operator delete and free (also of a null pointer)
    std::size_t blockingCalls = 0;  // pthread mutex, condition-variable, rwlock and semaphore waits

    bool operator==(const RenderThreadCounts&) const = default;
};

// Watches allocations and blocking calls while the probe lives: a test shows with it that a
// real-time path allocates, frees and blocks on nothing, or that no size read from untrusted data
// reaches an allocation unchecked. Linking it replaces the program's operator new and delete, the C
// allocation functions and the pthread wait functions (which std::mutex and
// std::condition_variable go through).
//
// Views: `count` and `largest` cover allocations on the thread that made the probe;
// `largestOnAnyThread` covers every thread;
// `renderThreadCounts` covers every thread marked as a render thread, however it was started (a
// device's, a pool's or the test's own). One probe at a time watches the render threads.
//
// Under a sanitizer, whose runtime owns malloc and the pthread functions, only operator new and
// delete are watched (`watchesCFunctions` is false).
class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t count() const;
    std::size_t largest() const;
    // The largest single allocation on any thread while the probe lives.
    std::size_t largestOnAnyThread() const;

    RenderThreadCounts renderThreadCounts() const;

    static bool watchesCFunctions();
};

}  // namespace qarn::testing
