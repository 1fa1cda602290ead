/*
 * Checks two things that the other real-time tests depend on: the state a thread takes on between
 * `RenderThread::enter` and `leave`, and the `AllocationProbe` that counts allocations, frees and
 * blocking calls on threads so marked. Bodies run on a worker thread, and results are examined
 * after it is joined. Each probe case is run marked and then unmarked, and the unmarked run must
 * count nothing.
 */
#include "platform/RenderThread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "support/AllocationProbe.h"

namespace qarn {
namespace {

// Runs `body` on a new thread, marked as a render thread when `marked`, under one probe.
testing::RenderThreadCounts countsOf(bool marked, const std::function<void()>& body) {
    testing::RenderThreadCounts counts;
    testing::AllocationProbe probe;
    // Only `body` runs between the marks, so what creating and joining the thread costs stays out
    // of the counts.
    Thread worker("probed", [&] {
        if (marked) RenderThread::enter();
        body();
        if (marked) RenderThread::leave();
    });
    worker.join();
    counts = probe.renderThreadCounts();
    return counts;
}

// Volatile accesses cannot be removed, so the arithmetic case really does its work.
volatile float sink;

// Keeps the compiler from pairing an allocation with its release and removing both.
template <class T> T* escape(T* p) {
    // The empty asm takes the pointer and claims to touch memory, so the compiler must assume the
    // allocation is used.
    asm volatile("" : : "g"(p) : "memory");
    return p;
}

TEST(RenderThread, EnterTurnsOnDenormalFlushingAndLeaveRestoresIt) {
    bool before = true, inside = false, after = true, marked = false, unmarked = true;
    float tiny = 0;
    Thread worker("render", [&] {
        before = RenderThread::flushesDenormals();
        RenderThread::enter();
        RenderThread::enter();  // a second call keeps the state saved by the first
        inside = RenderThread::flushesDenormals();
        marked = RenderThread::isCurrent();
        // Volatile forces the multiplication to happen at run time; a folded constant would ignore
        // the thread's floating-point mode.
        volatile float smallest = std::numeric_limits<float>::min();
        tiny = smallest * 0.5f;  // would be denormal
        // A single `leave` undoes both `enter` calls, so the calls do not nest.
        RenderThread::leave();
        after = RenderThread::flushesDenormals();
        unmarked = RenderThread::isCurrent();
    });
    worker.join();
    EXPECT_FALSE(before);
    EXPECT_TRUE(inside);
    EXPECT_TRUE(marked);
    EXPECT_EQ(tiny, 0.0f);
    EXPECT_FALSE(after);
    EXPECT_FALSE(unmarked);
    EXPECT_FALSE(RenderThread::isCurrent());
}

struct ProbeCase {
    const char* name;
    std::function<void()> body;
    testing::RenderThreadCounts expected;
    // Set for cases that can be counted only when the probe watches the C functions; they are
    // skipped otherwise.
    bool needsCFunctions;
};

TEST(RenderThread, TheProbeCountsAllocationsFreesAndBlockingCallsOnMarkedThreadsOnly) {
    // Static so that the lambdas below can use them without capturing.
    static std::mutex mutex;
    static std::shared_mutex rwlock;
    static std::condition_variable condition;
    // Expected counts are allocations, frees and blocking calls. A 64-character string costs two
    // allocations, the object and its buffer. `realloc` counts as one allocation and one free, so
    // with the `malloc` before it and the `free` after it the row is 2 and 2. The condition wait
    // adds a call to the lock's own.
    const std::vector<ProbeCase> cases{
        {"new and delete", [] { delete escape(new std::string(64, 'x')); }, {2, 2, 0}, false},
        {"vector growth",
         [] {
             std::vector<int> grown;
             for (int i = 0; i < 3; ++i) escape(&grown)->push_back(i);  // storage for 1, 2, then 4
         },
         {3, 3, 0},
         false},
        {"malloc and free", [] { std::free(escape(std::malloc(32))); }, {1, 1, 0}, true},
        {"calloc", [] { std::free(escape(std::calloc(4, 8))); }, {1, 1, 0}, true},
        {"realloc", [] { std::free(escape(std::realloc(escape(std::malloc(8)), 4096))); }, {2, 2, 0}, true},
        {"std::mutex", [] { std::lock_guard guard(mutex); }, {0, 0, 1}, true},
        {"shared lock", [] { std::shared_lock guard(rwlock); }, {0, 0, 1}, true},
        {"condition wait",
         [] {
             std::unique_lock guard(mutex);
             condition.wait_for(guard, std::chrono::nanoseconds(1));
         },
         {0, 0, 2},
         true},
        {"arithmetic", [] { sink = sink + 1.0f; }, {0, 0, 0}, false},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsCFunctions && !testing::AllocationProbe::watchesCFunctions()) continue;
        const auto counts = countsOf(true, c.body);
        EXPECT_EQ(counts.allocations, c.expected.allocations);
        EXPECT_EQ(counts.frees, c.expected.frees);
        // A wait may take the mutex again on return; at least the expected calls are seen.
        EXPECT_GE(counts.blockingCalls, c.expected.blockingCalls);
        // The lower bound above would accept stray calls, so cases that expect no blocking are
        // held to exactly zero.
        if (c.expected.blockingCalls == 0) {
            EXPECT_EQ(counts.blockingCalls, 0u);
        }
        EXPECT_EQ(countsOf(false, c.body), testing::RenderThreadCounts{});
    }
}

TEST(RenderThread, TheConstructingThreadStillCountsItsOwnAllocations) {
    testing::AllocationProbe probe;
    auto text = std::make_unique<std::string>(100, 'y');
    // One allocation is the string object and the other its 100-character buffer, which is also
    // the largest.
    EXPECT_EQ(probe.count(), 2u);
    EXPECT_GE(probe.largest(), 100u);
    EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
}

}  // namespace
}  // namespace qarn
