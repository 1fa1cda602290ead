/*
 * Checks how a chat history is reshaped before sending: tool results are placed behind their
 * calls, results without a call turn into assistant summaries, and a stricter Anthropic pass fills
 * blank messages and merges neighbouring user messages. The small builders make input and expected
 * output alike, so whole messages can be compared with ==. regularize picks its rules by target,
 * while pairToolBlocks and applyAnthropicStructuralRules are also called directly to test one
 * stage at a time.
 */
#include "ai/transport/AIHistoryRegularizer.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

using AIService::AIToolCall;
using AIService::Message;

Message regUser(const std::string& text) { return Message{"user", text, {}, {}, {}, {}, {}, {}}; }
Message regCalls(std::vector<AIToolCall> calls) {
    return Message{"assistant", std::nullopt, calls, {}, {}, {}, {}, {}};
}
// The default name shows up in the summary label; passing nullopt leads to the unknown-tool label
// instead.
Message regResult(const std::string& id, const std::string& text, std::optional<std::string> name = "tool") {
    return Message{"tool", text, {}, {}, name, id, {}, {}};
}
// The result expected for a call that got none. It carries the call's own id and name, and its
// text must equal the produced text exactly.
Message regSynthetic(const AIToolCall& call) {
    return Message{"tool", "（工具调用已中断，未取得结果）", {}, {}, call.name, call.id, {}, {}};
}

TEST(AIHistoryRegularizerTest, PairsResultsWithTheirCalls) {
    const AIToolCall a{"A", "addTrack", "{}"}, b{"B", "addNote", "{}"};
    // A missing result is made up; a result after a user message is moved to its call.
    EXPECT_EQ(AIHistoryRegularizer::pairToolBlocks({regCalls({a, b}), regUser("u"), regResult("B", "ok")}),
              (std::vector<Message>{regCalls({a, b}), regSynthetic(a), regResult("B", "ok"), regUser("u")}));
    // A result that stands before its call moves after it.
    EXPECT_EQ(AIHistoryRegularizer::pairToolBlocks({regResult("A", "r"), regCalls({a})}),
              (std::vector<Message>{regCalls({a}), regResult("A", "r")}));
    // A second result for one call becomes a summary at its own place.
    const auto twice = AIHistoryRegularizer::pairToolBlocks(
        {regCalls({a}), regResult("A", "1"), regUser("u"), regResult("A", "2")});
    // The indexing below needs four entries: call, first result, user message, summary. ASSERT
    // stops the test before twice[3] could read past the end.
    ASSERT_EQ(twice.size(), 4u);
    EXPECT_EQ(twice[3].role, "assistant");
    EXPECT_EQ(twice[3].content, "［历史工具结果·tool］2");
    EXPECT_TRUE(AIHistoryRegularizer::pairToolBlocks({}).empty());
}

TEST(AIHistoryRegularizerTest, OrphansBecomeSummaries) {
    const auto out = AIHistoryRegularizer::pairToolBlocks(
        {regResult("X", "lost", std::nullopt), Message{"tool", "no id", {}, {}, "named", {}, {}, {}}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].content, "［历史工具结果·未知工具］lost");
    EXPECT_EQ(out[1].content, "［历史工具结果·named］no id");
    EXPECT_FALSE(out[0].toolCallID || out[0].name);

    // 800 characters pass whole; with the 801st the text is cut back to 800 and the truncation
    // marker is added.
    const std::string exact(800, 'x');
    EXPECT_EQ(AIHistoryRegularizer::downgradedSummary(regResult("X", exact)).content, "［历史工具结果·tool］" + exact);
    EXPECT_EQ(AIHistoryRegularizer::downgradedSummary(regResult("X", exact + "y")).content,
              "［历史工具结果·tool］" + exact + "…（已截断）");
}

TEST(AIHistoryRegularizerTest, AnthropicStructuralRules) {
    const Message empty{"assistant", "  ", {}, {}, {}, {}, {}, {}};
    const Message thoughtOnly{"assistant", std::nullopt, {}, "thinking", {}, {}, {}, {}};
    using Target = AIHistoryRegularizer::Target;
    // The blank answer stays as it is for the production target and is replaced for the Anthropic
    // family.
    EXPECT_EQ(AIHistoryRegularizer::regularize({regUser("q"), empty}, Target::production())[1].content, "  ");
    EXPECT_EQ(AIHistoryRegularizer::regularize({regUser("q"), empty}, {Target::Family::anthropicMessages})[1].content,
              "(no content)");
    // Not last: removed; last: keeps its place without its reasoning.
    const auto middle = AIHistoryRegularizer::applyAnthropicStructuralRules({regUser("a"), thoughtOnly, regUser("b")});
    ASSERT_EQ(middle.size(), 1u);  // the two user messages then merge
    EXPECT_EQ(middle[0].content, "a\nb");
    const auto last = AIHistoryRegularizer::applyAnthropicStructuralRules({regUser("a"), thoughtOnly});
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].content, "(no content)");
    EXPECT_FALSE(last[1].reasoningContent);

    Message withImage = regUser("img");
    withImage.images = std::vector<AIService::AIImageAttachment>{{"i", "n", "image/png", std::nullopt}};
    const auto merged = AIHistoryRegularizer::applyAnthropicStructuralRules(
        {regUser("1"), regUser("2"), regUser("3"), withImage, regUser("4")});
    // 1, 2 and 3 join into one message. The message with an image merges with neither neighbour,
    // so 4 stays alone and three messages remain.
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].content, "1\n2\n3");
    EXPECT_EQ(merged[1], withImage);

    EXPECT_EQ(targetFamilyFromString("anthropicMessages"), Target::Family::anthropicMessages);
    EXPECT_EQ(targetFamilyFromString("openai"), std::nullopt);
}

}  // namespace
}  // namespace qarn
