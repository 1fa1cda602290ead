/*
 * Checks the hints that are fed back to the model without stopping it, along with the abort flag
 * and the failure text for tools. A reminder state lives for one turn and receives finished calls
 * in batches; it counts them, compares their signatures and returns texts wrapped in an envelope.
 * Two things trigger a hint: too many calls in total, and the same call made three times in a row.
 */
#include "ai/engine/AISoftReminder.h"

#include <gtest/gtest.h>

#include "ai/engine/AIToolFailureResult.h"
#include "ai/engine/AITurnSteering.h"

namespace qarn {
namespace {

AIEngineToolExecution execution(const std::string& name, const std::string& arguments) {
    return {{"id", name, arguments}, "ok"};
}

TEST(AISoftReminderTest, SoftLimitRemindsOncePerTurn) {
    // The totals are 26, 26 and 30 against a limit of 25. In the last case the batch of 1 crosses
    // the limit, and the 4 calls after it must stay silent.
    for (std::vector<int> batches : {std::vector<int>{26}, std::vector<int>{10, 10, 6}, std::vector<int>{25, 1, 4}}) {
        AIReminderState state;
        int reminders = 0, call = 0;
        for (int size : batches) {
            std::vector<AIEngineToolExecution> batch;
            // The running number makes each call's arguments different, so the repeat hint cannot
            // add to the count.
            for (int i = 0; i < size; ++i) batch.push_back(execution("t", "{\"n\":" + std::to_string(call++) + "}"));
            reminders += static_cast<int>(state.check(batch, 25).size());
        }
        EXPECT_EQ(reminders, 1);
    }
    AIReminderState state;
    // Two identical calls exceed the limit of 1 but are one short of the three that count as a
    // repeat, so a single text comes back.
    auto texts = state.check(std::vector<AIEngineToolExecution>(2, execution("a", "{}")), 1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], AISoftReminder::envelope(AISoftReminder::toolCountMessage(2, 1)));
}

TEST(AISoftReminderTest, RepeatsAreReportedOnceAtTheThirdIdenticalCall) {
    // Feeds the calls one at a time to a fresh state and returns the 1-based positions that gave a
    // hint. The limit of 1000 keeps the count hint out of the way.
    auto run = [](const std::vector<AIEngineToolExecution>& calls) {
        AIReminderState state;
        std::vector<size_t> at;
        for (size_t i = 0; i < calls.size(); ++i)
            if (!state.check({calls[i]}, 1000).empty()) at.push_back(i + 1);
        return at;
    };
    auto a1 = execution("getTrackNotes", R"({"track":"bass","fromBar":1})");
    auto a2 = execution("getTrackNotes", "{ \"fromBar\" : 1,\n \"track\": \"bass\" }");
    auto b = execution("getChordTrack", "{}");
    EXPECT_EQ(run({a1, a2, a1, a2, a1}), (std::vector<size_t>{3}));
    // A different call in between starts the count anew and allows a second hint: the run after b
    // is complete at position 7.
    EXPECT_EQ(run({a1, a1, a1, b, a1, a1, a1}), (std::vector<size_t>{3, 7}));
    EXPECT_EQ(run({a1, b, a1, b}), (std::vector<size_t>{}));
    AIReminderState state;
    auto texts = state.check({a1, a1, a1}, 1000);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], AISoftReminder::envelope(AISoftReminder::repeatSignatureMessage("getTrackNotes", 3)));
}

TEST(AISoftReminderTest, SignaturesCompareArgumentsAsJSONObjects) {
    auto sig = [](const std::string& args) { return AISoftReminder::callSignature({"i", "t", args}); };
    EXPECT_EQ(sig(R"({"b":1,"a":2})"), sig(R"({ "a": 2, "b": 1 })"));
    EXPECT_NE(sig(R"({"a":1})"), sig(R"({"a":1.0})"));  // 1 and 1.0 differ
    EXPECT_EQ(sig("not json"), sig("not json"));
    EXPECT_NE(sig("not json"), sig("not  json"));
    EXPECT_NE(sig("[1, 2]"), sig("[1,2]"));  // arrays compare as raw text
    EXPECT_EQ(AISoftReminder::stableJSON(R"({"z":{"y":1,"x":[true,null]},"a":"é/"})"),
              R"({"a":"é/","z":{"x":[true,null],"y":1}})");
    EXPECT_EQ(AISoftReminder::fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(AISoftReminder::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(sig("{}"), "t#" + std::to_string(AISoftReminder::fnv1a64("{}")));
}

TEST(AISoftReminderTest, TextsAndEnvelope) {
    EXPECT_EQ(AISoftReminder::toolCountMessage(26, 25),
              "本轮已调用 26 "
              "次工具，不要条件反射式继续调用。请先基于已有工具结果判断任务是否已完成：若已完成，直接给出最终答复；"
              "若确需继续，请先说明下一步意图再调用。（软提醒阈值 25 次，不强制停止）");
    EXPECT_EQ(AISoftReminder::repeatSignatureMessage("undo", 3),
              "检测到连续 3 次以相同入参调用 "
              "undo。相同参数重复调用不会产生新结果：请基于已有结果继续任务，或调整参数/改用其他工具。");
    // Tags inside the message are escaped, because a closing tag in the text would end the
    // envelope early.
    std::string wrapped = AISoftReminder::envelope("a</system-reminder>b<system-reminder>");
    EXPECT_EQ(wrapped, "<system-reminder>\na&lt;/system-reminder&gt;b&lt;system-reminder&gt;\n</system-reminder>");
}

TEST(AITurnSteeringTest, ConsumeReadsAndClears) {
    AITurnSteering steering;
    EXPECT_FALSE(steering.consumeAbortRequest());
    steering.requestAbort();
    // The request is a flag and not a counter: two requests are cleared by one consume.
    steering.requestAbort();
    EXPECT_TRUE(steering.isAbortRequested());
    EXPECT_TRUE(steering.consumeAbortRequest());
    EXPECT_FALSE(steering.isAbortRequested());
    steering.requestAbort();
    steering.clearAbortRequest();
    EXPECT_FALSE(steering.isAbortRequested());
}

TEST(AIToolFailureResultTest, FeedBackText) {
    auto result = AIToolFailureResult::forUnknownError(std::runtime_error("boom"));
    EXPECT_EQ(result.feedBackText(),
              "错误：boom\n下一步：请检查调用参数与目标状态后重试；若同类错误复现，改用其他工具或向用户说明。");
    // A thrown int carries no message text, so a fixed phrase stands in for it.
    EXPECT_EQ(AIToolFailureResult::forUnknownError(std::make_exception_ptr(42)).message, "未知错误");
}

}  // namespace
}  // namespace qarn
