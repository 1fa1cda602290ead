/*
 * Checks how `RenderSlot` passes shared objects to a render thread without making that thread
 * destroy them. The test thread stores and runs the main loop while the render thread loads. An
 * object that is replaced, or left in a destroyed slot, goes to the `RetireQueue`, and its
 * destructor runs on the loop's thread once no reader holds it. Each test therefore runs the loop
 * until the destructions it expects have happened.
 */
#include "platform/RenderSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/MainLoop.h"
#include "platform/RenderThread.h"
#include "platform/RetireQueue.h"
#include "platform/Thread.h"
#include "support/AllocationProbe.h"
#include "support/Patience.h"

namespace qarn {
namespace {

// Records where and whether its destructor ran.
struct SlotContent {
    // `d` and `o` point at locals of the test, so the object must be destroyed before the test
    // body ends.
    SlotContent(int v, std::atomic<int>* d, std::thread::id* o) : value(v), destroyed(d), on(o) {}
    int value;
    std::atomic<int>* destroyed;
    std::thread::id* on;
    ~SlotContent() {
        *on = std::this_thread::get_id();
        // Incremented after the thread id is written, so whoever sees the new count can read the
        // id without a race.
        destroyed->fetch_add(1);
    }
};

class RenderSlotTest : public ::testing::Test {
protected:
    // The main loop is shared by all these tests, so it is reset on both sides to keep one test's
    // work out of the next.
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override { MainLoop::resetForTesting(); }
};

TEST_F(RenderSlotTest, AReplacedObjectStillHeldByABlockDiesOnTheLoopAfterTheBlockLetsGo) {
    RetireQueue queue(MainLoop::shared());
    std::atomic<int> destroyed{0};
    std::thread::id destroyedOn;
    // Declared after `queue` so that it is destroyed first, because its destructor still hands an
    // object to the queue.
    RenderSlot<const SlotContent> slot(std::make_shared<const SlotContent>(1, &destroyed, &destroyedOn), queue);

    std::atomic<bool> leased{false}, release{false};
    int seen = 0;
    Thread render("render", [&] {
        RenderThread::enter();
        auto lease = slot.load();
        seen = lease->value;
        leased = true;
        while (!release) std::this_thread::yield();
        // The block ends: the render thread drops its reference, never the last one.
    });
    while (!leased) std::this_thread::yield();
    // The slot reads as empty at once, while the lease taken earlier keeps the old object alive.
    slot.store(nullptr);
    EXPECT_EQ(slot.load(), nullptr);
    MainLoop::shared().drain();
    EXPECT_EQ(destroyed.load(), 0);  // the block still holds it

    release = true;
    render.join();
    EXPECT_EQ(destroyed.load(), 0);  // the render thread's release was not the last
    // The render thread has ended and the object still exists, so its destruction has to come from
    // running the loop here.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return destroyed.load() == 1; }, testing::kPatience));
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
    EXPECT_EQ(seen, 1);
}

TEST_F(RenderSlotTest, DestroyingTheSlotRetiresItsObject) {
    RetireQueue queue(MainLoop::shared());
    std::atomic<int> destroyed{0};
    std::thread::id destroyedOn;
    { RenderSlot<const SlotContent> slot(std::make_shared<const SlotContent>(2, &destroyed, &destroyedOn), queue); }
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(queue.pendingCount(), 1u);
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return destroyed.load() == 1; }, testing::kPatience));
}

TEST_F(RenderSlotTest, LoadingOnARenderThreadNeitherAllocatesNorFreesNorBlocksWhileAnotherThreadStores) {
    RetireQueue queue(MainLoop::shared());
    std::atomic<int> destroyed{0};
    std::thread::id destroyedOn;
    RenderSlot<const SlotContent> slot(queue);
    std::atomic<bool> stop{false};
    std::atomic<long> loads{0};
    long sum = 0;
    testing::RenderThreadCounts counts;
    {
        testing::AllocationProbe probe;
        Thread render("render", [&] {
            RenderThread::enter();
            while (!stop) {
                if (auto lease = slot.load()) sum += lease->value;
                ++loads;
            }
            RenderThread::leave();
        });
        for (int i = 0; i < 2000; ++i) {
            slot.store(std::make_shared<const SlotContent>(i, &destroyed, &destroyedOn));
            // Draining every 100 stores gives the loop a chance to handle retired objects while
            // the render thread is still loading.
            if (i % 100 == 0) MainLoop::shared().drain();
        }
        while (loads < 1000) std::this_thread::yield();
        stop = true;
        render.join();
        // Read after the join, when the render thread can no longer add to the counts.
        counts = probe.renderThreadCounts();
    }
    EXPECT_EQ(counts, testing::RenderThreadCounts{});
    slot.store(nullptr);
    // The loop retires 1999 objects by replacing them, and the final null store retires the last,
    // giving 2000.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return destroyed.load() == 2000; }, testing::kPatience));
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
    EXPECT_GE(sum, 0);
}

}  // namespace
}  // namespace qarn
