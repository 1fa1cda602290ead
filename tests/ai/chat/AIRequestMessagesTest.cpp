/*
 * Checks how the messages of one chat request are put together and how an overlong getInfo answer
 * is cut. modeMessages gets an Inputs value holding system text, skill, memory anchors, history
 * and the user's turn, and the tests compare the order, number and content of what comes back. The
 * history tests add a regularization target or a token budget to the same inputs.
 * truncateGetInfoResult is run apart from that, with limits of 1200 for a line and 4000 for the
 * total.
 */
#include "ai/chat/AIRequestMessages.h"

#include <gtest/gtest.h>

#include "ai/chat/AIContextBudget.h"
#include "platform/Unicode.h"

// Messages are written with designated initializers, leaving the other fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qarn {
namespace ai_request_messages_test {

using namespace AIRequestMessages;
using AIService::AIFileReference;
using AIService::AIImageAttachment;
using AIService::AIToolCall;
using AIService::Message;

// The other fields keep their defaults, so comparing whole messages also shows that nothing else
// was set on them.
Message text(std::string role, std::string content) {
    return Message{.role = std::move(role), .content = std::move(content)};
}

TEST(AIRequestMessagesTest, MinimalTurnIsSystemAndUser) {
    // An empty summary counts as none: the system text gets no trailing blank lines. A real one is
    // appended to the system message and does not become a message of its own.
    Inputs inputs{.systemContent = "SYS", .summary = std::string(), .userContent = "你好"};
    EXPECT_EQ(modeMessages(inputs), (std::vector<Message>{text("system", "SYS"), text("user", "你好")}));
    inputs.summary = "【对话摘要】x";
    EXPECT_EQ(modeMessages(inputs)[0].content, "SYS\n\n【对话摘要】x");
}

TEST(AIRequestMessagesTest, OrderIsSystemSkillHistoryMemoryUser) {
    // The middle anchor has no content and is left out of the memory text, which joins 甲 and 丙
    // with one line break.
    Inputs inputs{.systemContent = "SYS",
                  .skillMessage = text("user", "SKILL"),
                  .anchors = {text("user", "甲"), Message{.role = "user"}, text("assistant", "丙")},
                  .history = {text("user", "h1"), text("assistant", "h2")},
                  .userContent = "now"};
    const auto messages = modeMessages(inputs);
    std::vector<std::string> contents;
    for (const auto& m : messages) contents.push_back(m.content.value_or("<none>"));
    EXPECT_EQ(contents,
              (std::vector<std::string>{"SYS", "SKILL", "h1", "h2",
                                        std::string(AIContextBudget::memoryMessageHeader) + "甲\n丙", "now"}));
    EXPECT_EQ(messages[4].role, "user");
}

TEST(AIRequestMessagesTest, UserMessageFromFilesImagesOrText) {
    const std::vector<AIImageAttachment> images = {{"I", "i.png", "image/png", std::nullopt}};
    const std::vector<AIFileReference> files = {{"/a", "a", "text/plain", 1}, {"/b", "b", "text/plain", 2}};
    Inputs filesOnly{.systemContent = "S", .userImages = images, .userFiles = files};
    const Message dragged = modeMessages(filesOnly).back();
    // Each file adds a line with its path and a blank line closes the list, even though no user
    // text follows.
    EXPECT_EQ(dragged.content, "[用户拖入文件：/a]\n[用户拖入文件：/b]\n\n");
    EXPECT_EQ(dragged.files, files);
    EXPECT_EQ(dragged.images, images);

    Inputs imageOnly{.systemContent = "S", .userImages = images};
    const Message image = modeMessages(imageOnly).back();
    // With only images the content is an empty string, not an absent one.
    EXPECT_EQ(image.content, std::string());
    EXPECT_EQ(image.images, images);
    EXPECT_FALSE(image.files);

    Inputs withText{
        .systemContent = "S", .userContent = "t", .userImages = images, .userFiles = std::vector<AIFileReference>{}};
    // The empty file list is treated as no files: the expected message leaves that field unset.
    EXPECT_EQ(modeMessages(withText).back(), (Message{.role = "user", .content = "t", .images = images}));

    Inputs nothing{.systemContent = "S", .userContent = "", .userImages = std::vector<AIImageAttachment>{}};
    // Empty text and an empty image list do not make a user turn, so only the system message is
    // left.
    EXPECT_EQ(modeMessages(nothing).size(), 1u);
}

TEST(AIRequestMessagesTest, LostToolResultIsPairedWithATargetAndDroppedWithout) {
    // A tool call that has no result after it in the history.
    const Message call{.role = "assistant", .toolCalls = std::vector<AIToolCall>{{"c1", "addTrack", "{}"}}};
    Inputs inputs{.systemContent = "S", .history = {text("user", "u"), call}};
    // Without a target the unanswered call is dropped, leaving the system message and "u".
    auto without = modeMessages(inputs);
    ASSERT_EQ(without.size(), 2u);
    EXPECT_EQ(without[1].content, "u");
    inputs.regularization = AIHistoryRegularizer::Target::production();
    auto with = modeMessages(inputs);
    // With a target the call stays and a tool message with its id "c1" is added after it, so the
    // call has an answer.
    ASSERT_EQ(with.size(), 4u);
    EXPECT_EQ(with[2], call);
    EXPECT_EQ(with[3].role, "tool");
    EXPECT_EQ(with[3].toolCallID, "c1");
}

TEST(AIRequestMessagesTest, HistoryKeepsAtMostMaxCountNewest) {
    Inputs inputs{.systemContent = "S"};
    for (int i = 0; i < 250; ++i)
        inputs.history.push_back(text(i % 2 ? "assistant" : "user", "message " + std::to_string(i)));
    const auto all = modeMessages(inputs);
    // 250 messages are cut to the newest 200, numbers 50 to 249, and the system message makes 201.
    ASSERT_EQ(all.size(), 201u);
    EXPECT_EQ(all[1].content, "message 50");
    inputs.budgetTokens = 0;
    EXPECT_EQ(modeMessages(inputs).size(), 2u) << "the newest message stays even over the budget";
}

struct CutCase {
    const char* name;
    std::string text;
    std::string expected;
};

class GetInfoCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(GetInfoCutTest, Cuts) { EXPECT_EQ(truncateGetInfoResult(GetParam().text, 1200, 4000), GetParam().expected); }

std::string repeated(std::string_view unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

// The result has count × length characters plus count − 1 line breaks.
std::string lines(int count, int length) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "\n" : "") + repeated("x", length);
    return out;
}

// Limits count characters, not bytes, and line breaks are free. Four lines of 1000 use up the 4000
// and the fifth is dropped without a marker; three lines of 1100 leave 4000 − 3300 = 700 for the
// fourth. A single line of 3999 stays whole despite the line limit, since the total is not
// exceeded.
INSTANTIATE_TEST_SUITE_P(Cases, GetInfoCutTest,
                         ::testing::Values(CutCase{"withinTotalStaysWhole", repeated("音", 3999), repeated("音", 3999)},
                                           CutCase{"longLineIsCutAndMarked", repeated("音", 5000),
                                                   repeated("音", 1200) + "…（结果过长已截断，请缩小查询范围）"},
                                           CutCase{"fifthLineDropped", lines(5, 1000), lines(4, 1000)},
                                           CutCase{"lastLineCutToWhatIsLeft", lines(4, 1100),
                                                   lines(3, 1100) + "\n" + repeated("x", 700) +
                                                       "…（结果过长已截断，请缩小查询范围）"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AIRequestMessagesTest, CutMarkerCountsInTheTotal) {
    const std::string cut = truncateGetInfoResult(repeated("x", 5000), 1200, 4000);
    // 1200 characters kept plus the 18 of the marker.
    EXPECT_EQ(unicode::characterCount(cut), 1218u);
    EXPECT_TRUE(cut.ends_with(getInfoCutMarker));
    // 4 lines of 1200: each cut line uses 1218, so the fourth gets 4000 − 3654 = 346.
    const std::string four = truncateGetInfoResult(lines(4, 1300), 1200, 4000);
    // The whole comes to 4021: the 3 line breaks and the last line's marker are not taken from the
    // 4000.
    EXPECT_EQ(unicode::characterCount(four), 3 * 1218u + 3 + 346 + 18);
}

}  // namespace ai_request_messages_test
}  // namespace qarn
