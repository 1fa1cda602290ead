/*
 * Lays out the message list of a request and shortens long texts that go into it. modeMessages
 * copies the history out of its inputs, passes it through pairing, sanitising and trimming, and
 * then places it between the system and skill messages and the memory and user messages. When
 * trimming still leaves too much, boundedNewestBlock rebuilds the block under the byte limits of
 * the history store. truncateGetInfoResult stands apart and limits a tool answer by characters,
 * line by line. Nothing here keeps state between calls.
 */
#include "ai/chat/AIRequestMessages.h"

#include <map>

#include "ai/chat/AIChatHistoryStore.h"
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

namespace {

// Counts text, reasoning and call arguments in bytes; ids, names and images are left out, so this
// measures only what the stored turn limit is compared with.
size_t messageBytes(const Message& message) {
    size_t bytes = message.content.value_or("").size() + message.reasoningContent.value_or("").size();
    if (message.toolCalls)
        for (const AIService::AIToolCall& call : *message.toolCalls) bytes += call.arguments.size();
    return bytes;
}

// Takes the message by value, so the caller's history keeps its full texts. Arguments go through
// their own cutter, not the one for plain text.
Message cutMessage(Message message) {
    namespace store = AIChatHistoryStore;
    if (message.content) message.content = store::cutText(*message.content, store::storedTextLimit);
    if (message.reasoningContent)
        message.reasoningContent = store::cutText(*message.reasoningContent, store::storedTextLimit);
    if (message.toolCalls)
        for (AIService::AIToolCall& call : *message.toolCalls)
            call.arguments = store::cutArguments(call.arguments, store::storedTextLimit);
    return message;
}

// The newest block goes out even past the budget, since a request needs a conversation, but no
// larger than the history file keeps of a turn, so that a request within a session carries what
// the first one after a restart would: its texts cut to the stored limit, its tool calls in order
// with their results while they fit a turn's bound, and in place of the others the note the model
// reads there.
std::vector<Message> boundedNewestBlock(const std::vector<Message>& block) {
    namespace store = AIChatHistoryStore;
    // Only a block opened by an assistant message with calls is thinned out as a whole; in other
    // blocks each message is just cut on its own.
    const bool exchange = !block.empty() && block.front().role == "assistant" && block.front().toolCalls &&
                          !block.front().toolCalls->empty();
    std::vector<Message> kept;
    if (!exchange) {
        for (const Message& message : block) kept.push_back(cutMessage(message));
        return kept;
    }
    const std::vector<AIService::AIToolCall>& calls = *block.front().toolCalls;
    // Indexes into the block rather than copies, several per id if an id has more than one result.
    // The same indexes later mark which results are kept.
    std::map<std::string, std::vector<size_t>> resultsOf;
    for (size_t i = 1; i < block.size(); ++i)
        if (block[i].role == "tool" && block[i].toolCallID) resultsOf[*block[i].toolCallID].push_back(i);
    Message assistant = block.front();
    // The calls come off before measuring, so that only text and reasoning count as fixed. The
    // calls that fit are put back below.
    assistant.toolCalls.reset();
    assistant = cutMessage(std::move(assistant));
    // The note's size is set aside before the loop, because the number of dropped events is known
    // only after it.
    const size_t fixed = messageBytes(assistant) + store::droppedEventsText(2 * block.size(), calls.size()).size();
    // The sizes are unsigned, so a fixed part above the limit has to give zero here instead of
    // wrapping round to a huge room.
    size_t room = fixed < store::storedTurnLimit ? store::storedTurnLimit - fixed : 0;
    std::vector<AIService::AIToolCall> keptCalls;
    std::vector<bool> keptResult(block.size(), false);
    for (const AIService::AIToolCall& call : calls) {
        AIService::AIToolCall cut = call;
        cut.arguments = store::cutArguments(call.arguments, store::storedTextLimit);
        size_t bytes = cut.arguments.size();
        const auto results = resultsOf.find(call.id);
        if (results != resultsOf.end())
            for (const size_t i : results->second)
                bytes += store::cutText(block[i].content.value_or(""), store::storedTextLimit).size();
        // A call and its results are kept or dropped together. Stopping at the first that does not
        // fit, rather than trying smaller ones after it, keeps an unbroken run from the start:
        // with room for 100 bytes and calls of 60, 50 and 10, only the first stays.
        if (bytes > room) break;
        room -= bytes;
        keptCalls.push_back(std::move(cut));
        if (results != resultsOf.end())
            for (const size_t i : results->second) keptResult[i] = true;
    }
    const size_t leftCalls = calls.size() - keptCalls.size();
    size_t leftEvents = leftCalls;
    // Also counts messages that answer none of the calls, since they are not sent either.
    for (size_t i = 1; i < block.size(); ++i) leftEvents += !keptResult[i];
    if (!keptCalls.empty()) assistant.toolCalls = std::move(keptCalls);
    // With no call kept and no text, the assistant message is left out, even if it has reasoning.
    if (assistant.toolCalls || !assistant.content.value_or("").empty()) kept.push_back(std::move(assistant));
    for (size_t i = 1; i < block.size(); ++i)
        if (keptResult[i]) kept.push_back(cutMessage(block[i]));
    if (leftEvents > 0) kept.push_back(userMessage(store::droppedEventsText(leftEvents, leftCalls)));
    return kept;
}

}  // namespace

std::vector<Message> modeMessages(const Inputs& inputs) {
    std::vector<Message> messages;
    Message system;
    system.role = "system";
    system.content = inputs.systemContent;
    // The summary becomes part of the system text, not a message of its own, so it does not count
    // towards the history limits.
    if (inputs.summary && !inputs.summary->empty()) *system.content += "\n\n" + *inputs.summary;
    messages.push_back(std::move(system));
    if (inputs.skillMessage) messages.push_back(*inputs.skillMessage);

    std::vector<Message> history = inputs.history;
    // Without a target the history is neither paired nor restructured and relies on
    // sanitizeHistory alone.
    if (inputs.regularization) {
        history = AIHistoryRegularizer::pairToolBlocks(history);
        if (inputs.regularization->family == AIHistoryRegularizer::Target::Family::anthropicMessages)
            history = AIHistoryRegularizer::applyAnthropicStructuralRules(history);
    }
    history = AIHistoryValidity::sanitizeHistory(history);
    history = AIHistoryValidity::trimmedHistory(history, inputs.budgetTokens, inputs.maxCount);
    // Past a limit only when the newest block went out alone.
    if ((inputs.budgetTokens && AIContextBudget::estimate(history) > *inputs.budgetTokens) ||
        static_cast<int64_t>(history.size()) > inputs.maxCount)
        history = boundedNewestBlock(history);
    const size_t trimmedCount = history.size();
    // Trimming can separate a tool call from its result, so orphans are removed once more before
    // the history is sent.
    history = AIHistoryValidity::sanitizeHistory(history);
    if (history.size() < trimmedCount)
        AIDebug::log("TD-465 trim 后二次清理孤儿 " + std::to_string(trimmedCount - history.size()) + " 条");
    messages.insert(messages.end(), std::make_move_iterator(history.begin()), std::make_move_iterator(history.end()));

    if (auto memory = AIContextBudget::memoryMessageText(inputs.anchors))
        messages.push_back(userMessage(std::move(*memory)));

    // One user message at most: files come first, then text, then images alone. With none of them
    // the list ends after the memory, as it does for the session's own requests, which set no user
    // content.
    if (inputs.userFiles && !inputs.userFiles->empty()) {
        std::string content;
        // Files a.wav and b.mid give two bracketed lines, then a blank line and the user's text,
        // which may be empty.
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
        // With limits of 1200 and 4000, three lines of 1500 characters are cut to 1200 and use
        // 1218 each with the 18-character marker. That leaves 346 for a fourth.
        const int64_t allowance = std::min(totalLimit - used, perItemLimit);
        if (allowance < 1) break;
        const int64_t length = static_cast<int64_t>(unicode::characterCount(line));
        if (!first) result += '\n';
        first = false;
        if (length > allowance) {
            result += unicode::truncated(line, static_cast<size_t>(allowance));
            result += getInfoCutMarker;
            // The marker is charged after the cut, so the last line may pass the total by the
            // marker's length; line breaks are not counted at all.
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
