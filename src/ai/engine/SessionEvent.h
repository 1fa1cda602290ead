/*
 * Declares a log entry as shared fields plus a variant payload, with the conversions to and from
 * JSON. The kind is held twice, as SessionEvent::kind and as the variant's active case, and kindOf
 * gives the second. Adding a case touches several places: the enum, allSessionEventKinds, the
 * variant, and in SessionEvent.cpp the name table, the index table, the writer and the reader. The
 * structs compare member by member, so an absent optional and a present empty one are unequal.
 */
#pragma once
// One entry of a chat's event log, and its JSON form (the "events" array of the chat-history
// file, so every key and case name is fixed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/engine/AIEngineMessage.h"
#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

// The numeric values index the name table in SessionEvent.cpp, so a new kind goes at the end here
// and at the end of that table.
enum class SessionEventKind {
    userInput,
    assistantDelta,
    toolCalled,
    toolResult,
    permissionRequested,
    usageReport,
    steerQueued,
    compactApplied,
    turnEnded,
    request,
    systemReminder,
    steerApplied,
    turnStarted,
    approvalResolved,
};

// The reader recognises only the kinds listed here, and nothing at compile time checks the list
// against the enum.
inline constexpr SessionEventKind allSessionEventKinds[] = {
    SessionEventKind::userInput,   SessionEventKind::assistantDelta,      SessionEventKind::toolCalled,
    SessionEventKind::toolResult,  SessionEventKind::permissionRequested, SessionEventKind::usageReport,
    SessionEventKind::steerQueued, SessionEventKind::compactApplied,      SessionEventKind::turnEnded,
    SessionEventKind::request,     SessionEventKind::systemReminder,      SessionEventKind::steerApplied,
    SessionEventKind::turnStarted, SessionEventKind::approvalResolved};

const char* toString(SessionEventKind kind);
// Exact, case-sensitive.
std::optional<SessionEventKind> sessionEventKindFromString(std::string_view text);

// The log keeps these three strings and no image data.
struct AIEventImageRef {
    std::string id;
    std::string name;
    std::string mimeType;
    bool operator==(const AIEventImageRef&) const = default;
};

struct AIEventFileRef {
    std::string path;
    std::string name;
    std::string mimeType;
    int64_t bytes = 0;
    bool operator==(const AIEventFileRef&) const = default;
};

// The payload cases, named like their kinds.
namespace sessionevents {
struct UserInput {
    std::string text;
    std::optional<std::vector<AIEventImageRef>> images;
    std::optional<std::vector<AIEventFileRef>> files;
    bool operator==(const UserInput&) const = default;
};
// Replay does not join deltas: each one starts a new assistant message, so content has to hold the
// whole text of its message.
struct AssistantDelta {
    std::optional<std::string> content;
    std::optional<std::string> reasoning;
    bool operator==(const AssistantDelta&) const = default;
};
// The call's identifier is not here but in SessionEvent::toolCallId, and the same holds for
// ToolResult. arguments is kept as text and not parsed.
struct ToolCalled {
    std::string name;
    std::string arguments;
    bool operator==(const ToolCalled&) const = default;
};
struct ToolResult {
    std::optional<std::string> name;
    std::string content;
    bool operator==(const ToolResult&) const = default;
};
struct PermissionRequested {
    std::string tool;
    std::string reason;
    bool operator==(const PermissionRequested&) const = default;
};
struct ApprovalResolved {
    std::string tool;
    std::string decision;
    bool operator==(const ApprovalResolved&) const = default;
};
struct UsageReport {
    std::string querySource;
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
    int64_t attempt = 0;
    bool operator==(const UsageReport&) const = default;
};
struct SteerQueued {
    std::string text;
    std::optional<std::string> itemId;
    bool operator==(const SteerQueued&) const = default;
};
struct SteerApplied {
    std::string text;
    std::optional<std::string> itemId;
    bool operator==(const SteerApplied&) const = default;
};
struct SystemReminder {
    std::string text;
    bool operator==(const SystemReminder&) const = default;
};
struct Request {
    int64_t round = 0;
    int64_t attempt = 0;
    std::optional<std::string> model;
    int64_t messageCount = 0;
    bool operator==(const Request&) const = default;
};
// messages is the whole history after compaction: replay replaces the messages it had gathered
// with this list.
struct CompactApplied {
    std::string trigger;
    std::vector<AIEngineMessage> messages;
    bool operator==(const CompactApplied&) const = default;
};
struct TurnStarted {
    std::optional<std::string> model;
    std::optional<std::string> reasoningEffort;
    bool operator==(const TurnStarted&) const = default;
};
struct TurnEnded {
    std::string termination;
    int64_t rounds = 0;
    int64_t toolCallCount = 0;
    std::optional<std::string> failureCode;
    std::optional<std::string> finishReason;
    // Has three states: true, false, and absent, where the key is left out of the JSON.
    std::optional<bool> lastRoundEmpty;
    bool operator==(const TurnEnded&) const = default;
};
}  // namespace sessionevents

using SessionEventPayload =
    std::variant<sessionevents::UserInput, sessionevents::AssistantDelta, sessionevents::ToolCalled,
                 sessionevents::ToolResult, sessionevents::PermissionRequested, sessionevents::ApprovalResolved,
                 sessionevents::UsageReport, sessionevents::SteerQueued, sessionevents::SteerApplied,
                 sessionevents::SystemReminder, sessionevents::Request, sessionevents::CompactApplied,
                 sessionevents::TurnStarted, sessionevents::TurnEnded>;

// The kind named like the payload's case.
SessionEventKind kindOf(const SessionEventPayload& payload);

// A default event is consistent, since the variant's first case is UserInput and kind starts as
// userInput. Assigning payload later does not update kind, so code that builds an event sets both.
struct SessionEvent {
    // Written and read back, but replay goes by position in the list and does not consult it.
    int64_t seq = 0;
    std::string traceId;
    std::string sessionId;
    std::string turnId;
    SessionEventKind kind = SessionEventKind::userInput;
    std::optional<std::string> messageId;
    std::optional<std::string> toolCallId;
    SessionEventPayload payload;
    std::optional<Date> timestamp;
    bool operator==(const SessionEvent&) const = default;
};

// The timestamp is written with whole seconds ("2026-12-15T07:39:31Z").
Json toJson(const SessionEventPayload& payload);
Json toJson(const SessionEvent& event);
Json toJson(const std::vector<SessionEvent>& events);
// Throw JsonError with the key path of the first fault; a payload without exactly one case member
// fails with "Invalid number of keys found, expected one.".
SessionEventPayload sessionEventPayloadFromJson(const Json& value, const std::string& path = {});
// path is the prefix for the paths in errors; left empty, they start at this value.
SessionEvent sessionEventFromJson(const Json& value, const std::string& path = {});
std::vector<SessionEvent> sessionEventsFromJson(const Json& value, const std::string& path = {});

}  // namespace qarn
