#include "platform/RetireQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/EventLoop.h"
#include "platform/MainLoop.h"
#include "platform/Thread.h"
#include "support/Patience.h"

namespace qarn {
namespace {

// Records the thread its destructor ran on.
struct DestructionProbe {
    DestructionProbe(std::atomic<bool>* d, std::thread::id* o) : destroyed(d), on(o) {}
    std::atomic<bool>* destroyed;
    std::thread::id* on;
    ~DestructionProbe() {
        *on = std::this_thread::get_id();
        destroyed->store(true);
    }
};

class RetireQueueTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override { MainLoop::resetForTesting(); }
};

TEST_F(RetireQueueTest, ReleasesOnTheLoopOnceNoOtherHolderRemains) {
    RetireQueue queue(MainLoop::shared());
    std::atomic<bool> destroyed{false};
    std::thread::id destroyedOn;
    auto object = std::make_shared<DestructionProbe>(&destroyed, &destroyedOn);
    std::shared_ptr<const DestructionProbe> stillUsing = object;  // a real-time thread's copy

    queue.retire(std::move(object));
    MainLoop::shared().drain();
    EXPECT_FALSE(destroyed.load());
    EXPECT_EQ(queue.pendingCount(), 1u);

    // The other holder lets go on another thread; the object must still die on the loop.
    Thread other("retire holder", [&] { stillUsing.reset(); });
    other.join();
    EXPECT_FALSE(destroyed.load());
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return destroyed.load(); }, qarn::testing::kPatience));
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(RetireQueueTest, NullIsIgnored) {
    RetireQueue queue(MainLoop::shared());
    queue.retire(nullptr);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// Retires what it holds into the queue when it dies, as a source retires its analyser.
struct RetiresOnDestruction {
    RetireQueue* queue;
    std::shared_ptr<DestructionProbe> held;
    ~RetiresOnDestruction() { queue->retire(std::move(held)); }
};

TEST_F(RetireQueueTest, AQueueGoingAwayReleasesWhatItsObjectsRetireAsTheyDie) {
    std::atomic<bool> destroyed{false};
    std::thread::id destroyedOn;
    EventLoop loop;  // outlives the queue: the sweeps it was asked for never run
    {
        RetireQueue queue(loop);
        for (int i = 0; i < 40; ++i)  // enough that retiring during the release would grow the list
            queue.retire(std::make_shared<RetiresOnDestruction>(
                RetiresOnDestruction{&queue, std::make_shared<DestructionProbe>(&destroyed, &destroyedOn)}));
    }
    EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace qarn
