#pragma once
#include <string>

#include "ai/chat/AIChatHistoryStore.h"
#include "platform/UUID.h"

namespace qarn::testing {

// The history of a conversation whose replies are 3 MiB of text each, with the events and cards a
// session keeps of a text reply.
inline AIChatHistoryStore::HistoryPayload longReplies(int turns) {
    namespace store = AIChatHistoryStore;
    using namespace sessionevents;
    const std::string reply(3u << 20, 'x');
    store::HistoryPayload payload = store::emptyPayload();
    for (int turn = 0; turn < turns; ++turn) {
        const std::string turnId = UUID::random().string();
        const std::string request = "第 " + std::to_string(turn) + " 段";
        const SessionEventPayload events[] = {UserInput{request, std::nullopt, std::nullopt},
                                              TurnStarted{"deepseek-chat", "high"},
                                              Request{1, 1, "deepseek-chat", 2 + 2 * turn},
                                              UsageReport{"mainTurn", 2206, 1048576, 1},
                                              AssistantDelta{reply, std::nullopt},
                                              TurnEnded{"noToolCall", 1, 0, std::nullopt, "stop", false}};
        for (const SessionEventPayload& event : events)
            payload.events.push_back({static_cast<int64_t>(payload.events.size()), payload.traceId, payload.sessionId,
                                      turnId, kindOf(event), UUID::random().string(), std::nullopt, event,
                                      Date::now()});
        for (const bool isUser : {true, false})
            payload.cards.push_back({UUID::random(), isUser, isUser ? request : reply, std::nullopt, "auto",
                                     isUser ? "" : UUID::random().string(), false, false,
                                     isUser ? std::nullopt : std::optional<int64_t>(1050782), std::nullopt, false,
                                     std::nullopt, std::vector<std::string>{turnId}, std::nullopt});
    }
    return payload;
}

}  // namespace qarn::testing
