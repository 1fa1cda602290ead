/*
 * Checks how a NotificationCenter hands posts to observers: at once inside post(), or through the
 * MainLoop when they ask for Delivery::mainLoop. addObserver() returns a Subscription, and an
 * observer lasts until that token is cancelled or destroyed, so the tests keep tokens in variables
 * they may not otherwise use. Queued deliveries reach an observer when the loop turns, and are
 * dropped if the token or the center has gone by then.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/Thread.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::kPatience;

class NotificationCenterTest : public ::testing::Test {
protected:
    // Main-loop deliveries sit in a loop shared by the process, so one test's leftovers could
    // otherwise run in the next.
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override { MainLoop::resetForTesting(); }
    NotificationCenter center;
};

TEST_F(NotificationCenterTest, SynchronousObserversRunInsidePostWithTheUserInfo) {
    std::vector<std::string> seen;
    auto saved = center.addObserver("TakeSaved", [&](const Notification& note) {
        seen.push_back(note.name + ":" + std::any_cast<std::string>(note.userInfo.at("path")));
    });
    auto other = center.addObserver("AITurnStarted", [&](const Notification& note) { seen.push_back(note.name); });
    center.post("TakeSaved", {{"path", std::string("/tmp/take.wav")}});
    EXPECT_EQ(seen, (std::vector<std::string>{"TakeSaved:/tmp/take.wav"}));
}

TEST_F(NotificationCenterTest, ObserversOfEveryNameAndRegistrationOrder) {
    std::vector<std::string> seen;
    // std::nullopt in place of a name matches both posts; this observer was registered first, so
    // it is called before the named one.
    auto all = center.addObserver(std::nullopt, [&](const Notification& n) { seen.push_back("all " + n.name); });
    auto named = center.addObserver("TakeSaved", [&](const Notification& n) { seen.push_back("named " + n.name); });
    center.post("TakeSaved");
    center.post("AITurnStarted");
    EXPECT_EQ(seen, (std::vector<std::string>{"all TakeSaved", "named TakeSaved", "all AITurnStarted"}));
}

TEST_F(NotificationCenterTest, RemovedObserversAreNotCalled) {
    int calls = 0;
    auto token = center.addObserver("TakeSaved", [&](const Notification&) { ++calls; });
    {
        // Its token dies at the closing brace; a call that still reached it would show as 100 or
        // more.
        auto scoped = center.addObserver("TakeSaved", [&](const Notification&) { calls += 100; });
    }
    center.post("TakeSaved");
    token.cancel();
    center.post("TakeSaved");
    EXPECT_EQ(calls, 1);
}

TEST_F(NotificationCenterTest, MainLoopObserversRunLaterOnTheMainThread) {
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{false};
    int payload = 0;
    auto token = center.addObserver(
        "TakeSaved",
        [&](const Notification& note) {
            onMain = MainLoop::isMainThread();
            payload = std::any_cast<int>(note.userInfo.at("count"));
            ++calls;
        },
        NotificationCenter::Delivery::mainLoop);

    // The poster has ended and the count is still 0, so the post queued the note with its user
    // info instead of calling the observer on the posting thread.
    Thread("test.poster", [&] { center.post("TakeSaved", {{"count", 7}}); }).join();
    EXPECT_EQ(calls.load(), 0);
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return calls.load() == 1; }, kPatience));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(payload, 7);

    // Even a post on the main thread is deferred to the loop.
    center.post("TakeSaved", {{"count", 8}});
    EXPECT_EQ(calls.load(), 1);
    MainLoop::shared().drain();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(payload, 8);
}

TEST_F(NotificationCenterTest, RemovingAMainLoopObserverCancelsUndeliveredNotifications) {
    int calls = 0;
    auto token = center.addObserver(
        "TakeSaved", [&](const Notification&) { ++calls; }, NotificationCenter::Delivery::mainLoop);
    center.post("TakeSaved");
    // The delivery is already queued here, so cancelling has to reach it as well as later posts.
    token.cancel();
    MainLoop::shared().drain();
    EXPECT_EQ(calls, 0);
}

TEST_F(NotificationCenterTest, DestroyedCenterDeliversNothingMore) {
    int calls = 0;
    Subscription token;
    {
        NotificationCenter local;
        token = local.addObserver(
            "TakeSaved", [&](const Notification&) { ++calls; }, NotificationCenter::Delivery::mainLoop);
        local.post("TakeSaved");
    }
    MainLoop::shared().drain();
    EXPECT_EQ(calls, 0);
    token.cancel();  // harmless once the center is gone
}

TEST_F(NotificationCenterTest, ObserverMayRemoveItselfWhilePosting) {
    int calls = 0;
    Subscription token;
    // The lambda reads token by reference at call time, after this assignment has filled it.
    // Cancelling inside the call ends the observer while it runs, and the second post finds none.
    token = center.addObserver("TakeSaved", [&](const Notification&) {
        ++calls;
        token.cancel();
    });
    center.post("TakeSaved");
    center.post("TakeSaved");
    EXPECT_EQ(calls, 1);
}

TEST_F(NotificationCenterTest, DefaultCenterIsSharedAndResettable) {
    NotificationCenter& shared = NotificationCenter::defaultCenter();
    EXPECT_EQ(&shared, &NotificationCenter::defaultCenter());
    int calls = 0;
    auto token = shared.addObserver("TakeSaved", [&](const Notification&) { ++calls; });
    shared.post("TakeSaved");
    // The reset removes the observer although its token is still held.
    shared.resetForTesting();
    shared.post("TakeSaved");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qarn
