/*
 * Checks the one-paragraph summary built from a list of chat messages. User texts become a list of
 * requests, tool calls become either readable edits or a query count, and a part with no entries
 * is left out. If no part remains, there is no summary at all.
 */
#include "ai/chat/AIConversationSummary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Messages are written with designated initializers, leaving the other fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qarn {
namespace ai_conversation_summary_test {

using AIService::AIToolCall;
using AIService::Message;

Message user(std::string text) { return Message{.role = "user", .content = std::move(text)}; }
Message calls(std::vector<AIToolCall> list) { return Message{.role = "assistant", .toolCalls = std::move(list)}; }

TEST(AIConversationSummaryTest, RequestsEditsAndQueriesInOrder) {
    const std::string hundred(100, 'a');
    // The bracketed reminder, the tool result and the system message add nothing, and the repeated
    // request is listed once. Both getInfo calls count as queries. The two broken calls, whose
    // arguments are an array and cut-off JSON, do not appear among the edits.
    const std::vector<Message> messages = {
        user("（系统提醒：继续）"),
        user("加一轨鼓"),
        calls({{"c1", "getInfo", R"({"query":"tracks"})"}, {"c2", "addCustomTrack", R"({"name":"Drums"})"}}),
        Message{.role = "tool", .content = "ok", .toolCallID = "c2"},
        Message{.role = "system", .content = "规则"},
        user("加一轨鼓"),
        user(hundred),
        calls({{"c3", "setTempo", R"({"tempo":120})"},
               {"c4", "broken", "[1]"},
               {"c5", "broken", "{"},
               {"c6", "getInfo", "{}"}}),
    };
    // The executed edits read as the change list reads them, not as tool names.
    EXPECT_EQ(AIConversationSummary::build(messages),
              "【对话摘要】用户要求：加一轨鼓；" + std::string(60, 'a') +
                  "\n已执行：+ 新增轨道「Drums」；~ 速度 → 120 BPM\n查询次数：2");
}

TEST(AIConversationSummaryTest, OnlyQueriesOrNothing) {
    // Queries are counted without regard to their arguments, so the unparsable "x" counts too.
    EXPECT_EQ(AIConversationSummary::build({calls({{"c1", "getInfo", "{}"}, {"c2", "getInfo", "x"}})}),
              "【对话摘要】查询次数：2");
    EXPECT_FALSE(AIConversationSummary::build({}));
    EXPECT_FALSE(AIConversationSummary::build({Message{.role = "tool", .content = "r", .toolCallID = "c"},
                                               Message{.role = "system", .content = "s"}, user("（提醒）"), user("")}));
}

TEST(AIConversationSummaryTest, RequestsAreCutByCharactersNotBytes) {
    std::string text;
    // Each 鼓 takes three bytes in UTF-8, so a cut at 60 bytes would leave only 20 of them.
    for (int i = 0; i < 70; ++i) text += "鼓";
    std::string expected;
    for (int i = 0; i < 60; ++i) expected += "鼓";
    EXPECT_EQ(AIConversationSummary::build({user(text)}), "【对话摘要】用户要求：" + expected);
}

}  // namespace ai_conversation_summary_test
}  // namespace qarn
