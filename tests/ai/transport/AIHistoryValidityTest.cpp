/*
 * Exercises the steps that keep a history acceptable as a request: trimming to a token budget and
 * message count, dropping calls and results that lack their partner, and moving results up behind
 * their calls. Histories are built from short helpers and compared through shape, which turns each
 * message into a compact string. The fixture points the state directory at a temporary home and
 * captures the log, because several tests check the logged reason as well as the resulting list.
 * The last test chains the steps in request order.
 */
#include "ai/transport/AIHistoryValidity.h"

#include <gtest/gtest.h>

#include "ai/transport/AIHistoryRegularizer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace history_validity_test {

using namespace AIHistoryValidity;
using AIService::AIToolCall;
using AIService::Message;

Message user(std::string text) { return Message{"user", std::move(text), {}, {}, {}, {}, {}, {}}; }
// Builds one call per id, all with the same function name and arguments, so tests differ in the
// ids alone. Without text the content stays nullopt.
Message assistant(std::vector<std::string> ids, std::optional<std::string> text = std::nullopt) {
    std::vector<AIToolCall> calls;
    for (auto& id : ids) calls.push_back({id, "f", "{}"});
    return Message{"assistant", std::move(text), std::move(calls), {}, {}, {}, {}, {}};
}
// A nullopt id and an empty string are different inputs: the first answers no call, the second
// answers a call whose id is also empty.
Message tool(std::optional<std::string> id, std::string text = "ok") {
    return Message{"tool", std::move(text), {}, {}, {}, std::move(id), {}, {}};
}
// A message whose token estimate is `tokens` (one per CJK character).
Message sized(const std::string& role, int tokens) {
    std::string text;
    for (int i = 0; i < tokens; ++i) text += "音";
    return Message{role, text, {}, {}, {}, {}, {}, {}};
}

// Writes role, then (result id), then [call ids], for example "assistant[xy]" or "tool(x)". Call
// ids are joined without a separator, so one-letter ids keep the output unambiguous. A present but
// empty id still prints "()".
std::vector<std::string> shape(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        std::string s = m.role;
        if (m.toolCallID) s += "(" + *m.toolCallID + ")";
        if (m.toolCalls && !m.toolCalls->empty()) {
            s += "[";
            for (const auto& c : *m.toolCalls) s += c.id;
            s += "]";
        }
        out.push_back(s);
    }
    return out;
}

class AIHistoryValidityTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so home_ must stay declared before state_,
    // which takes its path. The destructor body runs before the members go, so both resets happen
    // while the temporary home still exists.
    AIHistoryValidityTest() : home_(true), state_("XDG_STATE_HOME", home_.path().c_str()) {
        AppPaths::resetForTesting();
        AIDebug::enabled = true;
    }
    ~AIHistoryValidityTest() override {
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }
    qarn::testing::TempDir home_;
    qarn::testing::ScopedEnv state_;
    qarn::testing::LogCapture log_;
};

TEST_F(AIHistoryValidityTest, TrimmedHistory) {
    // Confirms the helper's estimate first, since the budget cases below do their sums with it.
    EXPECT_EQ(sized("user", 600).estimatedTokens(), 600);
    struct Case {
        std::string name;
        std::vector<Message> messages;
        // With nullopt the count limit alone decides.
        std::optional<int64_t> budget;
        int64_t maxCount;
        std::vector<std::string> kept;
    };
    // First case: 600 + 300 + 200 = 1100 exceeds 1000, while the newest two need 500 and stay. A
    // sum of exactly 1000 still fits. A call with its results is kept or dropped as a unit, and
    // the newest unit survives even when it breaks a limit by itself. In the foreign-id case the
    // whole run of results goes but the call stays.
    const std::vector<Case> cases = {
        {"budget keeps the newest two",
         {sized("user", 600), sized("assistant", 300), sized("user", 200)},
         1000,
         200,
         {"assistant", "user"}},
        {"budget reached exactly passes whole", {sized("user", 500), sized("user", 500)}, 1000, 200, {"user", "user"}},
        {"count is inclusive", {user("a"), user("b")}, std::nullopt, 2, {"user", "user"}},
        {"a call and its results are one block",
         {user("a"), assistant({"x", "y"}), tool("x"), tool("y")},
         std::nullopt,
         3,
         {"assistant[xy]", "tool(x)", "tool(y)"}},
        {"the block does not fit the count: older messages go",
         {user("a"), assistant({"x"}), tool("x")},
         std::nullopt,
         2,
         {"assistant[x]", "tool(x)"}},
        {"the newest block alone over the budget", {user("a"), sized("user", 5000)}, 1000, 200, {"user"}},
        {"the newest block alone over the count",
         {user("a"), assistant({"x", "y"}), tool("x"), tool("y")},
         std::nullopt,
         2,
         {"assistant[xy]", "tool(x)", "tool(y)"}},
        {"a result at the start or after a user message is dropped",
         {tool("x"), user("a"), tool("y")},
         std::nullopt,
         200,
         {"user"}},
        {"a run with a foreign id",
         {user("a"), assistant({"x", "y"}), tool("z"), tool("x")},
         std::nullopt,
         200,
         {"user", "assistant[xy]"}},
        {"results without identifiers answer nothing",
         {assistant({"x"}), tool(std::nullopt)},
         std::nullopt,
         200,
         {"assistant[x]"}},
        {"an empty but present id counts", {assistant({""}), tool("")}, std::nullopt, 200, {"assistant[]", "tool()"}},
        {"empty", {}, 10, 200, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(trimmedHistory(c.messages, c.budget, c.maxCount)), c.kept) << c.name;
}

TEST_F(AIHistoryValidityTest, SanitizeDropsOrphansWithTheirLogLines) {
    // y has no result, so the assistant message is dropped, and that in turn orphans the result
    // for x. Its log line therefore names the user message as the one before it.
    const auto kept = sanitizeHistory({user("a"), assistant({"x", "y"}), tool("x")});
    EXPECT_EQ(shape(kept), (std::vector<std::string>{"user"}));
    EXPECT_TRUE(log_.contains("TD-609 丢弃孤儿 assistant(tool_calls)：调用缺少 tool 响应 ids=x,y"));
    EXPECT_TRUE(
        log_.contains("TD-465 丢弃孤儿 tool 消息（无前置 assistant(tool_calls)） id=x name=? content=ok 前一条=user"));

    log_.clear();
    // The 60 characters are logged as 50; the text expected right after them proves the cut.
    Message named = tool("q", std::string(60, 'c'));
    named.name = "addTrack";
    EXPECT_TRUE(sanitizeHistory({named}).empty());
    EXPECT_TRUE(log_.contains("id=q name=addTrack content=" + std::string(50, 'c') + " 前一条=(历史开头)"));

    log_.clear();
    // Complete pairs survive side by side; the stray result s follows a tool message, which the
    // log names as its predecessor.
    EXPECT_EQ(shape(sanitizeHistory({assistant({"p"}), tool("p"), assistant({"r"}), tool("r"), tool("s")})),
              (std::vector<std::string>{"assistant[p]", "tool(p)", "assistant[r]", "tool(r)"}));
    EXPECT_TRUE(log_.contains("前一条=tool"));
    log_.clear();
    // A result without an id cannot answer k, so both messages go.
    EXPECT_TRUE(sanitizeHistory({assistant({"k"}), tool(std::nullopt)}).empty());
    EXPECT_TRUE(log_.contains("id=nil"));
}

TEST_F(AIHistoryValidityTest, RestoreAdjacency) {
    struct Case {
        std::string name;
        std::vector<Message> messages;
        std::vector<std::string> expected;
        bool repaired;
    };
    // Results keep their relative order when moved, and calls still lacking one, such as A, are
    // left without. When an id is called twice, the single result appears behind both calls, so
    // four messages become five.
    const std::vector<Case> cases = {
        {"a result behind a user message moves up",
         {assistant({"x"}), user("u"), tool("x")},
         {"assistant[x]", "tool(x)", "user"},
         true},
        {"interrupted run, another call's result",
         {assistant({"A", "B"}), user("u"), tool("B")},
         {"assistant[AB]", "tool(B)", "user"},
         true},
        {"already adjacent",
         {user("u"), assistant({"x", "y"}), tool("y"), tool("x"), user("v")},
         {"user", "assistant[xy]", "tool(y)", "tool(x)", "user"},
         false},
        {"two results of one call",
         {assistant({"x"}), user("u"), tool("x", "1"), tool("x", "2")},
         {"assistant[x]", "tool(x)", "tool(x)", "user"},
         true},
        {"an id called twice",
         {assistant({"x"}), user("u"), assistant({"x"}), tool("x")},
         {"assistant[x]", "tool(x)", "user", "assistant[x]", "tool(x)"},
         true},
    };
    for (const auto& c : cases) {
        // Without clearing, the line logged by an earlier case would make the unrepaired case
        // fail.
        log_.clear();
        EXPECT_EQ(shape(restoreToolAdjacency(c.messages)), c.expected) << c.name;
        EXPECT_EQ(log_.contains("TD-636 工具邻接重排"), c.repaired) << c.name;
    }
}

// The request path: regularizer, sanitise, trim, sanitise. A tool run cut by a user message
// gets an interruption result for the call that has none, and every result stands behind its call.
TEST_F(AIHistoryValidityTest, TheRequestPathOverAnInterruptedRun) {
    // The order matters. Sanitising first would drop the whole call message because A has no
    // result; regularising first supplies one. The second sanitising pass covers whatever trimming
    // leaves unpaired.
    auto prepare = [](const std::vector<Message>& history) {
        auto messages = AIHistoryRegularizer::regularize(history, AIHistoryRegularizer::Target::production());
        messages = sanitizeHistory(messages);
        messages = trimmedHistory(messages, std::nullopt, 200);
        return sanitizeHistory(messages);
    };
    const auto sent = prepare({assistant({"A", "B"}), user("u"), tool("B", "done")});
    ASSERT_EQ(shape(sent), (std::vector<std::string>{"assistant[AB]", "tool(A)", "tool(B)", "user"}));
    EXPECT_EQ(sent[1].content, "（工具调用已中断，未取得结果）");
    EXPECT_EQ(sent[2].content, "done");
}

}  // namespace history_validity_test
}  // namespace qarn
