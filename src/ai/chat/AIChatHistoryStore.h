#pragma once
// The saved form of one chat thread: its event log, its cards and the turns a rewind cut. The
// session hands it to its history sink after each finished turn.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/SessionEvent.h"
#include "platform/Date.h"
#include "platform/UUID.h"

namespace qarn::AIChatHistoryStore {

inline constexpr int64_t currentSchemaVersion = 2;

// One chat card; its creation time and notice flag are not kept.
struct CardSnapshot {
    UUID id;
    bool isUser = false;
    std::string text;
    std::optional<std::string> changeSummary;
    std::string mode;
    std::string msgID;
    bool isGoalComplete = false;
    bool isPlanApproved = false;
    std::optional<int64_t> tokensUsed;
    std::optional<std::string> reasoning;
    bool isProgress = false;
    std::optional<bool> isGoalSet;
    std::optional<std::vector<std::string>> turnAnchors;
    bool operator==(const CardSnapshot&) const = default;
};

struct HistoryPayload {
    int64_t schemaVersion = currentSchemaVersion;
    std::string traceId;
    std::string sessionId;
    std::vector<SessionEvent> events;
    std::vector<CardSnapshot> cards;
    std::optional<Date> savedAt;
    std::optional<std::vector<std::string>> prunedTurnIds;
    bool operator==(const HistoryPayload&) const = default;
};

}  // namespace qarn::AIChatHistoryStore
