/*
 * Covers delivery and lifetime rules for `Observable`, `Subject` and the `Subscription` that
 * `subscribe` returns. Setting or sending calls the subscribers directly, on the calling thread
 * and in subscription order; an `Observable` stores its new value only afterwards. A registration
 * lasts until its `Subscription` is cancelled or destroyed, which may happen during a delivery or
 * after the `Observable` is gone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Observable.h"
#include "platform/Subject.h"
#include "platform/Thread.h"

namespace qarn {
namespace {

TEST(Observable, SubscribersSeeTheNewValueBeforeItIsStored) {
    Observable<std::string> name("old");
    std::vector<std::string> seen;
    // Reading `name` inside the callback exposes the order: storing first would record "new while
    // new". It also requires that `get` can be called during delivery.
    auto subscription = name.subscribe([&](const std::string& next) { seen.push_back(next + " while " + name.get()); });
    name.set("new");
    EXPECT_EQ(seen, (std::vector<std::string>{"new while old"}));
    EXPECT_EQ(name.get(), "new");
}

TEST(Observable, SubscribingDoesNotReplayTheCurrentValue) {
    Observable<int> value(3);
    int calls = 0;
    auto subscription = value.subscribe([&](const int&) { ++calls; });
    EXPECT_EQ(calls, 0);
    value.set(3);  // setting an equal value still publishes
    EXPECT_EQ(calls, 1);
}

TEST(Observable, SubscribersRunInOrderOnTheSettingThread) {
    Observable<int> value;
    std::vector<std::string> order;
    auto a = value.subscribe([&](const int& v) { order.push_back("a" + std::to_string(v) + Thread::currentName()); });
    auto b = value.subscribe([&](const int& v) { order.push_back("b" + std::to_string(v) + Thread::currentName()); });
    // Both callbacks append on the setter thread, and the join comes before the check, so `order`
    // needs no lock.
    Thread("setter", [&] { value.set(1); }).join();
    EXPECT_EQ(order, (std::vector<std::string>{"a1setter", "b1setter"}));
}

TEST(Observable, SubscriptionUnsubscribesWhenDestroyedOrCancelled) {
    Observable<int> value;
    int scoped = 0;
    int cancelled = 0;
    int kept = 0;
    {
        auto subscription = value.subscribe([&](const int&) { ++scoped; });
    }
    auto cancelledSubscription = value.subscribe([&](const int&) { ++cancelled; });
    auto keptSubscription = value.subscribe([&](const int&) { ++kept; });
    cancelledSubscription.cancel();
    // Of three registrations, one ended with its scope and one was cancelled, which leaves 1.
    EXPECT_EQ(value.subscriberCount(), 1u);
    value.set(1);
    EXPECT_EQ(scoped, 0);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(kept, 1);

    // Moving a subscription keeps one registration alive.
    Subscription moved = std::move(keptSubscription);
    // One more delivery takes `kept` from 1 to 2. A lost registration would leave it at 1, and a
    // duplicated one would make it 3.
    value.set(2);
    EXPECT_EQ(kept, 2);
}

TEST(Observable, UnsubscribingDuringDeliveryIsSafe) {
    Observable<int> value;
    std::vector<std::string> calls;
    // Declared before the callbacks so that they can capture these by reference and cancel or fill
    // them while a delivery is running.
    Subscription first;
    Subscription second;
    Subscription third;
    Subscription added;
    first = value.subscribe([&](const int&) {
        calls.push_back("first");
        first.cancel();   // itself
        // The callback has already cancelled itself here and still uses its captures, so its
        // callable must stay alive until it returns.
        second.cancel();  // one not yet called in this delivery
    });
    second = value.subscribe([&](const int&) { calls.push_back("second"); });
    third = value.subscribe([&](const int&) {
        calls.push_back("third");
        // A subscriber added during delivery is called from the next delivery on.
        added = value.subscribe([&](const int&) { calls.push_back("added"); });
    });
    value.set(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));
    // Without this cancel, the next delivery would run `third` again and replace `added` with a
    // fresh subscription.
    third.cancel();
    calls.clear();
    value.set(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"added"}));
}

TEST(Observable, SubscriptionMayOutliveTheObservable) {
    Subscription subscription;
    {
        Observable<int> value;
        subscription = value.subscribe([](const int&) {});
    }
    subscription.cancel();  // must not touch freed memory
}

TEST(Subject, SendsEventsToSubscribers) {
    Subject<std::string> events;
    std::vector<std::string> received;
    auto subscription = events.subscribe([&](const std::string& e) { received.push_back(e); });
    events.send("saved");
    events.send("closed");
    subscription.cancel();
    events.send("ignored");
    EXPECT_EQ(received, (std::vector<std::string>{"saved", "closed"}));
}

TEST(Subject, VoidSubjectCarriesNoPayload) {
    Subject<> changed;
    int calls = 0;
    auto subscription = changed.subscribe([&] { ++calls; });
    changed.send();
    changed.send();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(changed.subscriberCount(), 1u);
}

}  // namespace
}  // namespace qarn
