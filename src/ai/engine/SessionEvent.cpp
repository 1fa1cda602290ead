/*
 * Writes session events to JSON and reads them back. On the way out, toJson for an event writes
 * the shared fields and wraps the payload in an object whose single key is the case name, with
 * PayloadWriter supplying the value. On the way in, sessionEventFromJson reads the shared fields,
 * sessionEventPayloadFromJson finds the case key, and readCaseValue builds the struct. Both
 * directions use one table of names, and the reader hands a key path down so that a JsonError can
 * say where the fault is. Writer and reader have to change together, key by key.
 */
#include "ai/engine/SessionEvent.h"

#include <nlohmann/json.hpp>

namespace qarn {
namespace {

using namespace sessionevents;

// Indexed by the enum's numeric value, so the order here has to be that of SessionEventKind:
// approvalResolved is 13 and takes the fourteenth name. The strings are also the payload keys in
// stored logs, so changing one makes existing entries unreadable.
constexpr const char* kindNames[] = {"userInput",           "assistantDelta",  "toolCalled",     "toolResult",
                                     "permissionRequested", "usageReport",     "steerQueued",    "compactApplied",
                                     "turnEnded",           "request",         "systemReminder", "steerApplied",
                                     "turnStarted",         "approvalResolved"};

// An absent value leaves the key out instead of writing null, while a present empty string is
// written, so the two stay apart in the JSON.
void putOptional(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

// With an empty path the key stands alone, without a leading dot; with "payload" the result is
// "payload.userInput".
std::string joinPath(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

Json imageJson(const AIEventImageRef& image) {
    return Json{{"id", image.id}, {"name", image.name}, {"mimeType", image.mimeType}};
}

Json fileJson(const AIEventFileRef& file) {
    return Json{{"path", file.path}, {"name", file.name}, {"mimeType", file.mimeType}, {"bytes", file.bytes}};
}

// std::visit picks the overload for the case held, and a new payload case without one here does
// not compile. Each overload returns a JSON object, since the reader refuses a case value of
// another type. Optional fields are added after the required ones so that they can be left out.
struct PayloadWriter {
    Json operator()(const UserInput& p) const {
        Json o{{"text", p.text}};
        // A present but empty list is written as [], which keeps it apart from an absent one,
        // whose key is left out.
        if (p.images) {
            Json list = Json::array();
            for (const auto& image : *p.images) list.push_back(imageJson(image));
            o["images"] = std::move(list);
        }
        if (p.files) {
            Json list = Json::array();
            for (const auto& file : *p.files) list.push_back(fileJson(file));
            o["files"] = std::move(list);
        }
        return o;
    }
    Json operator()(const AssistantDelta& p) const {
        // Starts as an object because a default Json is null; with both fields absent the value is
        // {} and still passes the reader's object check.
        Json o = Json::object();
        putOptional(o, "content", p.content);
        putOptional(o, "reasoning", p.reasoning);
        return o;
    }
    Json operator()(const ToolCalled& p) const { return Json{{"name", p.name}, {"arguments", p.arguments}}; }
    Json operator()(const ToolResult& p) const {
        Json o{{"content", p.content}};
        putOptional(o, "name", p.name);
        return o;
    }
    Json operator()(const PermissionRequested& p) const { return Json{{"tool", p.tool}, {"reason", p.reason}}; }
    Json operator()(const ApprovalResolved& p) const { return Json{{"tool", p.tool}, {"decision", p.decision}}; }
    Json operator()(const UsageReport& p) const {
        return Json{{"querySource", p.querySource},
                    {"promptTokens", p.promptTokens},
                    {"completionTokens", p.completionTokens},
                    {"attempt", p.attempt}};
    }
    Json operator()(const SteerQueued& p) const {
        Json o{{"text", p.text}};
        putOptional(o, "itemId", p.itemId);
        return o;
    }
    Json operator()(const SteerApplied& p) const {
        Json o{{"text", p.text}};
        putOptional(o, "itemId", p.itemId);
        return o;
    }
    Json operator()(const SystemReminder& p) const { return Json{{"text", p.text}}; }
    Json operator()(const Request& p) const {
        Json o{{"round", p.round}, {"attempt", p.attempt}, {"messageCount", p.messageCount}};
        putOptional(o, "model", p.model);
        return o;
    }
    Json operator()(const CompactApplied& p) const {
        Json list = Json::array();
        for (const auto& message : p.messages) list.push_back(toJson(message));
        return Json{{"trigger", p.trigger}, {"messages", std::move(list)}};
    }
    Json operator()(const TurnStarted& p) const {
        Json o = Json::object();
        putOptional(o, "model", p.model);
        putOptional(o, "reasoningEffort", p.reasoningEffort);
        return o;
    }
    Json operator()(const TurnEnded& p) const {
        Json o{{"termination", p.termination}, {"rounds", p.rounds}, {"toolCallCount", p.toolCallCount}};
        putOptional(o, "failureCode", p.failureCode);
        putOptional(o, "finishReason", p.finishReason);
        // Written only when set, so an absent value stays different from false; putOptional takes
        // strings only, hence the separate line.
        if (p.lastRoundEmpty) o["lastRoundEmpty"] = *p.lastRoundEmpty;
        return o;
    }
};

// The values fill the struct by position. Swapping two strings here would still compile and put
// them in the wrong fields.
AIEventImageRef imageFrom(const JsonReader& r) {
    return {r.require<std::string>("id"), r.require<std::string>("name"), r.require<std::string>("mimeType")};
}

AIEventFileRef fileFrom(const JsonReader& r) {
    return {r.require<std::string>("path"), r.require<std::string>("name"), r.require<std::string>("mimeType"),
            r.require<int64_t>("bytes")};
}

// An absent key gives nullopt, so a missing list is told apart from one that is present and empty.
// fn builds one T from the reader of one element.
template <class T, class Fn>
std::optional<std::vector<T>> optionalObjects(const JsonReader& r, std::string_view key, Fn fn) {
    if (!r.has(key)) return std::nullopt;
    return r.objects(key, fn);
}

// Builds the struct for the case that the payload's key named. r already stands on the case's
// value and carries its path. Fields are given by position, in the order SessionEvent.h declares
// them, so a reordering there has to be repeated here.
SessionEventPayload readCaseValue(SessionEventKind kind, const JsonReader& r) {
    switch (kind) {
        case SessionEventKind::userInput:
            return UserInput{r.require<std::string>("text"), optionalObjects<AIEventImageRef>(r, "images", imageFrom),
                             optionalObjects<AIEventFileRef>(r, "files", fileFrom)};
        case SessionEventKind::assistantDelta:
            return AssistantDelta{r.optional<std::string>("content"), r.optional<std::string>("reasoning")};
        case SessionEventKind::toolCalled:
            return ToolCalled{r.require<std::string>("name"), r.require<std::string>("arguments")};
        case SessionEventKind::toolResult:
            return ToolResult{r.optional<std::string>("name"), r.require<std::string>("content")};
        case SessionEventKind::permissionRequested:
            return PermissionRequested{r.require<std::string>("tool"), r.require<std::string>("reason")};
        case SessionEventKind::approvalResolved:
            return ApprovalResolved{r.require<std::string>("tool"), r.require<std::string>("decision")};
        case SessionEventKind::usageReport:
            return UsageReport{r.require<std::string>("querySource"), r.require<int64_t>("promptTokens"),
                               r.require<int64_t>("completionTokens"), r.require<int64_t>("attempt")};
        case SessionEventKind::steerQueued:
            return SteerQueued{r.require<std::string>("text"), r.optional<std::string>("itemId")};
        case SessionEventKind::steerApplied:
            return SteerApplied{r.require<std::string>("text"), r.optional<std::string>("itemId")};
        case SessionEventKind::systemReminder: return SystemReminder{r.require<std::string>("text")};
        case SessionEventKind::request:
            return Request{r.require<int64_t>("round"), r.require<int64_t>("attempt"), r.optional<std::string>("model"),
                           r.require<int64_t>("messageCount")};
        case SessionEventKind::compactApplied: {
            // Checked before the trigger is read, so an entry lacking both keys is reported for
            // its messages.
            if (!r.has("messages")) r.fail("messages", "required key is missing");
            return CompactApplied{r.require<std::string>("trigger"),
                                  r.listOf("messages", [](const Json& item, const std::string& itemPath) {
                                      return messageFromJson(item, itemPath);
                                  })};
        }
        case SessionEventKind::turnStarted:
            return TurnStarted{r.optional<std::string>("model"), r.optional<std::string>("reasoningEffort")};
        case SessionEventKind::turnEnded:
            return TurnEnded{r.require<std::string>("termination"),   r.require<int64_t>("rounds"),
                             r.require<int64_t>("toolCallCount"),     r.optional<std::string>("failureCode"),
                             r.optional<std::string>("finishReason"), r.optional<bool>("lastRoundEmpty")};
    }
    // Reached only if kind holds a number that is no enumerator, since the switch returns for each
    // named kind; without it such a value would run off the end of the function.
    return SystemReminder{};
}

}  // namespace

const char* toString(SessionEventKind kind) { return kindNames[static_cast<size_t>(kind)]; }

// Tries the kinds in allSessionEventKinds one by one against their toString names. A kind missing
// from that array could be written but not read back.
std::optional<SessionEventKind> sessionEventKindFromString(std::string_view text) {
    for (SessionEventKind kind : allSessionEventKinds)
        if (text == toString(kind)) return kind;
    return std::nullopt;
}

SessionEventKind kindOf(const SessionEventPayload& payload) {
    // Follows the order of the variant, which differs from that of the enum. Index 5 is
    // ApprovalResolved, while enum value 5 is usageReport, so casting the index would name the
    // wrong kind. The assertion below compares lengths only; the order has to be kept by hand.
    static constexpr SessionEventKind byIndex[] = {SessionEventKind::userInput,
                                                   SessionEventKind::assistantDelta,
                                                   SessionEventKind::toolCalled,
                                                   SessionEventKind::toolResult,
                                                   SessionEventKind::permissionRequested,
                                                   SessionEventKind::approvalResolved,
                                                   SessionEventKind::usageReport,
                                                   SessionEventKind::steerQueued,
                                                   SessionEventKind::steerApplied,
                                                   SessionEventKind::systemReminder,
                                                   SessionEventKind::request,
                                                   SessionEventKind::compactApplied,
                                                   SessionEventKind::turnStarted,
                                                   SessionEventKind::turnEnded};
    static_assert(std::size(byIndex) == std::variant_size_v<SessionEventPayload>);
    return byIndex[payload.index()];
}

Json toJson(const SessionEventPayload& payload) {
    // The key is taken from the payload itself, not from an event's kind. A reminder with the text
    // "hi" becomes {"systemReminder": {"text": "hi"}}.
    return Json{{toString(kindOf(payload)), std::visit(PayloadWriter{}, payload)}};
}

Json toJson(const SessionEvent& event) {
    Json o{{"seq", event.seq},       {"traceId", event.traceId},     {"sessionId", event.sessionId},
           {"turnId", event.turnId}, {"kind", toString(event.kind)}, {"payload", toJson(event.payload)}};
    putOptional(o, "messageId", event.messageId);
    putOptional(o, "toolCallId", event.toolCallId);
    if (event.timestamp) o["timestamp"] = event.timestamp->iso8601();
    return o;
}

Json toJson(const std::vector<SessionEvent>& events) {
    Json list = Json::array();
    for (const auto& event : events) list.push_back(toJson(event));
    return list;
}

// Keys that name no kind are passed over, so a userInput key beside an unknown "note" key counts
// as one case and is accepted. An empty object counts none and two known case names count two, and
// both throw.
SessionEventPayload sessionEventPayloadFromJson(const Json& value, const std::string& path) {
    JsonReader reader(value, path);
    std::optional<SessionEventKind> found;
    int cases = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (auto kind = sessionEventKindFromString(it.key())) {
            found = kind;
            ++cases;
        }
    }
    if (cases != 1) throw JsonError(path, "Invalid number of keys found, expected one.");
    const std::string name = toString(*found);
    const Json& caseValue = value.at(name);
    const std::string casePath = joinPath(path, name);
    if (!caseValue.is_object()) throw JsonError(casePath, "expected an object");
    return readCaseValue(*found, JsonReader(caseValue, casePath));
}

SessionEvent sessionEventFromJson(const Json& value, const std::string& path) {
    JsonReader r(value, path);
    SessionEvent event;
    event.seq = r.require<int64_t>("seq");
    event.traceId = r.require<std::string>("traceId");
    event.sessionId = r.require<std::string>("sessionId");
    event.turnId = r.require<std::string>("turnId");
    event.kind = r.requireEnum<SessionEventKind>("kind", sessionEventKindFromString);
    event.messageId = r.optional<std::string>("messageId");
    event.toolCallId = r.optional<std::string>("toolCallId");
    const Json* payload = r.find("payload");
    if (!payload) r.fail("payload", "required key is missing");
    event.payload = sessionEventPayloadFromJson(*payload, r.pathOf("payload"));
    // The timestamp may be missing, but one that is present and does not parse fails the whole
    // event instead of being dropped.
    if (auto text = r.optional<std::string>("timestamp")) {
        auto date = Date::fromISO8601(*text);
        if (!date) r.fail("timestamp", "expected an ISO 8601 date, found \"" + *text + "\"");
        event.timestamp = *date;
    }
    return event;
}

// One bad event throws, and none of the list is returned. The index goes into the path: the third
// element under "events" is read as "events[2]", and with an empty path as "[2]".
std::vector<SessionEvent> sessionEventsFromJson(const Json& value, const std::string& path) {
    if (!value.is_array()) throw JsonError(path, "expected an array");
    std::vector<SessionEvent> events;
    events.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i)
        events.push_back(sessionEventFromJson(value[i], path + "[" + std::to_string(i) + "]"));
    return events;
}

}  // namespace qarn
