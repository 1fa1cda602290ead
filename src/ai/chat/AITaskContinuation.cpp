/*
 * Decides by plain substring search whether a request is a long task and whether a reply ends it,
 * and builds the reminder for the next round. The functions keep no state. A phrase counts
 * wherever it stands in the text, so the order in which hasStopSignal tries its tables settles
 * mixed replies.
 */
#include "ai/chat/AITaskContinuation.h"

#include <algorithm>
#include <array>

#include "platform/Unicode.h"

namespace qarn::AITaskContinuation {

namespace {

constexpr std::array<std::string_view, 3> trackCreateActions = {"addCustomTrack", "addAudioTrack",
                                                                "addVocalSynthTrack"};
constexpr std::array<std::string_view, 5> contentWriteActions = {"writeNotes", "addNotes", "updateNotes",
                                                                 "generateAudio", "renderVocal"};

constexpr std::string_view longTaskPhrases[] = {
    "完整编曲", "编完整",   "整首",     "全曲",     "整曲",     "全篇",     "所有轨", "全部轨", "每条轨", "每个轨道",
    "每一条轨", "每个段落", "所有段落", "全部段落", "从头到尾", "全部做完", "都做完", "整套",   "整段"};
constexpr std::string_view donePhrases[] = {"已完成",   "已经完成", "全部完成", "任务完成", "工作完成",
                                            "全部做完", "都做完了", "已经做完", "已搞定",   "搞定了"};
constexpr std::string_view blockedPhrases[] = {"无法继续",     "无法完成",   "做不到",     "到此为止",   "先到这里",
                                               "我先停",       "先停在这里", "暂停在此",   "需要你确认", "需要你决定",
                                               "需要你提供",   "请你确认",   "请确认是否", "等你确认",   "等你决定",
                                               "等待你的确认", "等你回复",   "请回复"};
// Several of these contain `完成`, which is also a loosely done phrase, so they have to be tried
// before that table.
constexpr std::string_view notDonePhrases[] = {"未完成",   "没有完成", "没能完成", "尚未完成",
                                               "还没完成", "未能完成", "尚未写完", "还没写完"};
constexpr std::string_view looselyDonePhrases[] = {"完成", "做完了", "写好了", "改好了", "处理完了"};

template <class Phrases> bool containsAny(std::string_view text, const Phrases& phrases) {
    return std::any_of(std::begin(phrases), std::end(phrases),
                       [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

}  // namespace

bool isLongTaskPrompt(std::string_view text) {
    const std::string trimmed = unicode::trimmed(text);
    return !trimmed.empty() && containsAny(trimmed, longTaskPhrases);
}

bool hasStopSignal(std::string_view text) {
    const std::string trimmed = unicode::trimmed(text);
    if (trimmed.empty()) return false;
    // A reply such as `前奏已完成，副歌未完成` stops here on `已完成`. `鼓轨未完成` gets past this line and is
    // refused by the next one, while `编曲完成` reaches the loose table and stops.
    if (containsAny(trimmed, donePhrases) || containsAny(trimmed, blockedPhrases)) return true;
    if (containsAny(trimmed, notDonePhrases)) return false;
    return containsAny(trimmed, looselyDonePhrases);
}

// Looks at actions only, not at which track they touch: two tracks created and notes written to
// one of them already answers false.
bool needsFillInHint(const std::vector<AICommand>& appliedCommands) {
    const auto anyIn = [&](const auto& set) {
        return std::any_of(appliedCommands.begin(), appliedCommands.end(), [&](const AICommand& command) {
            return std::find(set.begin(), set.end(), command.action()) != set.end();
        });
    };
    return anyIn(trackCreateActions) && !anyIn(contentWriteActions);
}

// The reminder asks for the word `已完成`, which is in donePhrases, so a reply that follows it is
// recognised by hasStopSignal; change the two together. The fill-in sentence goes in before the
// closing bracket to keep the text one parenthesis.
std::string continuationReminder(bool fillInTracks) {
    std::string text =
        "（你正在执行长任务，上一轮只输出了文字。请继续完成剩余工作；若确实已完成，请明确说明「已完成」并给出结果；不要"
        "重复已完成的操作。";
    if (fillInTracks) text += "上一轮只创建了轨道/结构但还没有写入音符——请继续把已建轨道的音符/内容填完。";
    return text + "）";
}

}  // namespace qarn::AITaskContinuation
