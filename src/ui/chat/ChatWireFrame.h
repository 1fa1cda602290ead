#pragma once
// The frames the native side hands to the chat page, each one JSON object with a "type" member,
// and the script text the shell evaluates in the page to deliver one. Also the pure builders of
// the snapshots the frames carry. Main thread; nothing here keeps state.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/chat/AISession.h"
#include "ai/engine/SessionEvent.h"
#include "ai/transport/AIServiceMessage.h"
#include "model/document/CreativeBrief.h"
#include "platform/Date.h"
#include "platform/Json.h"
#include "ui/chat/ChatWebConfigSnapshot.h"
#include "ui/chat/ChatWebSnapshots.h"

namespace qarn {

struct AppSettings;
class AISkillStore;

// The page's two colour schemes.
enum class ChatWebAppearance { dark, light };
std::string_view toString(ChatWebAppearance appearance);
// Exact raw value; any other text gives none.
std::optional<ChatWebAppearance> chatWebAppearanceFromString(std::string_view text);

// An image the user attached in the page, as a data URL.
struct ChatWebImageUpload {
    std::string dataUrl;
    std::string mimeType;
    std::string name;
    bool operator==(const ChatWebImageUpload&) const = default;
};

// A file the user attached in the page by reference.
struct ChatWebFileRef {
    std::string path;
    std::string name;
    std::string mimeType;
    int64_t bytes = 0;

    AIService::AIFileReference fileReference() const { return {path, name, mimeType, bytes}; }
    bool operator==(const ChatWebFileRef&) const = default;
};

struct ChatWireFrame {
    struct Theme {
        std::string appearance;
        std::map<std::string, std::string> palette;
        int64_t uiFontSizePx = 0;
        bool operator==(const Theme&) const = default;
    };
    struct Config {
        ChatWebConfigSnapshot snapshot;
        bool operator==(const Config&) const = default;
    };
    struct Stream {
        std::optional<std::string> content;
        std::optional<std::string> reasoning;
        bool operator==(const Stream&) const = default;
    };
    struct Events {
        std::vector<SessionEvent> events;
        bool operator==(const Events&) const = default;
    };
    struct Resync {
        int64_t schemaVersion = 0;
        std::string traceId;
        std::string sessionId;
        std::vector<SessionEvent> events;
        bool operator==(const Resync&) const = default;
    };
    struct Interaction {
        std::optional<ChatWebInteractionSnapshot> snapshot;
        bool operator==(const Interaction&) const = default;
    };
    struct Progress {
        std::string phase;
        int64_t step = 0;
        int64_t elapsedMs = 0;
        int64_t stalledMs = 0;
        std::optional<std::string> toolName;
        bool operator==(const Progress&) const = default;
    };
    struct LongTask {
        bool paused = false;
        bool operator==(const LongTask&) const = default;
    };
    struct Hello {
        bool operator==(const Hello&) const = default;
    };

    using Payload = std::variant<Theme, Config, Stream, Events, Resync, Interaction, Progress, LongTask, Hello>;
    // Replaces the JSON object of each event of an events or resync frame.
    using EventEnricher = std::function<Json(Json object, const SessionEvent& event)>;

    Payload payload;

    // "theme", "config", "stream", "events", "resync", "interaction", "progress", "longTask", "hello".
    std::string_view typeName() const;

    // None for a config frame whose snapshot cannot be encoded (a non-finite number, text that is
    // not UTF-8): that frame is not sent. An event that cannot be encoded is left out of its frame;
    // an interaction that cannot be encoded is sent as null.
    std::optional<Json> jsonObject(const EventEnricher& enrichEvent = {}) const;
    // "window.__td993Deliver && window.__td993Deliver(" + compact JSON with sorted keys and "/"
    // written "\/" + ")", without a semicolon or a line break; none when there is no object or
    // the writer refuses it.
    //
    // The page evaluates the text as script, not as JSON: a member named "__proto__" inside a
    // model-controlled value (an event's tool arguments, say) is an object literal's prototype
    // setter there, so the page receives it as the object's prototype and not as an own member.
    // The text is the page's contract and stays as it is; the page must not rely on such keys.
    std::optional<std::string> deliverJS(const EventEnricher& enrichEvent = {}) const;

    // The frame of a running turn's progress at `now`: elapsed time truncated toward zero and
    // not clamped, the silence since the last data clamped at 0.
    static ChatWireFrame progress(const AISession::AITurnProgress& p, Date now);
    // The four built-in slash commands, described in the current language at every call.
    static std::vector<ChatWebSlashCommand> slashCommandCatalog();

    static std::optional<ChatWebGoalSnapshot> goalWire(const std::optional<AISession::GoalState>& goal);
    // None for no brief or an empty one; texts are copied untrimmed.
    static std::optional<ChatWebBriefSnapshot> briefWire(const std::optional<CreativeBrief>& brief);

    // The configuration snapshot from the session (none: built from the settings alone), the
    // settings, the local engine's model options, the steering queue (none: the session's), the
    // skill store (none: the settings store's) and the draft. Never fails.
    static ChatWebConfigSnapshot configSnapshot(const AISession* session, const AppSettings& settings,
                                                const std::vector<ChatWebModelOption>& localModels,
                                                const std::optional<std::vector<AISession::SteerQueueItem>>& queue,
                                                const AISkillStore* skillStore, std::optional<std::string> draft);
    // Whether going from `prev` to `next` changes a configuration snapshot. The language is not
    // among the settings compared, although the slash-command descriptions follow it: the shell
    // sends a new config frame on a language change of its own accord.
    static bool configSettingsChanged(const AppSettings& prev, const AppSettings& next);
    // The model part of a snapshot ("model", "models", "reasoningNote", "reasoningMode",
    // "reasoningModes", "reasoningEffort", "reasoningEfforts", "windowTokens", those present);
    // none when the snapshot cannot be encoded.
    static std::optional<Json> modelConfigPayload(const ChatWebConfigSnapshot& snapshot);

    bool operator==(const ChatWireFrame&) const = default;
};

}  // namespace qarn
