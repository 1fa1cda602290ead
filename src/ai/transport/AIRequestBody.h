#pragma once
// The JSON object of one streamed chat-completions request, shaped by the model's capability and
// by whether it goes to the official relay.
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/AIEngineModelCapability.h"
#include "ai/transport/AIServiceMessage.h"

namespace qarn::AIService {

// How many images, counted from the end of the conversation, keep their data.
inline constexpr int imageAgingKeepCount = 4;
inline constexpr const char* omittedImageMarker = "[图片已省略]";
// The effort tiers the official relay accepts.
inline constexpr const char* relayReasoningTiers[] = {"low", "medium", "high", "max"};

// Throws what `requestMessagesJSON` throws.
Json makeRequestBody(const std::string& model, const std::vector<Message>& messages, double temperature,
                     int64_t maxTokens, const std::string& reasoning,
                     const std::optional<std::string>& reasoningEffortOverride,
                     const std::optional<std::vector<Json>>& tools, const AIEngineModelCapability& capability,
                     bool officialRelay);

// Pairs tool blocks, ages images, strips reasoning the model must not see again and turns images
// into content parts. Throws AIError(invalidResponse) when a message does not encode as an object.
std::vector<Json> requestMessagesJSON(const std::vector<Message>& messages, const AIEngineModelCapability& capability);
std::vector<Json> requestMessagesJSON(const std::vector<Message>& messages);

std::vector<Message> applyingImageAging(const std::vector<Message>& messages, int keepLast);
std::optional<std::vector<Json>> imageContentParts(const Message& message, const AIEngineModelCapability& capability);

}  // namespace qarn::AIService
