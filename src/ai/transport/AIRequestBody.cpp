/*
 * Builds the JSON body of a streamed chat request. makeRequestBody sets the general fields and has
 * the messages converted, which pairs tool calls with results, thins out old images, drops
 * reasoning where the model wants none, and replaces content with text and image parts where
 * needed. The model's capability decides which optional fields appear, while the official relay
 * has its own rules for the token limit and the effort. Inputs are not modified, since each step
 * works on copies.
 */
#include "ai/transport/AIRequestBody.h"

#include <nlohmann/json.hpp>

#include "ai/transport/AIHistoryRegularizer.h"
#include "foundation/AIDebug.h"

namespace qarn::AIService {

namespace {

using Param = AIEngineModelCapability::ReasoningParam;

bool isOption(const AIEngineModelCapability& capability, const std::string& value) {
    for (AIEngineReasoningEffort option : capability.reasoningEffortOptions) {
        if (value == toString(option)) return true;
    }
    return false;
}

// Adds the marker on a new line, or makes it the whole content if there was none, so the model can
// tell that an image was there.
void appendMarker(Message& message) {
    if (message.content && !message.content->empty()) *message.content += std::string("\n") + omittedImageMarker;
    else message.content = omittedImageMarker;
}

}  // namespace

// Keeps the newest `keepLast` images across the whole history; a negative value turns aging off
// and 0 removes all. With keepLast 3 and messages holding 2, 3 and 1 images from old to new, the
// newest keeps its 1, the middle one loses its first image, and the oldest loses both.
std::vector<Message> applyingImageAging(const std::vector<Message>& messages, int keepLast) {
    if (keepLast < 0) return messages;
    std::vector<Message> out = messages;
    std::size_t budget = static_cast<std::size_t>(keepLast);
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (!it->images || it->images->empty()) continue;
        auto& images = *it->images;
        if (images.size() <= budget) {
            budget -= images.size();
            continue;
        }
        if (budget == 0) {
            // `images` refers into this optional and must not be used after the reset.
            it->images.reset();
        } else {
            images.erase(images.begin(), images.end() - static_cast<std::ptrdiff_t>(budget));
        }
        // Once a message has been cut, all older images go as well.
        budget = 0;
        appendMarker(*it);
    }
    return out;
}

// An empty result tells the caller to leave the message's plain content alone. That happens
// without images, without vision support, or when no image has its data loaded.
std::optional<std::vector<Json>> imageContentParts(const Message& message, const AIEngineModelCapability& capability) {
    if (!message.images || message.images->empty()) return std::nullopt;
    const auto& images = *message.images;
    if (!capability.supportsVision) {
        if (AIDebug::enabled) {
            std::string names;
            for (const auto& image : images) {
                if (!names.empty()) names += ",";
                names += image.name;
            }
            AIDebug::log("TD-1011 模型不支持图片——请求组装剔除 " + std::to_string(images.size()) + " 张（" + names +
                         "）");
        }
        return std::nullopt;
    }
    // Only images with data may go on, because dataUrl() is dereferenced below without a check.
    std::vector<const AIImageAttachment*> kept;
    for (const auto& image : images) {
        if (image.dataBase64) kept.push_back(&image);
    }
    if (kept.size() < images.size())
        AIDebug::log("TD-1011 图片数据缺失剔除 " + std::to_string(images.size() - kept.size()) +
                     " 张（附件文件不可读——引用态未回填）");
    if (kept.empty()) return std::nullopt;
    std::vector<Json> parts;
    if (message.content && !message.content->empty())
        parts.push_back(Json{{"type", "text"}, {"text", *message.content}});
    for (const AIImageAttachment* image : kept)
        parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", *image->dataUrl()}}}});
    return parts;
}

std::vector<Json> requestMessagesJSON(const std::vector<Message>& input, const AIEngineModelCapability& capability) {
    // Pairing can move messages, so it runs before aging, which counts images from the end of the
    // order actually sent. The strip flags below are positions in this new list, not in `input`.
    const std::vector<Message> messages = applyingImageAging(AIHistoryRegularizer::pairToolBlocks(input),
                                                             imageAgingKeepCount);
    std::vector<bool> strip(messages.size(), false);
    if (capability.dropReasoningWhenNoTools) {
        // A turn begins at a user message. An answer's reasoning is removed unless a tool was
        // called earlier in the same turn: in user, assistant with a call, tool, assistant, the
        // last message keeps its reasoning; in user, assistant, it does not.
        bool turnCalledTools = false;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Message& m = messages[i];
            if (m.role == "user") {
                turnCalledTools = false;
            } else if (m.role == "assistant") {
                if (m.toolCalls && !m.toolCalls->empty()) turnCalledTools = true;
                else if (!turnCalledTools && m.reasoningContent) strip[i] = true;
            }
        }
    }
    std::vector<Json> out;
    out.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        Message m = messages[i];
        if (strip[i]) m.reasoningContent.reset();
        Json object = toJson(m);
        // The content key is set next, which needs an object; a single message that is not one
        // fails the whole request.
        if (!object.is_object()) throw AIError(AIError::Kind::invalidResponse);
        if (auto parts = imageContentParts(m, capability)) object["content"] = Json(std::move(*parts));
        out.push_back(std::move(object));
    }
    return out;
}

std::vector<Json> requestMessagesJSON(const std::vector<Message>& messages) {
    return requestMessagesJSON(messages, AIEngineModelCapability::defaultCapability());
}

Json makeRequestBody(const std::string& model, const std::vector<Message>& messages, double temperature,
                     int64_t maxTokens, const std::string& reasoning,
                     const std::optional<std::string>& reasoningEffortOverride,
                     const std::optional<std::vector<Json>>& tools, const AIEngineModelCapability& capability,
                     bool officialRelay) {
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = Json(requestMessagesJSON(messages, capability));
    body["stream"] = true;
    body[officialRelay ? "max_completion_tokens" : "max_tokens"] = maxTokens;

    const bool enabled = reasoning == "enabled";
    // An unrecognised mode text leaves the `thinking` field out instead of passing as "disabled".
    const bool known = reasoning == "off" || reasoning == "disabled" || enabled;
    // Temperature is held back only while thinking is actually on, so the same model still gets it
    // in the other modes.
    const bool temperatureDropped = capability.reasoningParam == Param::thinking && enabled &&
                                    capability.temperatureIgnoredWhenThinking;
    if (capability.allowTemperature && !temperatureDropped) body["temperature"] = temperature;

    // The relay gets an effort only in the "enabled" mode, whatever the model's reasoning
    // parameter is. An override outside the relay's tiers falls back to "high".
    if (officialRelay) {
        if (enabled) {
            std::string effort = "high";
            if (reasoningEffortOverride) {
                for (const char* tier : relayReasoningTiers) {
                    if (*reasoningEffortOverride == tier) effort = tier;
                }
            }
            body["reasoning_effort"] = effort;
        }
    } else {
        if (capability.reasoningParam == Param::thinking && known) {
            body["thinking"] = Json{{"type", enabled ? "enabled" : "disabled"}};
            // Without a default effort in the capability, none is sent here, not even an override.
            // An override missing from a non-empty option list is replaced by the default; with an
            // empty list it passes unchecked.
            if (enabled && capability.reasoningEffort) {
                std::string effort = reasoningEffortOverride.value_or(*capability.reasoningEffort);
                if (!capability.reasoningEffortOptions.empty() && !isOption(capability, effort))
                    effort = *capability.reasoningEffort;
                body["reasoning_effort"] = effort;
            }
        } else if (capability.reasoningParam == Param::reasoningEffort) {
            if (reasoning == "disabled") body["reasoning_effort"] = reasoningEffortOverride.value_or("medium");
            else if (enabled) body["reasoning_effort"] = reasoningEffortOverride.value_or("high");
        }
        // Runs last on purpose: it applies in each mode, even "off", and overwrites an effort set
        // above.
        if (capability.thinkingCannotBeDisabled) {
            std::string effort = reasoningEffortOverride.value_or(capability.reasoningEffort.value_or("high"));
            if (!capability.reasoningEffortOptions.empty() && !isOption(capability, effort))
                effort = capability.reasoningEffort.value_or("high");
            body["reasoning_effort"] = effort;
        }
    }

    // tool_choice goes out only together with a tool list.
    if (capability.supportsTools && tools) {
        body["tools"] = Json(*tools);
        body["tool_choice"] = "auto";
    }
    return body;
}

}  // namespace qarn::AIService
