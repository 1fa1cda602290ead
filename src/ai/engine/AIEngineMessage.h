#pragma once
// The engine's conversation values and their JSON form (the form of the event log and the trace;
// it never carries picture data or files).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"

namespace qarn {

struct AIEngineToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text exactly as streamed; may be empty or incomplete

    // Empty text, or text whose top-level JSON value is an object.
    bool hasCompleteArguments() const;
    bool operator==(const AIEngineToolCall&) const = default;
};

struct AIEngineImageAttachment {
    std::string id;
    std::string name;
    std::string mimeType;
    std::optional<std::string> dataBase64;
    bool operator==(const AIEngineImageAttachment&) const = default;
};

struct AIEngineFileReference {
    std::string path;
    std::string name;
    std::string mimeType;
    int64_t bytes = 0;
    bool operator==(const AIEngineFileReference&) const = default;
};

struct AIEngineMessage {
    std::string role;
    std::optional<std::string> content;
    std::optional<std::string> toolCallID;
    std::optional<std::vector<AIEngineToolCall>> toolCalls;
    std::optional<std::string> reasoningContent;
    std::optional<std::vector<AIEngineImageAttachment>> images;
    std::optional<std::vector<AIEngineFileReference>> files;

    static AIEngineMessage user(std::string text);
    static AIEngineMessage system(std::string text);
    static AIEngineMessage assistant(std::optional<std::string> content,
                                     std::optional<std::vector<AIEngineToolCall>> toolCalls,
                                     std::optional<std::string> reasoningContent = std::nullopt);
    static AIEngineMessage tool(std::string toolCallID, std::string content);

    bool operator==(const AIEngineMessage&) const = default;
};

// JSON forms. Readers throw JsonError for a missing required key or a value of the wrong type;
// null reads as absent.
Json toJson(const AIEngineToolCall& call);
Json toJson(const AIEngineImageAttachment& image);
Json toJson(const AIEngineFileReference& file);
Json toJson(const AIEngineMessage& message);
AIEngineToolCall toolCallFromJson(const Json& value, const std::string& path = {});
AIEngineImageAttachment imageFromJson(const Json& value, const std::string& path = {});
AIEngineFileReference fileReferenceFromJson(const Json& value, const std::string& path = {});
AIEngineMessage messageFromJson(const Json& value, const std::string& path = {});

}  // namespace qarn
