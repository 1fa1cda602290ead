#include "ai/chat/AIRequestMessages.h"

#include "ai/chat/AIContextBudget.h"
#include "ai/transport/AIHistoryValidity.h"
#include "foundation/AIDebug.h"
#include "platform/Unicode.h"

namespace qarn::AIRequestMessages {

using AIService::Message;

Message userMessage(std::string content, std::optional<std::vector<AIService::AIImageAttachment>> images,
                    std::optional<std::vector<AIService::AIFileReference>> files) {
    Message message;
    message.role = "user";
    message.content = std::move(content);
    message.images = std::move(images);
    message.files = std::move(files);
    return message;
}

namespace {}  // namespace

std::vector<Message> modeMessages(const Inputs& inputs) {
    std::vector<Message> messages;
    Message system;
    system.role = "system";
    system.content = inputs.systemContent;
    if (inputs.summary && !inputs.summary->empty()) *system.content += "\n\n" + *inputs.summary;
    messages.push_back(std::move(system));
    if (inputs.skillMessage) messages.push_back(*inputs.skillMessage);

    std::vector<Message> history = inputs.history;
    if (inputs.regularization) {
        history = AIHistoryRegularizer::pairToolBlocks(history);
        if (inputs.regularization->family == AIHistoryRegularizer::Target::Family::anthropicMessages)
            history = AIHistoryRegularizer::applyAnthropicStructuralRules(history);
    }
    history = AIHistoryValidity::sanitizeHistory(history);
    history = AIHistoryValidity::trimmedHistory(history, inputs.budgetTokens, inputs.maxCount);
    const size_t trimmedCount = history.size();
    history = AIHistoryValidity::sanitizeHistory(history);
    if (history.size() < trimmedCount)
        AIDebug::log("TD-465 trim 后二次清理孤儿 " + std::to_string(trimmedCount - history.size()) + " 条");
    messages.insert(messages.end(), std::make_move_iterator(history.begin()), std::make_move_iterator(history.end()));

    if (auto memory = AIContextBudget::memoryMessageText(inputs.anchors))
        messages.push_back(userMessage(std::move(*memory)));

    if (inputs.userFiles && !inputs.userFiles->empty()) {
        std::string content;
        for (size_t i = 0; i < inputs.userFiles->size(); ++i)
            content += (i ? "\n" : "") + ("[用户拖入文件：" + (*inputs.userFiles)[i].path + "]");
        content += "\n\n" + inputs.userContent.value_or("");
        messages.push_back(userMessage(std::move(content), inputs.userImages, inputs.userFiles));
    } else if (inputs.userContent && !inputs.userContent->empty()) {
        messages.push_back(userMessage(*inputs.userContent, inputs.userImages));
    } else if (inputs.userImages && !inputs.userImages->empty()) {
        messages.push_back(userMessage(std::string(), inputs.userImages));
    }
    return messages;
}

std::string truncateGetInfoResult(std::string_view text, int64_t perItemLimit, int64_t totalLimit) {
    if (static_cast<int64_t>(unicode::characterCount(text)) <= totalLimit) return std::string(text);
    const int64_t markerLength = static_cast<int64_t>(unicode::characterCount(getInfoCutMarker));
    std::string result;
    int64_t used = 0;
    bool first = true;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start,
                                                  end == std::string_view::npos ? std::string_view::npos : end - start);
        const int64_t allowance = std::min(totalLimit - used, perItemLimit);
        if (allowance < 1) break;
        const int64_t length = static_cast<int64_t>(unicode::characterCount(line));
        if (!first) result += '\n';
        first = false;
        if (length > allowance) {
            result += unicode::truncated(line, static_cast<size_t>(allowance));
            result += getInfoCutMarker;
            used += allowance + markerLength;
        } else {
            result += line;
            used += length;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

}  // namespace qarn::AIRequestMessages
