/*
 * Converts conversation records to and from the provider's JSON, estimates their token cost and
 * builds the error texts. On the way out a tool call first becomes a request object, whose nested
 * function part holds the name and arguments; on the way in the request reader flattens it again.
 * The writers and readers are not full mirrors, because some fields are deliberately read or
 * written in one direction only. The functions share no mutable state, so no call order matters.
 */
#include "ai/transport/AIServiceMessage.h"

#include <nlohmann/json.hpp>

#include "ai/tools/AIEditParser.h"
#include "platform/URLParts.h"
#include "platform/Unicode.h"

namespace qarn::AIService {

namespace {

int64_t estimate(const std::optional<std::string>& text) {
    return text ? static_cast<int64_t>(AIEditParser::estimateTokens(*text)) : 0;
}

}  // namespace

bool AIToolCall::hasCompleteArguments() const {
    if (arguments.empty()) return true;
    try {
        // Arguments cut off in mid-stream, such as {"a": fail to parse and count as incomplete. A
        // complete array such as [1] parses but is still refused, because only an object will do.
        const Json value = json::parse(arguments);
        return value.is_object();
    } catch (const JsonError&) {
        return false;
    }
}

AIToolCall::RequestObject AIToolCall::requestObject() const { return {id, "function", {name, arguments}}; }

std::optional<std::string> AIImageAttachment::dataUrl() const {
    if (!dataBase64) return std::nullopt;
    return "data:" + mimeType + ";base64," + *dataBase64;
}

// Adds up the text fields that are present, with an absent one counting as 0. The role, images and
// files are not part of the sum, so a message carrying only an image estimates to 0.
int64_t Message::estimatedTokens() const {
    int64_t total = estimate(content);
    if (toolCalls) {
        for (const AIToolCall& call : *toolCalls) {
            total += static_cast<int64_t>(AIEditParser::estimateTokens(call.arguments));
            total += static_cast<int64_t>(AIEditParser::estimateTokens(call.name));
            total += static_cast<int64_t>(AIEditParser::estimateTokens(call.id));
        }
    }
    return total + estimate(reasoningContent) + estimate(name) + estimate(toolCallID);
}

namespace {

std::string aiErrorText(AIError::Kind kind, const std::string& message) {
    switch (kind) {
        case AIError::Kind::apiError: return "API 错误: " + message;
        case AIError::Kind::noAPIKey:
            return "请先用 qarn-host --ai-provider 保存 API Key，或用 qarn-host --chat --ai-key-file FILE 提供";
        case AIError::Kind::invalidURL: return "API 端点地址无效";
        case AIError::Kind::invalidResponse: return "AI 返回格式异常，请重试";
    }
    // Reached only by a value outside the enumerators, since each kind returns above.
    return {};
}

}  // namespace

// The base class is initialised before the members, so the text is built from the message while it
// is still intact; the move into message_ happens last.
AIError::AIError(Kind kind, std::string message)
    : Error(aiErrorText(kind, message)), kind_(kind), message_(std::move(message)) {}

std::string AIError::errorDescription() const { return aiErrorText(kind_, message_); }

std::string AIError::describe() const {
    switch (kind_) {
        case Kind::apiError: return "apiError(\"" + message_ + "\")";
        case Kind::noAPIKey: return "noAPIKey";
        case Kind::invalidURL: return "invalidURL";
        case Kind::invalidResponse: return "invalidResponse";
    }
    return {};
}

Json toJson(const AIToolCall& call) {
    return Json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

Json toJson(const AIToolCall::RequestObject& object) {
    return Json{{"id", object.id},
                {"type", object.type},
                {"function", Json{{"name", object.function.name}, {"arguments", object.function.arguments}}}};
}

// The image data is left out, so a record read back from this form has an empty dataBase64 and
// dataUrl then returns nothing.
Json toJson(const AIImageAttachment& image) {
    return Json{{"id", image.id}, {"name", image.name}, {"mimeType", image.mimeType}};
}

Json toJson(const AIFileReference& file) {
    return Json{{"path", file.path}, {"name", file.name}, {"mimeType", file.mimeType}, {"bytes", file.bytes}};
}

// The content key is present even without content, as null, while other absent fields are omitted.
// Images and files are not written here, so a caller that needs them in the request must add them
// itself.
Json toJson(const Message& message) {
    Json out = Json::object();
    out["role"] = message.role;
    out["content"] = message.content ? Json(*message.content) : Json(nullptr);
    if (message.toolCalls) {
        Json calls = Json::array();
        for (const AIToolCall& call : *message.toolCalls) calls.push_back(toJson(call.requestObject()));
        out["tool_calls"] = std::move(calls);
    }
    // Empty reasoning is treated like absent reasoning, whereas an empty name or tool call id
    // would still be written.
    if (message.reasoningContent && !message.reasoningContent->empty())
        out["reasoning_content"] = *message.reasoningContent;
    if (message.name) out["name"] = *message.name;
    if (message.toolCallID) out["tool_call_id"] = *message.toolCallID;
    return out;
}

AIToolCall toolCallFromJson(const Json& value) {
    JsonReader r(value);
    return {r.require<std::string>("id"), r.require<std::string>("name"), r.require<std::string>("arguments")};
}

AIToolCall toolCallFromRequestJson(const Json& value) {
    JsonReader r(value);
    // The type must be there as a string, but its value is neither compared nor kept;
    // requestObject writes "function" again on the way out.
    r.require<std::string>("type");
    // The id is read from the outer object and the other two fields from the nested one, undoing
    // the nesting made by requestObject.
    return r.object("function", [&](const JsonReader& f) {
        return AIToolCall{r.require<std::string>("id"), f.require<std::string>("name"),
                          f.require<std::string>("arguments")};
    });
}

AIImageAttachment imageAttachmentFromJson(const Json& value) {
    JsonReader r(value);
    return {r.require<std::string>("id"), r.require<std::string>("name"), r.require<std::string>("mimeType"),
            r.optional<std::string>("dataBase64")};
}

AIFileReference fileReferenceFromJson(const Json& value) {
    JsonReader r(value);
    return {r.require<std::string>("path"), r.require<std::string>("name"), r.require<std::string>("mimeType"),
            r.require<int64_t>("bytes")};
}

Message messageFromJson(const Json& value) {
    JsonReader r(value);
    Message m;
    m.role = r.get<std::string>("role", std::string());
    m.content = r.optional<std::string>("content");
    // The check keeps a message without the key apart from one with an empty list, a difference
    // that Message equality sees.
    if (r.has("tool_calls"))
        m.toolCalls = r.listOf("tool_calls",
                               [](const Json& item, const std::string&) { return toolCallFromRequestJson(item); });
    m.reasoningContent = r.optional<std::string>("reasoning_content");
    m.name = r.optional<std::string>("name");
    m.toolCallID = r.optional<std::string>("tool_call_id");
    if (r.has("images"))
        m.images = r.listOf("images",
                            [](const Json& item, const std::string&) { return imageAttachmentFromJson(item); });
    return m;
}

bool isLocalEndpoint(std::string_view endpoint) {
    std::string text(endpoint);
    if (!text.starts_with("http://") && !text.starts_with("https://")) text = "http://" + text;
    const auto parts = URLParts::parse(text);
    if (!parts) return false;
    const std::string host = unicode::lowercased(parts->host);
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0";
}

}  // namespace qarn::AIService
