/*
 * Checks the relay's fixed settings, the reading of error bodies, and the gate that limits how
 * many requests are in flight. The gate tests with waiters use real threads: they poll waiting()
 * until a thread is known to be queued, then free a slot or cancel, and join the thread that this
 * should let go. A permit gives its slot back on release, on being overwritten and on leaving
 * scope, and inFlight() is read after these to see that no slot is lost or returned twice. These
 * tests make their own gates; the shared one is only asked for its limit and identity.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai/engine/QarnOfficialAIProvider.h"
#include "ai/engine/QarnRelayConcurrencyGate.h"
#include "ai/engine/QarnRelayErrorEnvelope.h"
#include "platform/NetworkError.h"
#include "support/Patience.h"

namespace qarn {
namespace relay_test {

using Gate = QarnRelayConcurrencyGate;

TEST(QarnOfficialAIProvider, ConstantsHeadersAndPolicy) {
    EXPECT_EQ(QarnOfficialAIProvider::reasoningTiers(), (std::vector<std::string>{"low", "medium", "high", "max"}));
    EXPECT_EQ(QarnOfficialAIProvider("T-1").extraHeaders(),
              (std::map<std::string, std::string>{{"X-Qarn-Task-Id", "T-1"}}));
    // An empty task id still gives the header, with an empty value, and does not drop it.
    EXPECT_EQ(QarnOfficialAIProvider("").extraHeaders(), (std::map<std::string, std::string>{{"X-Qarn-Task-Id", ""}}));
    EXPECT_EQ(QarnOfficialAIProvider::resolvedChatCompletionsEndpoint(),
              std::string(QarnOfficialAIProvider::relayBaseURL) + "/chat/completions");
    const AIRetryPolicy& policy = QarnOfficialAIProvider::retryPolicy();
    EXPECT_EQ(policy, AIRetryPolicy::officialRelay);
    EXPECT_EQ(policy.maxAttempts, 3);
    EXPECT_EQ(policy.baseDelay, 0.5);
    EXPECT_EQ(policy.maxDelay, 2.0);
}

TEST(QarnRelayErrorEnvelope, Bodies) {
    using E = QarnRelayErrorEnvelope;
    struct Case {
        std::string body;
        std::optional<E> envelope;
    };
    // An envelope needs an object at the top, an object under "error" and a non-empty string as
    // its code. The message is optional: 42 is not a string, so it reads as absent while the code
    // still counts.
    const std::vector<Case> cases = {
        {R"({"error":{"code":"quota_exceeded","message":"余额不足"}})", E{"quota_exceeded", "余额不足"}},
        {R"({"error":{"code":"x"},"other":1})", E{"x", std::nullopt}},
        {R"({"error":{"code":"x","message":42}})", E{"x", std::nullopt}},
        {R"({"error":{"code":""}})", std::nullopt},
        {R"({"error":{"code":7}})", std::nullopt},
        {R"({"code":"x"})", std::nullopt},
        {R"({"error":"x"})", std::nullopt},
        {R"([{"error":{"code":"x"}}])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(E::fromBodyText(c.body), c.envelope) << c.body;
}

TEST(QarnRelayConcurrencyGate, TwoSlotsThenFirstInFirstOut) {
    auto gate = Gate::create(2);
    auto a = gate->acquire();
    auto b = gate->acquire();
    EXPECT_EQ(gate->inFlight(), 2);

    std::vector<int> order;
    std::mutex orderMutex;
    // Permits are moved here so that a slot stays taken after its waiter's thread ends, and the
    // test decides when the next waiter may enter.
    std::vector<Gate::Permit> held(3);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        // Each waiter queues only after the one before it, so arrival order is known.
        waiters.emplace_back([&, i] {
            Gate::Permit permit = gate->acquire();
            std::lock_guard lock(orderMutex);
            order.push_back(i);
            held[i] = std::move(permit);
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
        while (gate->waiting() != i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_EQ(gate->waiting(), i + 1);
    }
    // Frees one slot, which waiter 0 takes and leaves in held[0]; the other two must stay queued.
    a.release();
    waiters[0].join();
    a.release();  // a second release of one permit does nothing
    EXPECT_EQ(gate->waiting(), 2);
    // Overwriting a held permit gives its slot back, which lets waiter 1 in.
    b = Gate::Permit();
    waiters[1].join();
    EXPECT_EQ(gate->inFlight(), 2);
    EXPECT_EQ(gate->waiting(), 1);
    held[0].release();
    waiters[2].join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(gate->inFlight(), 2);
    held[1].release();
    held[2].release();
    EXPECT_EQ(gate->inFlight(), 0);
}

TEST(QarnRelayConcurrencyGate, ReleaseOnAFreshGateAndPermitsThatLeaveEveryWay) {
    auto gate = Gate::create(2);
    // A release with nothing taken must not bring the count to -1, which would leave room for a
    // third request.
    gate->release();
    EXPECT_EQ(gate->inFlight(), 0);
    {
        auto a = gate->acquire();
        auto b = gate->acquire();
        EXPECT_EQ(gate->inFlight(), 2);
    }
    EXPECT_EQ(gate->inFlight(), 0);
    try {
        auto permit = gate->acquire();
        throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(gate->inFlight(), 0);
    Gate::Permit moved = gate->acquire();
    Gate::Permit target = std::move(moved);
    // The move hands the slot to the target, so releasing the emptied source changes nothing and
    // the count stays at 1.
    EXPECT_FALSE(moved.holds());
    moved.release();
    EXPECT_EQ(gate->inFlight(), 1);
    target = Gate::Permit();
    EXPECT_EQ(gate->inFlight(), 0);
}

// A stop pressed while a request waits for the gate ends that wait; the others keep their order.
TEST(QarnRelayConcurrencyGate, ACancelledWaiterLeavesTheQueue) {
    auto gate = Gate::create(1);
    auto holder = gate->acquire();
    CancellationToken stop;
    std::atomic<bool> cancelledOut{false};
    std::thread first([&] {
        try {
            auto permit = gate->acquire(stop);
        } catch (const CancelledError&) {
            cancelledOut = true;
        }
    });
    // One deadline covers both polling loops, so the second gets only the time that the first left
    // over.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
    while (gate->waiting() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    std::atomic<bool> secondIn{false};
    std::thread second([&] {
        auto permit = gate->acquire();
        secondIn = true;
    });
    while (gate->waiting() != 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(gate->waiting(), 2);
    // The holder still has the only slot, so the first waiter can leave only through the
    // cancellation.
    stop.cancel();
    first.join();
    EXPECT_TRUE(cancelledOut);
    EXPECT_EQ(gate->waiting(), 1);
    // A cancelled waiter had no slot to pass on, so the second thread must still be waiting until
    // the holder releases.
    EXPECT_FALSE(secondIn);
    holder.release();
    second.join();
    EXPECT_TRUE(secondIn);
    EXPECT_EQ(gate->inFlight(), 0);

    // The gate is empty here, so the throw comes from the token and not from a lack of slots.
    EXPECT_THROW((void)gate->acquire(stop), CancelledError);  // already cancelled: takes nothing
    EXPECT_EQ(gate->inFlight(), 0);
    EXPECT_EQ(Gate::shared()->limit(), 2);
    EXPECT_EQ(Gate::shared(), Gate::shared());
}

}  // namespace relay_test
}  // namespace qarn
