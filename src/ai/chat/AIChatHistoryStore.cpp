#include "ai/chat/AIChatHistoryStore.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "foundation/UndecodableFileCopy.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

namespace qarn::AIChatHistoryStore {

namespace fs = std::filesystem;

namespace {

const Json& member(const Json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) throw JsonError(path, std::string("missing key \"") + key + "\"");
    return *it;
}

// Present and not null.
const Json* optionalMember(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text(const Json& value, const std::string& path) {
    if (!value.is_string()) throw JsonError(path, "expected a string");
    return value.get<std::string>();
}

bool flag(const Json& value, const std::string& path) {
    if (!value.is_boolean()) throw JsonError(path, "expected a boolean");
    return value.get<bool>();
}

int64_t whole(const Json& value, const std::string& path) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            throw JsonError(path, "integer out of range");
        return value.get<int64_t>();
    }
    throw JsonError(path, "expected an integer");
}

std::vector<std::string> texts(const Json& value, const std::string& path) {
    if (!value.is_array()) throw JsonError(path, "expected an array");
    std::vector<std::string> result;
    for (size_t i = 0; i < value.size(); ++i) result.push_back(text(value[i], path + "[" + std::to_string(i) + "]"));
    return result;
}

Date date(const Json& value, const std::string& path) {
    if (!value.is_string()) throw JsonError(path, "expected an ISO-8601 date");
    auto parsed = Date::fromISO8601(value.get_ref<const std::string&>());
    if (!parsed) throw JsonError(path, "not a whole-second ISO-8601 date");
    return *parsed;
}

UUID uuid(const Json& value, const std::string& path) {
    if (!value.is_string()) throw JsonError(path, "expected a UUID string");
    auto parsed = UUID::fromString(value.get_ref<const std::string&>());
    if (!parsed) throw JsonError(path, "not a UUID");
    return *parsed;
}

Json encodeCard(const CardSnapshot& card) {
    Json object{{"id", card.id.string()},
                {"isUser", card.isUser},
                {"text", card.text},
                {"mode", card.mode},
                {"msgId", card.msgID},
                {"isGoalComplete", card.isGoalComplete},
                {"isPlanApproved", card.isPlanApproved},
                {"isProgress", card.isProgress}};
    if (card.changeSummary) object["changeSummary"] = *card.changeSummary;
    if (card.tokensUsed) object["tokensUsed"] = *card.tokensUsed;
    if (card.reasoning) object["reasoning"] = *card.reasoning;
    if (card.changeItems) {
        Json items = Json::array();
        for (const AIChangeItem& item : *card.changeItems) items.push_back(item.toJSON());
        object["changeItems"] = std::move(items);
    }
    if (card.isGoalSet) object["isGoalSet"] = *card.isGoalSet;
    if (card.turnAnchors) object["turnAnchors"] = *card.turnAnchors;
    return object;
}

CardSnapshot decodeCard(const Json& object, const std::string& path) {
    if (!object.is_object()) throw JsonError(path, "expected an object");
    CardSnapshot card;
    card.id = uuid(member(object, "id", path), path + ".id");
    card.isUser = flag(member(object, "isUser", path), path + ".isUser");
    card.text = text(member(object, "text", path), path + ".text");
    card.mode = text(member(object, "mode", path), path + ".mode");
    card.msgID = text(member(object, "msgId", path), path + ".msgId");
    card.isGoalComplete = flag(member(object, "isGoalComplete", path), path + ".isGoalComplete");
    card.isPlanApproved = flag(member(object, "isPlanApproved", path), path + ".isPlanApproved");
    card.isProgress = flag(member(object, "isProgress", path), path + ".isProgress");
    if (const Json* value = optionalMember(object, "changeSummary"))
        card.changeSummary = text(*value, path + ".changeSummary");
    if (const Json* value = optionalMember(object, "tokensUsed")) card.tokensUsed = whole(*value, path + ".tokensUsed");
    if (const Json* value = optionalMember(object, "reasoning")) card.reasoning = text(*value, path + ".reasoning");
    if (const Json* value = optionalMember(object, "changeItems")) {
        if (!value->is_array()) throw JsonError(path + ".changeItems", "expected an array");
        card.changeItems.emplace();
        for (size_t i = 0; i < value->size(); ++i) {
            auto item = AIChangeItem::fromJSON((*value)[i]);
            if (!item) throw JsonError(path + ".changeItems[" + std::to_string(i) + "]", "not a change item");
            card.changeItems->push_back(std::move(*item));
        }
    }
    if (const Json* value = optionalMember(object, "isGoalSet")) card.isGoalSet = flag(*value, path + ".isGoalSet");
    if (const Json* value = optionalMember(object, "turnAnchors"))
        card.turnAnchors = texts(*value, path + ".turnAnchors");
    return card;
}

std::string cut(const std::string& text) {
    if (text.size() <= storedTextLimit) return text;
    const std::string marker = cutMarker + std::to_string(text.size()) + "]";
    return std::string(unicode::prefixWithinBytes(text, storedTextLimit - marker.size())) + marker;
}

std::optional<std::string> cut(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return cut(*text);
}

// Escaping can make the first bytes take more room inside the object than outside it: they are
// halved until the whole object fits.
std::string cutArguments(const std::string& arguments) {
    if (arguments.size() <= storedTextLimit) return arguments;
    std::string_view head = unicode::prefixWithinBytes(arguments, storedTextLimit / 2);
    for (;;) {
        std::string object = json::write(
            Json{{"truncatedArguments", std::string(head)}, {"originalBytes", static_cast<int64_t>(arguments.size())}});
        if (object.size() <= storedTextLimit) return object;
        head = unicode::prefixWithinBytes(head, head.size() / 2);
    }
}

AIEngineMessage cut(const AIEngineMessage& message) {
    AIEngineMessage kept{message.role, cut(message.content),          message.toolCallID,
                         std::nullopt, cut(message.reasoningContent), message.images,
                         message.files};
    if (message.toolCalls) {
        kept.toolCalls.emplace();
        for (const AIEngineToolCall& call : *message.toolCalls)
            kept.toolCalls->push_back({call.id, call.name, cutArguments(call.arguments)});
    }
    return kept;
}

// Builds the kept payload from the cut texts, never copying a long text whole.
struct PayloadCut {
    SessionEventPayload operator()(const sessionevents::UserInput& p) const {
        return sessionevents::UserInput{cut(p.text), p.images, p.files};
    }
    SessionEventPayload operator()(const sessionevents::AssistantDelta& p) const {
        return sessionevents::AssistantDelta{cut(p.content), cut(p.reasoning)};
    }
    SessionEventPayload operator()(const sessionevents::ToolCalled& p) const {
        return sessionevents::ToolCalled{p.name, cutArguments(p.arguments)};
    }
    SessionEventPayload operator()(const sessionevents::ToolResult& p) const {
        return sessionevents::ToolResult{p.name, cut(p.content)};
    }
    SessionEventPayload operator()(const sessionevents::PermissionRequested& p) const {
        return sessionevents::PermissionRequested{p.tool, cut(p.reason)};
    }
    SessionEventPayload operator()(const sessionevents::SteerQueued& p) const {
        return sessionevents::SteerQueued{cut(p.text), p.itemId};
    }
    SessionEventPayload operator()(const sessionevents::SteerApplied& p) const {
        return sessionevents::SteerApplied{cut(p.text), p.itemId};
    }
    SessionEventPayload operator()(const sessionevents::SystemReminder& p) const {
        return sessionevents::SystemReminder{cut(p.text)};
    }
    SessionEventPayload operator()(const sessionevents::CompactApplied& p) const {
        sessionevents::CompactApplied kept{p.trigger, {}};
        kept.messages.reserve(p.messages.size());
        for (const AIEngineMessage& message : p.messages) kept.messages.push_back(cut(message));
        return kept;
    }
    template <class Other> SessionEventPayload operator()(const Other& p) const { return p; }
};

bool wouldLoadEmpty(const std::string& bytes) {
    try {
        return decode(bytes).schemaVersion != currentSchemaVersion;
    } catch (const std::exception&) {
        return true;
    }
}

// A damaged file is copied aside before the first save replaces it. Throws FileError when it
// cannot be read or copied: writing over it then would lose it.
void keepUnloadableFileAside(const fs::path& file) {
    if (const auto copy = qarn::keepUnloadableFileAside(file, corruptCopyPrefix, wouldLoadEmpty))
        Logger::warn("[AIChatHistory] 无法读取的 ai_history.json 已另存为 " + copy->filename().string());
}

}  // namespace

HistoryPayload emptyPayload() {
    HistoryPayload payload;
    payload.traceId = UUID::random().string();
    payload.sessionId = UUID::random().string();
    return payload;
}

std::string encode(const HistoryPayload& payload) {
    Json object{{"schemaVersion", payload.schemaVersion},
                {"traceId", payload.traceId},
                {"sessionId", payload.sessionId},
                {"events", toJson(payload.events)}};
    Json cards = Json::array();
    for (const CardSnapshot& card : payload.cards) cards.push_back(encodeCard(card));
    object["cards"] = std::move(cards);
    if (payload.savedAt) object["savedAt"] = AtomicJSONFile::encodeDate(*payload.savedAt, true);
    if (payload.prunedTurnIds) object["prunedTurnIds"] = *payload.prunedTurnIds;
    return AtomicJSONFile::encode(object);
}

HistoryPayload bounded(const HistoryPayload& payload) {
    HistoryPayload kept{payload.schemaVersion, payload.traceId,      payload.sessionId, {}, {},
                        payload.savedAt,       payload.prunedTurnIds};
    kept.events.reserve(payload.events.size());
    for (const SessionEvent& event : payload.events)
        kept.events.push_back({event.seq, event.traceId, event.sessionId, event.turnId, event.kind, event.messageId,
                               event.toolCallId, std::visit(PayloadCut{}, event.payload), event.timestamp});
    kept.cards.reserve(payload.cards.size());
    for (const CardSnapshot& card : payload.cards)
        kept.cards.push_back({card.id, card.isUser, cut(card.text), cut(card.changeSummary), card.mode, card.msgID,
                              card.isGoalComplete, card.isPlanApproved, card.tokensUsed, cut(card.reasoning),
                              card.isProgress, card.isGoalSet, card.turnAnchors, card.changeItems});
    return kept;
}

HistoryPayload decode(std::string_view bytes) {
    const Json root = json::parse(bytes);
    if (!root.is_object()) throw JsonError("", "expected an object");
    HistoryPayload payload;
    payload.schemaVersion = whole(member(root, "schemaVersion", ""), "schemaVersion");
    payload.traceId = text(member(root, "traceId", ""), "traceId");
    payload.sessionId = text(member(root, "sessionId", ""), "sessionId");
    payload.events = sessionEventsFromJson(member(root, "events", ""), "events");
    const Json& cards = member(root, "cards", "");
    if (!cards.is_array()) throw JsonError("cards", "expected an array");
    for (size_t i = 0; i < cards.size(); ++i)
        payload.cards.push_back(decodeCard(cards[i], "cards[" + std::to_string(i) + "]"));
    if (const Json* value = optionalMember(root, "savedAt")) payload.savedAt = date(*value, "savedAt");
    if (const Json* value = optionalMember(root, "prunedTurnIds"))
        payload.prunedTurnIds = texts(*value, "prunedTurnIds");
    return payload;
}

HistoryPayload loadFile(const fs::path& file) {
    if (!existsNoFollow(file)) return emptyPayload();
    HistoryPayload payload;
    try {
        payload = decode(readFile(file));
    } catch (const std::exception& error) {
        const auto* described = dynamic_cast<const Error*>(&error);
        Logger::warn(std::string("[AIChatHistory] ai_history.json 解析失败，返回空历史：") +
                     (described ? described->describe() : std::string(error.what())));
        return emptyPayload();
    }
    if (payload.schemaVersion == currentSchemaVersion) return bounded(payload);
    Logger::warn("[AIChatHistory] ai_history.json schemaVersion=" + std::to_string(payload.schemaVersion) +
                 " 非当前版本（v" + std::to_string(currentSchemaVersion) + "），按空历史重开");
    return emptyPayload();
}

void save(const HistoryPayload& payload, const fs::path& folder) { saveToFile(payload, folder / fileName); }

void saveToFile(const HistoryPayload& payload, const fs::path& file) {
    HistoryPayload stamped = bounded(payload);
    stamped.savedAt = Date::now();
    const std::string bytes = encode(stamped);
    keepUnloadableFileAside(file);
    AtomicJSONFile::write(bytes, file);
}

}  // namespace qarn::AIChatHistoryStore
