#pragma once
// The chat-completion conversation as the provider sees it: messages, tool calls, images, the
// events of a streamed answer and the client's own errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Error.h"
#include "platform/Json.h"

namespace qarn::AIService {

struct AIToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text, possibly incomplete while streaming

    struct RequestObject {
        struct Function {
            std::string name;
            std::string arguments;
            bool operator==(const Function&) const = default;
        };
        std::string id;
        std::string type = "function";
        Function function;
        bool operator==(const RequestObject&) const = default;
    };

    // Empty arguments, or arguments whose top-level JSON value is an object.
    bool hasCompleteArguments() const;
    RequestObject requestObject() const;
    bool operator==(const AIToolCall&) const = default;
};

struct AIImageAttachment {
    std::string id;
    std::string name;
    std::string mimeType;
    std::optional<std::string> dataBase64;  // never written by the record's own JSON form

    std::optional<std::string> dataUrl() const;
    bool operator==(const AIImageAttachment&) const = default;
};

struct AIFileReference {
    std::string path;
    std::string name;
    std::string mimeType;
    int64_t bytes = 0;
    bool operator==(const AIFileReference&) const = default;
};

struct Message {
    std::string role;
    std::optional<std::string> content;
    std::optional<std::vector<AIToolCall>> toolCalls;
    std::optional<std::string> reasoningContent;
    std::optional<std::string> name;
    std::optional<std::string> toolCallID;
    std::optional<std::vector<AIImageAttachment>> images;
    std::optional<std::vector<AIFileReference>> files;

    int64_t estimatedTokens() const;
    bool operator==(const Message&) const = default;
};

// Events of a streamed answer, in the order the fold emits them.
struct ReasoningChunk {
    std::string text;
    bool operator==(const ReasoningChunk&) const = default;
};
struct ContentChunk {
    std::string text;
    bool operator==(const ContentChunk&) const = default;
};
struct ToolCallChunk {
    AIToolCall call;
    bool operator==(const ToolCallChunk&) const = default;
};
struct DoneChunk {
    std::optional<std::string> finishReason;
    bool operator==(const DoneChunk&) const = default;
};
using StreamChunk = std::variant<ReasoningChunk, ContentChunk, ToolCallChunk, DoneChunk>;

class AIError : public Error {
public:
    enum class Kind { apiError, noAPIKey, invalidURL, invalidResponse };
    explicit AIError(Kind kind, std::string message = {});
    Kind kind() const { return kind_; }
    const std::string& apiMessage() const { return message_; }
    // The user text: "API 错误: …", "请先用 qarn-host --ai-provider 保存 API Key…", …
    std::string errorDescription() const;
    std::string describe() const override;

private:
    Kind kind_;
    std::string message_;
};

// JSON forms. The message form is the provider's message object (tool calls in request form);
// readers throw JsonError for a missing required key or a value of the wrong type.
Json toJson(const AIToolCall& call);  // own form {"arguments","id","name"}
Json toJson(const AIToolCall::RequestObject& object);
Json toJson(const AIImageAttachment& image);
Json toJson(const AIFileReference& file);
Json toJson(const Message& message);
AIToolCall toolCallFromJson(const Json& value);
AIToolCall toolCallFromRequestJson(const Json& value);
AIImageAttachment imageAttachmentFromJson(const Json& value);
AIFileReference fileReferenceFromJson(const Json& value);
Message messageFromJson(const Json& value);

// Whether an endpoint points at this machine: host localhost, 127.0.0.1, ::1 or 0.0.0.0 (a
// missing "http://" or "https://" is assumed to be "http://").
bool isLocalEndpoint(std::string_view endpoint);

}  // namespace qarn::AIService
