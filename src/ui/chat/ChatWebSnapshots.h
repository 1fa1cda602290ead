#pragma once
// What the chat page shows of the assistant's state besides the conversation: the pending
// interaction (a question or a plan to approve), the goal, the creative brief and the steering
// queue. Plain values; times are milliseconds since 1970; identifiers are upper-case UUID texts.
// An optional member that is absent is left out of its JSON object, never written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/chat/AISession.h"
#include "model/document/CreativeBrief.h"
#include "platform/Json.h"

namespace qarn {

namespace ChatInteractionKind {
inline constexpr std::string_view clarification = "clarification";
inline constexpr std::string_view plan = "plan";
// The kinds mirrored to the page, and those the page may resolve. A high-risk confirmation is
// never one of them.
inline constexpr std::string_view mirrorKinds[] = {clarification, plan};
inline constexpr std::string_view resolveKinds[] = {clarification, plan};
}  // namespace ChatInteractionKind

struct ChatWebClarifyInteraction {
    std::string kind = std::string(ChatInteractionKind::clarification);
    std::string requestId;
    std::string question;
    std::string select;  // "text", "single" or "multi"
    std::vector<std::string> options;
    bool allowCustom = true;

    Json toJson() const;
    static ChatWebClarifyInteraction fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebClarifyInteraction&) const = default;
};

struct ChatWebPlanStep {
    std::string title;
    std::string detail;
    std::string scope;

    Json toJson() const;
    static ChatWebPlanStep fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebPlanStep&) const = default;
};

struct ChatWebPlanInteraction {
    std::string kind = std::string(ChatInteractionKind::plan);
    std::string requestId;
    std::string title;
    std::string summary;
    std::vector<ChatWebPlanStep> steps;

    Json toJson() const;
    static ChatWebPlanInteraction fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebPlanInteraction&) const = default;
};

// One flat object without a wrapper; "kind" tells the cases apart and is written as the case's
// constant whatever the payload's own field holds.
struct ChatWebInteractionSnapshot {
    std::variant<ChatWebClarifyInteraction, ChatWebPlanInteraction> payload;

    const std::string& kind() const;
    const std::string& requestId() const;

    Json toJson() const;
    // Fails with JsonError at "kind" ("未知交互形状 kind=" + the kind) for a kind of neither case,
    // and on a missing required key or a value of the wrong type; keys of the other case are ignored.
    static ChatWebInteractionSnapshot fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebInteractionSnapshot&) const = default;
};

struct ChatInteractionSnapshotBuilder {
    ChatInteractionSnapshotBuilder() = delete;
    // A pending clarification wins over a plan approval; neither gives none.
    static std::optional<ChatWebInteractionSnapshot> make(const std::optional<AISession::Clarification>& clarification,
                                                          const std::optional<AISession::PlanApproval>& planApproval);
};

struct ChatWebGoalPlanItem {
    std::string id;
    std::string content;
    std::string status;  // "pending", "inProgress" or "completed"

    Json toJson() const;
    static ChatWebGoalPlanItem fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebGoalPlanItem&) const = default;
};

struct ChatWebGoalIteration {
    int64_t iteration = 1;
    std::vector<ChatWebGoalPlanItem> items;
    double updatedAt = 0;

    Json toJson() const;
    static ChatWebGoalIteration fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebGoalIteration&) const = default;
};

struct ChatWebGoalVerification {
    int64_t iteration = 1;
    std::string outcome;
    double at = 0;
    std::optional<int64_t> anchorRowId;

    Json toJson() const;
    static ChatWebGoalVerification fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebGoalVerification&) const = default;
};

struct ChatWebGoalSnapshot {
    std::string targetId;
    std::string objective;
    std::optional<std::string> summaryTitle;
    int64_t timeUsedSeconds = 0;
    std::optional<int64_t> activeRunStartedAtMs;
    std::string status;  // "active", "verified", "paused" or "failed"
    int64_t iteration = 1;
    std::vector<ChatWebGoalVerification> verifications;
    std::vector<ChatWebGoalIteration> iterations;

    Json toJson() const;
    static ChatWebGoalSnapshot fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebGoalSnapshot&) const = default;
};

struct ChatWebBriefSnapshot {
    std::string vibe;
    std::string intentRhythm;
    std::string intentMelody;
    std::string intentHarmony;
    std::string intentLayering;
    std::string narrative;
    std::string boundary;
    std::string mix;
    double updatedAtMs = 0;

    Json toJson() const;
    static ChatWebBriefSnapshot fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebBriefSnapshot&) const = default;
};

struct ChatWebQueueItem {
    std::string id;
    std::string text;
    std::string kind;

    // One item per steering message, head first; text and kind unchanged.
    static ChatWebQueueItem from(const AISession::SteerQueueItem& item);

    Json toJson() const;
    static ChatWebQueueItem fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebQueueItem&) const = default;
};

}  // namespace qarn
