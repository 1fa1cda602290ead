/*
 * Tests which handler the hub runs and when a replaced handler's state is destroyed. Dispatch runs
 * the current handler on the calling thread, and a replacement takes effect from the next dispatch
 * without ending a call in progress. The threaded test gives its hub a retire queue bound to the
 * main loop, and follows one handler from its call on an input thread to the release of its
 * captures on the main thread. The fixture resets the shared main loop before and after each test.
 */
#include "midi/MIDIRealtimeHub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/RetireQueue.h"
#include "platform/Thread.h"
#include "support/AllocationProbe.h"
#include "support/Patience.h"

namespace qarn {
namespace {

class MIDIRealtimeHubTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override { MainLoop::resetForTesting(); }
};

TEST_F(MIDIRealtimeHubTest, DispatchReachesTheCurrentHandlerOnly) {
    MIDIRealtimeHub hub;
    std::vector<MIDIRealtimeHub::Event> seen;
    hub.dispatch(0x90, 60, 100, 0, 1.0);  // no handler: nothing happens

    hub.setHandler([&](const MIDIRealtimeHub::Event& event) { seen.push_back(event); });
    hub.dispatch(0x90, 60, 100, 3, 2.5);
    hub.dispatch(0xB0, 200, 201, 15, 3.0);  // data bytes pass unchanged, also above 127
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (MIDIRealtimeHub::Event{0x90, 60, 100, 3, 2.5}));
    EXPECT_EQ(seen[1], (MIDIRealtimeHub::Event{0xB0, 200, 201, 15, 3.0}));

    hub.setHandler(nullptr);
    hub.dispatch(0x90, 61, 100, 0, 4.0);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(MIDIRealtimeHubTest, AHandlerThatReplacesItselfFinishesAndTheNextDispatchSeesTheNewOne) {
    MIDIRealtimeHub hub;
    int first = 0, second = 0;
    bool finished = false;
    hub.setHandler([&](const MIDIRealtimeHub::Event&) {
        ++first;
        hub.setHandler([&](const MIDIRealtimeHub::Event&) { ++second; });
        finished = true;  // the replaced closure is still alive here
    });
    hub.dispatch(0x90, 60, 1, 0, 0);
    EXPECT_TRUE(finished);
    hub.dispatch(0x90, 60, 1, 0, 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

// Marks the thread its handler's state was destroyed on.
struct DestroyedOn {
    explicit DestroyedOn(std::thread::id* w) : where(w) {}
    std::thread::id* where;
    ~DestroyedOn() { *where = std::this_thread::get_id(); }
};

TEST_F(MIDIRealtimeHubTest, AReplacedHandlerIsNeverDestroyedOnTheInputThread) {
    RetireQueue queue(MainLoop::shared());
    MIDIRealtimeHub hub(queue);
    std::thread::id destroyedOn;
    std::atomic<bool> entered{false}, release{false};
    {
        // The inner scope drops this local reference, so the handler's capture is what keeps the
        // marker alive. With the local still held, the marker would outlive the handler and its
        // destructor would say nothing about where the closure was released.
        auto marker = std::make_shared<DestroyedOn>(&destroyedOn);
        hub.setHandler([marker, &entered, &release](const MIDIRealtimeHub::Event&) {
            entered = true;
            while (!release.load()) std::this_thread::yield();
        });
    }
    std::thread::id inputId;
    Thread input("MIDI input", [&] {
        inputId = std::this_thread::get_id();
        hub.dispatch(0x90, 60, 1, 0, 0);
    });
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return entered.load(); }, qarn::testing::kPatience));
    hub.setHandler(nullptr);  // replaced while the input thread still runs it
    // Draining while the handler still spins gives an early release its chance to show up: it
    // would set destroyedOn before the check below.
    MainLoop::shared().drain();
    release = true;
    input.join();
    // A default-constructed id names no thread, so equality means the marker's destructor has not
    // run, even though the input thread has finished.
    EXPECT_EQ(destroyedOn, std::thread::id());
    ASSERT_TRUE(
        MainLoop::shared().runUntil([&] { return destroyedOn != std::thread::id(); }, qarn::testing::kPatience));
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
    EXPECT_NE(destroyedOn, inputId);
}

TEST_F(MIDIRealtimeHubTest, DispatchDoesNotAllocate) {
    MIDIRealtimeHub hub;
    int calls = 0;
    hub.setHandler([&](const MIDIRealtimeHub::Event&) { ++calls; });
    // The probe starts after setHandler, so storing the closure is not counted.
    testing::AllocationProbe probe;
    for (int i = 0; i < 100; ++i) hub.dispatch(0x90, 60, 100, 0, 1.0);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(calls, 100);
}

TEST_F(MIDIRealtimeHubTest, SharedIsOneInstance) { EXPECT_EQ(MIDIRealtimeHub::shared(), MIDIRealtimeHub::shared()); }

}  // namespace
}  // namespace qarn
