/*
 * Checks the token arithmetic that decides how much of a chat fits into one model request. The
 * fixture's small vendor catalogue and an Inputs value give a context window, the window gives an
 * answer reserve, and the remaining budget drives the history functions: prune drops old messages,
 * foldOldRounds removes finished tool exchanges. Both return the new history together with what
 * was removed, or nothing when there is no change to make.
 */
#include "ai/chat/AIContextBudget.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/engine/AIEngineModelCapability.h"
#include "ai/transport/AIModelConfig.h"
#include "ai/transport/AIVendorCatalog.h"
#include "model/settings/AppSettings.h"

// Messages are written with designated initializers, leaving the other fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qarn {
namespace ai_context_budget_test {

using namespace AIContextBudget;
using AIService::AIToolCall;
using AIService::Message;

class AIContextBudgetTest : public ::testing::Test {
protected:
    ~AIContextBudgetTest() override { AIEngineModelCapability::resetForTesting(); }
    // Four models behind one endpoint. The windows 128000 and 200000 lie in the top reserve tier,
    // and 32768 is exactly the lower bound of the 4096 tier. Only toggle-model declares a
    // reasoning mode.
    const AIVendorCatalog catalog_ = AIVendorCatalog::decode(
        Json{{"vendors",
              {Json{{"id", "v"},
                    {"endpoints", {Json{{"id", "e"}, {"url", "https://v.example/v1"}}}},
                    {"models",
                     {Json{{"id", "wide-model"}, {"contextWindow", 128000}},
                      Json{{"id", "mid-model"}, {"contextWindow", 32768}},
                      Json{{"id", "toggle-model"}, {"contextWindow", 200000}, {"reasoningMode", "toggle"}},
                      Json{{"id", "zero-window"}, {"contextWindow", 0}}}}}}}}
            .dump());

    Inputs byok(std::string model) {
        Inputs inputs;
        inputs.model = std::move(model);
        inputs.endpoint = "https://v.example/v1/chat/completions";
        return inputs;
    }
};

TEST_F(AIContextBudgetTest, OutputReserveTiers) {
    // Each bound is inclusive and is tested together with the value one below it: 65536 still
    // reserves 8192, 65535 only 4096.
    const std::pair<int64_t, int64_t> tiers[] = {{128000, 16384}, {127999, 8192}, {65536, 8192},
                                                 {65535, 4096},   {32768, 4096},  {32767, 2048}};
    for (auto [window, reserve] : tiers) EXPECT_EQ(outputReserve(window), reserve) << window;
}

TEST_F(AIContextBudgetTest, RelayUsesItsRouteOrFixedLimits) {
    // toggle-model has a window of 200000 and reasoning is on, yet neither counts on the relay.
    // Without a route the fixed pair 65536 and 32768 applies; a route replaces both numbers.
    Inputs relay = byok("toggle-model");
    relay.isRelay = true;
    relay.reasoning = "enabled";
    EXPECT_EQ(contextTokenLimit(relay, catalog_), 65536);
    EXPECT_EQ(maxResponseTokens(relay, catalog_), 32768);
    relay.route = RouteLimits{100000, 5000};
    EXPECT_EQ(contextTokenLimit(relay, catalog_), 100000);
    EXPECT_EQ(maxResponseTokens(relay, catalog_), 5000);
}

TEST_F(AIContextBudgetTest, WindowFromCatalogueModelRulesAndLocalServer) {
    EXPECT_EQ(contextTokenLimit(byok("wide-model"), catalog_), 128000);
    EXPECT_EQ(maxResponseTokens(byok("wide-model"), catalog_), 16384);
    // A catalogue window of 0 counts as unknown, so the limit falls back to the rules for model
    // names.
    EXPECT_EQ(contextTokenLimit(byok("zero-window"), catalog_), AIModelConfig::contextLimit("zero-window"));

    // With the engine enabled, the local server's 8192 replaces the catalogue's 32768, and the
    // answer reserve drops to 2048 with it. A size of 0 or a disabled engine brings back 32768.
    Inputs local = byok("mid-model");
    local.endpoint = "http://127.0.0.1:8080/v1/chat/completions";
    local.localEngineEnabled = true;
    local.localContextSize = 8192;
    EXPECT_EQ(contextTokenLimit(local, catalog_), 8192);
    EXPECT_EQ(maxResponseTokens(local, catalog_), 2048);
    local.localContextSize = 0;
    EXPECT_EQ(contextTokenLimit(local, catalog_), 32768);
    local.localEngineEnabled = false;
    local.localContextSize = 8192;
    EXPECT_EQ(contextTokenLimit(local, catalog_), 32768) << "the server switched off leaves the window";
}

TEST_F(AIContextBudgetTest, ThinkingReserveOnlyWithReasoningEnabled) {
    // Thinking adds 8192 to the plain reserve of 16384, which makes 24576. mid-model has no
    // reasoning mode, so the same setting leaves its reserve at 4096.
    Inputs thinking = byok("toggle-model");
    thinking.reasoning = "enabled";
    EXPECT_EQ(maxResponseTokens(thinking, catalog_), 24576);
    thinking.reasoning = "disabled";
    EXPECT_EQ(maxResponseTokens(thinking, catalog_), 16384);
    Inputs plain = byok("mid-model");
    plain.reasoning = "enabled";
    EXPECT_EQ(maxResponseTokens(plain, catalog_), 4096);
}

TEST_F(AIContextBudgetTest, UserCapAndBudget) {
    Inputs inputs = byok("mid-model");
    // A cap can only lower the window: zero and negative values mean no cap, and 40000 is cut back
    // to 32768.
    const std::pair<int64_t, int64_t> caps[] = {{0, 32768}, {-5, 32768}, {40000, 32768}, {20000, 20000}};
    for (auto [cap, expected] : caps) {
        inputs.usageCap = cap;
        EXPECT_EQ(effectiveContextCap(inputs, catalog_), expected) << cap;
    }
    // 10000 - 2000 - 5000 leaves 3000, and the flag takes off another 1000. With 9000 the
    // difference is -4000, and the result stops at 0 instead of going negative.
    EXPECT_EQ(historyBudget(10000, 2000, 5000, false), 3000);
    EXPECT_EQ(historyBudget(10000, 2000, 5000, true), 2000);
    EXPECT_EQ(historyBudget(10000, 9000, 5000, false), 0);
    EXPECT_EQ(historyBudget(10000, 9000, 5000, true), 0);
}

TEST_F(AIContextBudgetTest, InputsComeFromTheSettings) {
    AppSettings settings;
    settings.aiModel = "m";
    settings.aiEndpoint = "http://localhost:1/v1";
    settings.localAIEngine.enabled = true;
    settings.localAIEngine.contextSize = 4096;
    settings.aiModelOverrides["m"].supportsImage = true;
    settings.aiReasoning = "enabled";
    settings.aiContextUsageCap = 9000;
    const Inputs inputs = Inputs::from(settings, false, std::nullopt);
    EXPECT_EQ(inputs.model, "m");
    EXPECT_EQ(inputs.supportsImageOverride, true);
    EXPECT_EQ(inputs.usageCap, 9000);
    EXPECT_TRUE(talksToLocalServer(inputs));
}

TEST_F(AIContextBudgetTest, EstimatesCountEachFieldAndMemoryMessage) {
    // Per field: "ab" (0) + "c" (0) is 0, where "abc" together would be 0 as well; ten ASCII
    // characters are three tokens, a Chinese character one.
    EXPECT_EQ(estimate("0123456789鼓"), 4);
    const std::vector<Message> history = {
        Message{.role = "user", .content = "0123456789"},
        Message{.role = "assistant", .content = "abc", .toolCalls = std::vector<AIToolCall>{{"abc", "abc", "abcd"}}},
    };
    // Each field is rounded down on its own: 3 for the user's text, 0 each for the reply, the
    // call's id and its name, 1 for the four-character arguments. Joined, the assistant's 13
    // characters would count at least 3.
    EXPECT_EQ(estimate(history), 3 + 0 + 0 + 0 + 1);
    EXPECT_FALSE(memoryMessageText({}));
    EXPECT_EQ(memoryMessageText({Message{.role = "user", .content = "甲"}, Message{.role = "user"},
                                 Message{.role = "assistant", .content = "乙"}}),
              std::string(memoryMessageHeader) + "甲\n乙");
}

TEST_F(AIContextBudgetTest, SchemaTokensAreCachedPerWhitelist) {
    SchemaTokenCache cache;
    int calls = 0;
    // Counts its calls, so a cache hit shows as an unchanged counter. The lengths tell the entries
    // apart: 20 characters are 6 tokens, 10 are 3. The lone byte 0xff is not valid UTF-8.
    auto tools = [&](const SchemaTokenCache::Whitelist& whitelist) -> std::optional<std::string> {
        ++calls;
        if (whitelist && whitelist->contains("bad")) return std::string("\xff");
        return std::string(whitelist ? 10 : 20, 'x');
    };
    EXPECT_EQ(cache.tokens(std::nullopt, tools), 6);
    EXPECT_EQ(cache.tokens(std::nullopt, tools), 6);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cache.tokens(std::set<std::string>{"a"}, tools), 3);
    EXPECT_EQ(calls, 2);
    // This third call yields 0 without displacing the earlier entry: {"a"} then gives 3 again with
    // no fourth call.
    EXPECT_EQ(cache.tokens(std::set<std::string>{"bad"}, tools), 0);
    EXPECT_EQ(cache.tokens(std::set<std::string>{"a"}, tools), 3) << "an unusable catalogue leaves the cache";
    EXPECT_EQ(calls, 3);
}

Message user(std::string text) { return Message{.role = "user", .content = std::move(text)}; }
Message reply(std::string text) { return Message{.role = "assistant", .content = std::move(text)}; }
Message call(std::vector<std::string> ids) {
    std::vector<AIToolCall> list;
    for (auto& id : ids) list.push_back({id, "addTrack", "{}"});
    return Message{.role = "assistant", .toolCalls = std::move(list)};
}
// Braced initializers are evaluated left to right, so the content reads id before it is moved
// from.
Message result(std::string id) { return Message{.role = "tool", .content = "ok " + id, .toolCallID = std::move(id)}; }

TEST_F(AIContextBudgetTest, CompleteToolPairs) {
    // An exchange counts only when every call in it is answered. Indexes 1 to 3 form one. The
    // message at 4 has no result for d, so the result for c at 5 is left out too, and z answers no
    // call.
    const std::vector<Message> messages = {user("u"),        call({"a", "b"}), result("a"), result("b"),
                                           call({"c", "d"}), result("c"),      result("z"), reply("r")};
    EXPECT_EQ(completeToolPairIndexes(messages), (std::set<size_t>{1, 2, 3}));
    EXPECT_TRUE(completeToolPairIndexes({user("u"), call({"a"})}).empty());
}

TEST_F(AIContextBudgetTest, PruneKeepsNewestAndRemovesEverythingElse) {
    std::vector<Message> history = {user(std::string(100, 'a')), reply(std::string(100, 'b')), user("0123456789"),
                                    reply("0123456789")};
    EXPECT_FALSE(prune(history, estimate(history))) << "a history at the budget stays";
    auto shrunk = prune(history, 6);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->history, (std::vector<Message>{history[2], history[3]}));
    EXPECT_EQ(shrunk->removed, (std::vector<Message>{history[0], history[1]}));
}

TEST_F(AIContextBudgetTest, PruneCountsOrphanResultsOfTheKeptTailAsRemoved) {
    // The orphan result lies inside the newest messages: trimming drops it though it is within the
    // budget, so it belongs to what was removed, and the first message is not.
    const std::vector<Message> history = {user(std::string(200, 'x')), user("q"), result("orphan"), reply("done")};
    // The three newest messages fit into 10 tokens, the 200-character one does not. Both lists
    // keep the original order.
    auto shrunk = prune(history, 10);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->history, (std::vector<Message>{history[1], history[3]}));
    EXPECT_EQ(shrunk->removed, (std::vector<Message>{history[0], history[2]}));
}

TEST_F(AIContextBudgetTest, FoldReplacesCompleteExchangesOfOldRounds) {
    const std::vector<Message> history = {
        user("1"),   call({"a"}), result("a"), reply("r1"), user("2"),   call({"b", "c"}),
        result("b"), reply("r2"), user("3"),   call({"d"}), result("d"), user("4"),
    };
    EXPECT_FALSE(foldOldRounds(history, 0));
    EXPECT_FALSE(foldOldRounds(history, 4));
    EXPECT_FALSE(foldOldRounds({user("1"), call({"a"}), result("a"), user("2")}, 1)) << "fewer than five messages";
    auto folded = foldOldRounds(history, 3);
    ASSERT_TRUE(folded);
    // Cut at the second user message; the half-answered exchange of round two stays anyway.
    EXPECT_EQ(folded->removed, (std::vector<Message>{history[1], history[2]}));
    // Only the call and its result go. The user's words and the final reply of round one stay, as
    // does everything from index 4 on.
    std::vector<Message> expected = {history[0], history[3]};
    expected.insert(expected.end(), history.begin() + 4, history.end());
    EXPECT_EQ(folded->history, expected);

    // The cut moves to the third user message, at index 8, which makes round two old as well.
    auto twoRounds = foldOldRounds(history, 2);
    ASSERT_TRUE(twoRounds);
    EXPECT_EQ(twoRounds->removed, (std::vector<Message>{history[1], history[2]}))
        << "an assistant message with an unanswered call stays with its one result";
}

}  // namespace ai_context_budget_test
}  // namespace qarn
