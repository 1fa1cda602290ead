/*
 * Builds messages for the four roles, judges whether a tool call's arguments are complete, and
 * converts the conversation values to and from JSON. Writers leave out absent fields and readers
 * leave missing optional keys unset, so most fields survive a round trip. Images and files do not,
 * since the message writer skips them, and an empty tool call list comes back as absent.
 */
#include "ai/engine/AIEngineMessage.h"

#include <nlohmann/json.hpp>

namespace qarn {

bool AIEngineToolCall::hasCompleteArguments() const {
    // Tools without parameters stream an empty or blank text from some providers.
    if (arguments.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    try {
        // The parser throws on text cut off midway, such as {"a":1, which gives false. A complete
        // [1] parses but is no object, so it gives false as well.
        return json::parse(arguments).is_object();
    } catch (const std::exception&) {
        return false;
    }
}

AIEngineMessage AIEngineMessage::user(std::string text) {
    AIEngineMessage m;
    m.role = "user";
    m.content = std::move(text);
    return m;
}

AIEngineMessage AIEngineMessage::system(std::string text) {
    AIEngineMessage m;
    m.role = "system";
    m.content = std::move(text);
    return m;
}

// Content stays absent, not empty, when a turn holds only tool calls; toJson then writes no
// content key.
AIEngineMessage AIEngineMessage::assistant(std::optional<std::string> content,
                                           std::optional<std::vector<AIEngineToolCall>> toolCalls,
                                           std::optional<std::string> reasoningContent) {
    AIEngineMessage m;
    m.role = "assistant";
    m.content = std::move(content);
    m.toolCalls = std::move(toolCalls);
    m.reasoningContent = std::move(reasoningContent);
    return m;
}

// The ID ties this result to the AIEngineToolCall whose id it repeats.
AIEngineMessage AIEngineMessage::tool(std::string toolCallID, std::string content) {
    AIEngineMessage m;
    m.role = "tool";
    m.toolCallID = std::move(toolCallID);
    m.content = std::move(content);
    return m;
}

Json toJson(const AIEngineToolCall& call) {
    return Json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

Json toJson(const AIEngineImageAttachment& image) {
    // The picture data stays out of logs.
    return Json{{"id", image.id}, {"name", image.name}, {"mimeType", image.mimeType}};
}

Json toJson(const AIEngineFileReference& file) {
    return Json{{"path", file.path}, {"name", file.name}, {"mimeType", file.mimeType}, {"bytes", file.bytes}};
}

Json toJson(const AIEngineMessage& message) {
    Json out = Json::object();
    out["role"] = message.role;
    // Empty content is still written, unlike empty reasoning or an empty call list, which are
    // dropped below.
    if (message.content) out["content"] = *message.content;
    if (message.toolCallID) out["tool_call_id"] = *message.toolCallID;
    if (message.toolCalls && !message.toolCalls->empty()) {
        Json calls = Json::array();
        for (const auto& call : *message.toolCalls) calls.push_back(toJson(call));
        out["tool_calls"] = std::move(calls);
    }
    if (message.reasoningContent && !message.reasoningContent->empty())
        out["reasoning_content"] = *message.reasoningContent;
    return out;
}

AIEngineToolCall toolCallFromJson(const Json& value, const std::string& path) {
    JsonReader r(value, path);
    // The values fill the struct by position. All three are strings, so a changed field order
    // would still compile and mix them up; the same holds for the two readers below.
    return {r.require<std::string>("id"), r.require<std::string>("name"), r.require<std::string>("arguments")};
}

AIEngineImageAttachment imageFromJson(const Json& value, const std::string& path) {
    JsonReader r(value, path);
    // Optional because toJson for images never writes this key.
    return {r.require<std::string>("id"), r.require<std::string>("name"), r.require<std::string>("mimeType"),
            r.optional<std::string>("dataBase64")};
}

AIEngineFileReference fileReferenceFromJson(const Json& value, const std::string& path) {
    JsonReader r(value, path);
    return {r.require<std::string>("path"), r.require<std::string>("name"), r.require<std::string>("mimeType"),
            r.require<int64_t>("bytes")};
}

AIEngineMessage messageFromJson(const Json& value, const std::string& path) {
    JsonReader r(value, path);
    AIEngineMessage m;
    m.role = r.require<std::string>("role");
    m.content = r.optional<std::string>("content");
    m.toolCallID = r.optional<std::string>("tool_call_id");
    // The check keeps a missing key as an absent list; an empty array in the input gives a list
    // that is present but empty.
    if (r.has("tool_calls"))
        m.toolCalls = r.listOf("tool_calls", [](const Json& item, const std::string& itemPath) {
            return toolCallFromJson(item, itemPath);
        });
    m.reasoningContent = r.optional<std::string>("reasoning_content");
    if (r.has("images"))
        m.images = r.listOf(
            "images", [](const Json& item, const std::string& itemPath) { return imageFromJson(item, itemPath); });
    return m;
}

}  // namespace qarn
