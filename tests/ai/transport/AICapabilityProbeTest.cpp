/*
 * Drives the reasoning probe with chosen status codes and checks which parameter it settles on,
 * how many requests that takes and whether the verdict is remembered. Some tests hand
 * probeReasoning a Sender that answers in process, and answering() builds one that also records
 * requests in sent_. Others run probeAndRegisterIfUnknown against a FakeChatServer and read the
 * outcome back from the run-time overrides. Remembered verdicts and overrides outlive a single
 * probe, so the fixture clears both after a test.
 */
#include "ai/transport/AICapabilityProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/NetworkError.h"
#include "support/FakeChatServer.h"
#include "support/Patience.h"

namespace qarn {
namespace capability_probe_test {

using Param = AIEngineModelCapability::ReasoningParam;
using qarn::testing::FakeChatServer;
using namespace AICapabilityProbe;

class AICapabilityProbeTest : public ::testing::Test {
protected:
    // Runs even when an assertion has ended the test early, so a verdict or override cannot answer
    // a probe in the next test.
    ~AICapabilityProbeTest() override {
        AICapabilityProbe::resetForTesting();
        AIEngineModelCapability::resetForTesting();
    }

    // Answers by candidate: the first status for "thinking", the second for "reasoning_effort".
    Sender answering(int thinking, int effort) {
        // The Sender keeps a pointer to the fixture and must not outlive it; the two statuses are
        // copied.
        return [this, thinking, effort](const HTTPRequest& request) {
            sent_.push_back(request);
            // The quotes belong to the search text, so the bare word inside a longer string does
            // not count as the parameter.
            const bool isThinking = request.body.find("\"thinking\"") != std::string::npos;
            return std::pair<int, std::string>{isThinking ? thinking : effort, ""};
        };
    }

    std::vector<HTTPRequest> sent_;
};

TEST_F(AICapabilityProbeTest, VerdictsByStatus) {
    struct Case {
        int thinking;
        int effort;
        Param result;
        size_t requests;
        bool remembered;  // a second probe sends nothing
    };
    // In {400, 204} the first candidate is refused and the second accepted, so two requests give
    // reasoningEffort. Both 400 and 422 count as a refusal, and two refusals are a verdict worth
    // remembering. One inconclusive status is enough to prevent that: {400, 301} gives none, and
    // the next probe asks again.
    const std::vector<Case> cases = {
        {200, 200, Param::thinking, 1, true}, {400, 204, Param::reasoningEffort, 2, true},
        {422, 400, Param::none, 2, true},     {503, 429, Param::none, 2, false},
        {401, 403, Param::none, 2, false},  // a wrong key proves nothing
        {404, 400, Param::none, 2, false},  // nor does a wrong path
        {400, 301, Param::none, 2, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The model name stays the same, so the counter gives each case an endpoint of its own, v0
        // to v6. Otherwise a remembered verdict from one case would answer the next.
        const std::string endpoint = "https://probe.example/v" + std::to_string(n++) + "/chat/completions";
        sent_.clear();
        EXPECT_EQ(probeReasoning(endpoint, "sk", "Model-X", answering(c.thinking, c.effort)).reasoningParam, c.result)
            << c.thinking << "/" << c.effort;
        EXPECT_EQ(sent_.size(), c.requests) << c.thinking << "/" << c.effort;
        sent_.clear();
        // The result is the same whether it comes from memory or from new requests; only sent_
        // tells the two apart.
        EXPECT_EQ(probeReasoning(endpoint, "sk", "Model-X", answering(c.thinking, c.effort)).reasoningParam, c.result);
        EXPECT_EQ(sent_.empty(), c.remembered) << c.thinking << "/" << c.effort;
    }
    // Names that differ in letter case, and other endpoints, are probed apart.
    sent_.clear();
    // v0 already holds a verdict for "Model-X". One request shows that "model-x" did not find it,
    // and that the accepted first candidate ended the probe.
    probeReasoning("https://probe.example/v0/chat/completions", "sk", "model-x", answering(200, 200));
    EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(AICapabilityProbeTest, TheTestRequest) {
    // Refusing both candidates makes the probe send both bodies, so each can be inspected.
    probeReasoning("https://probe.example/v1/chat/completions", "sk-key", "m", answering(400, 400));
    ASSERT_EQ(sent_.size(), 2u);
    // This reference is good only until sent_ is cleared further down.
    const HTTPRequest& first = sent_[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.url, "https://probe.example/v1/chat/completions");
    EXPECT_EQ(first.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                               {"Authorization", "Bearer sk-key"}}));
    EXPECT_EQ(first.idleTimeout, 10.0);
    EXPECT_EQ(first.connectTimeout, 10.0);
    // Comparing parsed values ignores key order, yet an extra or missing key still fails.
    EXPECT_EQ(json::parse(first.body), (Json{{"model", "m"},
                                             {"messages", {Json{{"role", "user"}, {"content", "hi"}}}},
                                             {"max_tokens", 1},
                                             {"stream", false},
                                             {"thinking", Json{{"type", "enabled"}}}}));
    EXPECT_EQ(json::parse(sent_[1].body)["reasoning_effort"], "low");

    sent_.clear();
    // An unusable endpoint yields none before the Sender is called.
    EXPECT_EQ(probeReasoning("not a url", "sk", "m", answering(200, 200)).reasoningParam, Param::none);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(probeReasoning("https://probe.example/x", "sk", "m",
                             [](const HTTPRequest&) -> std::pair<int, std::string> {
                                 // A Sender that throws also ends in none; the exception does not
                                 // reach the caller.
                                 throw NetworkError(NetworkErrorCode::timedOut);
                             })
                  .reasoningParam,
              Param::none);
}

TEST_F(AICapabilityProbeTest, AgainstTheFakeServerInProbeMode) {
    FakeChatServer fake;
    // In this mode the fake refuses thinking and accepts reasoning_effort, hence two requests
    // below.
    fake.setProbeMode(true);
    probeAndRegisterIfUnknown("Mystery-Model", fake.endpoint(), "sk");
    // Registered as "Mystery-Model" and found in lower case: overrides ignore letter case, unlike
    // the probe's own memory.
    const auto learned = AIEngineModelCapability::runtimeOverride("mystery-model");
    ASSERT_TRUE(learned);
    EXPECT_EQ(*learned, registeredCapability(Param::reasoningEffort));
    EXPECT_EQ(learned->displayNote, "已探测：支持 reasoning_effort");
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer sk");

    // Registered once: the next call finds the override.
    probeAndRegisterIfUnknown("mystery-model", fake.endpoint(), "sk");
    EXPECT_EQ(fake.requests().size(), 2u);
    // A known model is never probed.
    probeAndRegisterIfUnknown("deepseek-chat", fake.endpoint(), "sk");
    EXPECT_EQ(fake.requests().size(), 2u);
    // Called directly, without a probe, to cover the two outcomes the server did not produce.
    EXPECT_EQ(registeredCapability(Param::none).displayNote, "已探测：无思考参数");
    EXPECT_EQ(registeredCapability(Param::thinking).displayNote, "已探测：支持 thinking 思考参数");
}

// A wrong key answers 401: nothing is registered, and the probe with the right key decides.
TEST_F(AICapabilityProbeTest, AWrongKeyRegistersNothing) {
    FakeChatServer fake;
    // Two answers are queued because a 401 for the first candidate does not stop the probe from
    // trying the second.
    fake.enqueue(FakeChatServer::status(401, R"({"error":{"message":"invalid key"}})"));
    fake.enqueue(FakeChatServer::status(401, R"({"error":{"message":"invalid key"}})"));
    probeAndRegisterIfUnknown("Fresh-Model", fake.endpoint(), "sk-wrong");
    EXPECT_FALSE(AIEngineModelCapability::runtimeOverride("fresh-model"));
    EXPECT_EQ(AIEngineModelCapability::forModel("fresh-model"), AIEngineModelCapability::defaultCapability());

    fake.setProbeMode(true);
    probeAndRegisterIfUnknown("Fresh-Model", fake.endpoint(), "sk-right");
    const auto learned = AIEngineModelCapability::runtimeOverride("fresh-model");
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->reasoningParam, Param::reasoningEffort);
    // Two requests met the 401s and two more came with the right key, so the failed probe left no
    // verdict behind.
    EXPECT_EQ(fake.requests().size(), 4u);
}

TEST_F(AICapabilityProbeTest, ConcurrentProbesOfOneModelShareOneRun) {
    std::atomic<int> requests{0};
    std::atomic<bool> release{false};
    // Holds the first request open until release is set, so the other threads can arrive while the
    // run is unfinished.
    Sender slow = [&](const HTTPRequest&) {
        ++requests;
        while (!release) std::this_thread::yield();
        return std::pair<int, std::string>{200, ""};
    };
    // Sized before the threads start: each writes its own element, and the vector must not be
    // resized meanwhile.
    std::vector<Param> results(4);
    std::vector<std::thread> probes;
    for (int i = 0; i < 4; ++i)
        probes.emplace_back(
            [&, i] { results[i] = probeReasoning("https://probe.example/s", "k", "shared", slow).reasoningParam; });
    // The deadline keeps the test from hanging if no request is sent. The loop waits for one
    // request, not for four threads; a late thread finds the remembered 200 instead, which also
    // leaves the count at one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(qarn::testing::kPatience);
    while (requests == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    release = true;
    for (auto& t : probes) t.join();
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(results, std::vector<Param>(4, Param::thinking));
}

}  // namespace capability_probe_test
}  // namespace qarn
