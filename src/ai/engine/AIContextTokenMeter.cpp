/*
 * Keeps an optional anchor, a token count and the number of messages it covers, and estimates a
 * history from it. Both values are set, cleared and copied under one lock, so a reader never pairs
 * a count with another anchor's tokens.
 */
#include "ai/engine/AIContextTokenMeter.h"

#include "ai/engine/AIUsageLedger.h"

namespace qarn {

void AIContextTokenMeter::setAnchor(int64_t promptTokens, int64_t messageCount) {
    std::lock_guard lock(mutex_);
    anchorTokens_ = promptTokens;
    anchorMessageCount_ = messageCount;
}

void AIContextTokenMeter::reset() {
    std::lock_guard lock(mutex_);
    anchorTokens_.reset();
    anchorMessageCount_.reset();
}

int64_t AIContextTokenMeter::localEstimate(const std::vector<AIEngineMessage>& messages, size_t from) {
    // Summed part by part: the texts are whole, so joining them first would give the same count.
    AITokenEstimator::Tally tally;
    for (size_t i = from; i < messages.size(); ++i) {
        const auto& m = messages[i];
        if (m.content) tally.add(*m.content);
        if (m.reasoningContent) tally.add(*m.reasoningContent);
        if (m.toolCalls)
            for (const auto& call : *m.toolCalls) {
                tally.add(call.name);
                tally.add(call.arguments);
            }
    }
    return tally.tokens();
}

int64_t AIContextTokenMeter::estimate(const std::vector<AIEngineMessage>& messages) const {
    std::optional<int64_t> tokens, count;
    {
        std::lock_guard lock(mutex_);
        tokens = anchorTokens_;
        count = anchorMessageCount_;
    }
    // With an anchor of 1200 tokens for 10 messages and a history of 13, the result is 1200 plus
    // the estimate of messages 10 to 12. An anchor longer than the history is ignored. Only
    // lengths are compared, so a history rewritten in place needs reset() or a new anchor.
    if (tokens && count && *count >= 1 && static_cast<uint64_t>(*count) <= messages.size())
        return *tokens + localEstimate(messages, static_cast<size_t>(*count));
    return localEstimate(messages);
}

}  // namespace qarn
