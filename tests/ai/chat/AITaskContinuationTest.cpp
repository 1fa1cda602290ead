/*
 * Pins the text rules that keep a long task going, by feeding them literal prompts, replies and
 * command lists: which prompts count as long tasks, which replies count as a stop, when a fill-in
 * hint is needed, and the exact wording of the reminder. Plain values go straight into the
 * functions, so the cases need no session and share no state.
 */
#include "ai/chat/AITaskContinuation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qarn {
namespace ai_task_continuation_test {

using namespace AITaskContinuation;

TEST(AITaskContinuationTest, LongTaskPrompts) {
    // The longest prompt here is a false row, so length must not decide. It names the chorus drums
    // and the bass, while the true rows speak of the whole song, every track or start to end.
    const std::pair<const char*, bool> table[] = {
        {" \n\t ", false},
        {"", false},
        {"帮我把整首歌编好", true},
        {"  给每条轨加点混响\n", true},
        {"把副歌的鼓加重一点，再调一下低音的音色和力度", false},
        {"每一条轨都要", true},
        {"从头到尾检查", true},
    };
    for (auto [text, expected] : table) EXPECT_EQ(isLongTaskPrompt(text), expected) << text;
}

TEST(AITaskContinuationTest, StopSignals) {
    const std::pair<const char*, bool> table[] = {
        {"全部完成，以下是结果", true},
        {"鼓轨已完成，贝斯未完成", true},  // the done group wins
        {"贝斯尚未完成", false},           // contains 完成 but says not yet
        {"贝斯还没完成，我继续", false},
        {"旋律写好了", true},
        {"和弦处理完了", true},
        {"接下来写鼓", false},
        {"", false},
        {"  \n", false},
        {"需要你确认调性", true},
        {"还没完成，请回复是否继续", true},  // blocked before not-yet-done
        {"完成", true},
    };
    for (auto [text, expected] : table) EXPECT_EQ(hasStopSignal(text), expected) << text;
}

TEST(AITaskContinuationTest, FillInHint) {
    // Parameters stay empty, so the action names alone decide.
    const auto commands = [](std::vector<const char*> actions) {
        std::vector<AICommand> list;
        for (const char* action : actions) list.emplace_back(action, Json::object());
        return list;
    };
    EXPECT_TRUE(needsFillInHint(commands({"addCustomTrack", "addCustomTrack"})));
    EXPECT_FALSE(needsFillInHint(commands({"addCustomTrack", "writeNotes"})));
    EXPECT_FALSE(needsFillInHint(commands({"writeNotes"})));
    EXPECT_FALSE(needsFillInHint({}));
    EXPECT_FALSE(needsFillInHint(commands({"addAudioTrack", "generateAudio"})));
    EXPECT_TRUE(needsFillInHint(commands({"addVocalSynthTrack", "setTempo"})));
}

TEST(AITaskContinuationTest, Reminder) {
    // The base leaves its full-width bracket open, so each expectation can place the hint before
    // the closing one.
    const std::string base =
        "（你正在执行长任务，上一轮只输出了文字。请继续完成剩余工作；若确实已完成，请明确说明「已完成」并给出结果；不要"
        "重复已完成的操作。";
    EXPECT_EQ(continuationReminder(false), base + "）");
    EXPECT_EQ(continuationReminder(true),
              base + "上一轮只创建了轨道/结构但还没有写入音符——请继续把已建轨道的音符/内容填完。" + "）");
}

}  // namespace ai_task_continuation_test
}  // namespace qarn
