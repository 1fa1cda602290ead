#pragma once
#include <string>
#include <vector>

#include "ai/chat/AIChatHistoryStore.h"
#include "platform/UUID.h"

namespace qarn::testing {

// How a reply of about 3 MB (as written) holds its bytes: in one long text; in 190 tool calls of
// 15.6 KB of arguments each (each under the text limit), ending on the tool round; in 2000 small
// tool calls; in 2500 progress cards; in 20000 change lines of one card; or in 5000 small events.
// And the everyday reply: a short text of about 1 KB.
enum class ReplyShape { longText, toolCalls, smallToolCalls, progressCards, changeLines, smallEvents, shortText };

inline constexpr ReplyShape allReplyShapes[] = {
    ReplyShape::longText,    ReplyShape::toolCalls,   ReplyShape::smallToolCalls, ReplyShape::progressCards,
    ReplyShape::changeLines, ReplyShape::smallEvents, ReplyShape::shortText};

inline const char* toString(ReplyShape shape) {
    switch (shape) {
        case ReplyShape::longText: return "longText";
        case ReplyShape::toolCalls: return "toolCalls";
        case ReplyShape::smallToolCalls: return "smallToolCalls";
        case ReplyShape::progressCards: return "progressCards";
        case ReplyShape::changeLines: return "changeLines";
        case ReplyShape::smallEvents: return "smallEvents";
        case ReplyShape::shortText: return "shortText";
    }
    return "";
}

// The user's message of turn `turn` and the last text of its reply (empty when the reply ends on
// its tool round), as `replies` writes them.
inline std::string requestText(int turn) { return "第 " + std::to_string(turn) + " 段"; }
inline std::string lastReplyText(ReplyShape shape, int turn) {
    if (shape == ReplyShape::toolCalls) return {};
    if (shape == ReplyShape::longText) return std::string(3u << 20, 'x');
    if (shape == ReplyShape::shortText) return "第 " + std::to_string(turn) + " 段写好了：" + std::string(1000, 's');
    return "第 " + std::to_string(turn) + " 段写好了";
}

// Adds turns `first` to `first + turns - 1` of a conversation of replies of `shape` to `payload`,
// with the events and cards a session keeps of them.
inline void addReplies(AIChatHistoryStore::HistoryPayload& payload, int first, int turns, ReplyShape shape) {
    namespace store = AIChatHistoryStore;
    using namespace sessionevents;
    const auto card = [](bool isUser, std::string text, std::string turnId) {
        return store::CardSnapshot{UUID::random(),
                                   isUser,
                                   std::move(text),
                                   std::nullopt,
                                   "auto",
                                   isUser ? "" : UUID::random().string(),
                                   false,
                                   false,
                                   isUser ? std::nullopt : std::optional<int64_t>(1050782),
                                   std::nullopt,
                                   false,
                                   std::nullopt,
                                   std::vector<std::string>{std::move(turnId)},
                                   std::nullopt};
    };
    for (int turn = first; turn < first + turns; ++turn) {
        const std::string turnId = UUID::random().string();
        const auto add = [&](const SessionEventPayload& event, std::optional<std::string> callId = std::nullopt) {
            payload.events.push_back(
                {static_cast<int64_t>(payload.events.size()), payload.traceId, payload.sessionId, turnId, kindOf(event),
                 callId ? std::nullopt : std::optional(UUID::random().string()), callId, event, Date::now()});
        };
        add(UserInput{requestText(turn), std::nullopt, std::nullopt});
        add(TurnStarted{"deepseek-chat", "high"});
        add(Request{1, 1, "deepseek-chat", 2 + 2 * turn});
        int calls = 0;
        size_t argumentBytes = 0;
        if (shape == ReplyShape::toolCalls) calls = 190, argumentBytes = 15600;
        if (shape == ReplyShape::smallToolCalls) calls = 2000, argumentBytes = 500;
        if (calls > 0) {
            add(AssistantDelta{std::nullopt, std::nullopt});
            for (int call = 0; call < calls; ++call) {
                const std::string head = R"({"track":"Lead","notes":")";
                add(ToolCalled{"addNotes", head + std::string(argumentBytes - head.size() - 2, 'n') + "\"}"},
                    "call_" + std::to_string(call));
            }
            for (int call = 0; call < calls; ++call)
                add(ToolResult{std::nullopt, "已写入 16 个音符"}, "call_" + std::to_string(call));
        }
        if (shape == ReplyShape::smallEvents)
            for (int round = 0; round < 5000; ++round) add(AssistantDelta{std::string(120, 'e'), std::nullopt});
        const std::string last = lastReplyText(shape, turn);
        add(UsageReport{"mainTurn", 2206, 1048576, 1});
        if (!last.empty()) add(AssistantDelta{last, std::nullopt});
        add(TurnEnded{"noToolCall", 1, calls, std::nullopt, "stop", false});

        payload.cards.push_back(card(true, requestText(turn), turnId));
        if (shape == ReplyShape::progressCards)
            for (int step = 0; step < 2500; ++step) {
                payload.cards.push_back(card(false, std::string(600, 'p'), turnId));
                payload.cards.back().isProgress = true;
            }
        store::CardSnapshot reply = card(false, last.empty() ? "已完成" : last, turnId);
        const int lines = shape == ReplyShape::changeLines ? 20000 : calls;
        if (lines > 0) {
            reply.changeItems.emplace();
            std::string summary;
            for (int line = 0; line < lines; ++line) {
                reply.changeItems->push_back(AIChangeItem(
                    "addNotes", "+ 音符 16 个 · 轨道「Lead」第 " + std::to_string(line) + " 小节", "Lead"));
                summary += (line ? "\n" : "") + reply.changeItems->back().line;
            }
            reply.changeSummary = summary;
        }
        payload.cards.push_back(std::move(reply));
    }
}

// The history of a conversation of `turns` replies of `shape`.
inline AIChatHistoryStore::HistoryPayload replies(int turns, ReplyShape shape) {
    AIChatHistoryStore::HistoryPayload payload = AIChatHistoryStore::emptyPayload();
    addReplies(payload, 0, turns, shape);
    return payload;
}

// The history of a conversation whose replies are 3 MiB of text each, with the events and cards a
// session keeps of a text reply.
inline AIChatHistoryStore::HistoryPayload longReplies(int turns) { return replies(turns, ReplyShape::longText); }

}  // namespace qarn::testing
