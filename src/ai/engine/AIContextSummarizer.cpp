/*
 * Compacts old conversation rounds with one streamed model request and checks the text that comes
 * back. The instruction is built by promptText and the flattened history by payloadText; summarize
 * sends them as a system and a user message, gathers the stream and turns an exception into a
 * failure value. The request and the validator are tied by the segment tags, the user intents and
 * the undo tags: the prompt demands them and validate looks for the same strings. Nothing here
 * calls validate, so the caller runs it with the same lists and cap it gave to summarize.
 */
#include "ai/engine/AIContextSummarizer.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/Date.h"
#include "platform/Unicode.h"

namespace qarn {

// These tags are repeated by hand inside the format text of promptText, there wrapped in 【】.
// Change both together, or a summary that follows the prompt would fail the sixSegmentsPresent
// check.
const std::array<const char*, 6> AIContextSummarizer::segmentTags = {"工程快照",  "段落表",       "轨道状态",
                                                                     "undo 台账", "用户意图台账", "下一步"};

AIContextSummarizer::AIContextSummarizer(std::shared_ptr<AIEngineBackend> backend,
                                         std::shared_ptr<AIUsageLedger> usageLedger, std::optional<std::string> model,
                                         CancellationToken token)
    : backend_(std::move(backend)), usageLedger_(std::move(usageLedger)), model_(std::move(model)),
      token_(std::move(token)) {}

// The lines are joined by newlines with none at the end. Two undo tags and one intent give 3
// opening lines, 1 + 2 for undo, 1 + 1 for intents and the closing reminder: 9 lines. With both
// lists empty, 4 remain. The cap is only stated as text here; validate measures it afterwards.
std::string AIContextSummarizer::promptText(const std::vector<std::string>& intents,
                                            const std::vector<std::string>& undoTags, int64_t maxTokens) {
    std::vector<std::string> lines = {
        "本请求禁止调用任何工具——直接输出摘要文本，不要输出其他内容。",
        "任务：把用户消息下方的历史对话压缩为六段结构摘要（总长 ≤" + std::to_string(maxTokens) + " token）。",
        "输出格式（六段标签逐字使用）：\n【工程快照】name / bpm / key·mode / totalBars / tpq\n【段落表】每段一行 "
        "name[startBar+bars] tracks intent\n【轨道状态】每轨一行 name(kind) noteCount ccLanes\n【undo "
        "台账】写操作序列（最新在上，≤8 "
        "条）\n【用户意图台账】未满足/被拒绝的用户请求逐字保留\n【下一步】当前任务一句话"};
    if (!undoTags.empty()) {
        lines.push_back("undo 台账段必须逐条包含以下标记行（不得改写）：");
        lines.insert(lines.end(), undoTags.begin(), undoTags.end());
    }
    if (!intents.empty()) {
        lines.push_back("用户意图台账段必须逐字（verbatim）抄录以下用户消息原文，不得改写、不得摘要：");
        lines.insert(lines.end(), intents.begin(), intents.end());
    }
    lines.push_back("再次提醒：本请求禁止调用任何工具，只输出六段摘要本身。");
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out;
}

// Renders each message under a role label, so a user "hi" followed by a tool result "ok" becomes
// "用户：hi" and "工具结果：ok" on two lines. Reasoning, images and files are left out.
std::string AIContextSummarizer::payloadText(const std::vector<AIEngineMessage>& messages) {
    std::string out;
    for (size_t i = 0; i < messages.size(); ++i) {
        const AIEngineMessage& m = messages[i];
        // The conditional yields a temporary string, which the reference keeps alive until the end
        // of this iteration; absent content renders as just the label.
        const std::string& text = m.content ? *m.content : std::string();
        if (i) out += "\n";
        if (m.role == "user") {
            out += "用户：" + text;
        } else if (m.role == "assistant") {
            out += "助手：" + text;
            if (m.toolCalls)
                for (const auto& call : *m.toolCalls) out += "\n  调用工具 " + call.name + " " + call.arguments;
        } else if (m.role == "tool") {
            // Only tool results are shortened; user and assistant text and call arguments go in
            // whole.
            out += "工具结果：" + unicode::truncated(text, 2000);
        } else {
            out += m.role + "：" + text;
        }
    }
    return out;
}

AIContextSummarizerOutcome AIContextSummarizer::summarize(const std::vector<AIEngineMessage>& messages,
                                                          const std::vector<std::string>& intentsVerbatim,
                                                          const std::vector<std::string>& undoLedgerTags,
                                                          int64_t maxTokens) {
    try {
        const std::string prompt = promptText(intentsVerbatim, undoLedgerTags, maxTokens);
        const std::string payload = payloadText(messages);
        AITokenEstimator::Tally local;
        // Local tally of what is sent, used when the provider reports no prompt count.
        local.add(prompt);
        local.add(payload);
        const std::vector<AIEngineMessage> request = {AIEngineMessage::system(prompt), AIEngineMessage::user(payload)};
        // The empty list offers the model no tools, and the loop below reads only text and counts,
        // so tool call or reasoning deltas in a chunk are ignored.
        auto stream = backend_->stream(request, {}, token_);
        const auto start = std::chrono::steady_clock::now();
        std::string summary;
        std::optional<int64_t> promptTokens, completionTokens;
        std::optional<double> ttft;
        while (stream) {
            auto chunk = stream->next();
            if (!chunk) break;
            // Set once, by the first chunk of any kind, even one whose text is empty.
            if (!ttft) ttft = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            summary += chunk->contentDelta;
            // A later count replaces an earlier one; counts are not added up.
            if (chunk->promptTokens) promptTokens = chunk->promptTokens;
            if (chunk->completionTokens) completionTokens = chunk->completionTokens;
        }
        // Each count falls back on its own: with 900 prompt tokens reported and no completion
        // count, the result holds 900 and a local estimate of the summary.
        AIContextSummarizerSuccess success{summary, promptTokens.value_or(local.tokens()),
                                           completionTokens.value_or(AITokenEstimator::estimateTokens(summary))};
        if (usageLedger_)
            usageLedger_->record({AIQuerySource::compact, model_, success.promptTokens, success.completionTokens,
                                  std::nullopt, std::nullopt, 1, ttft, Date::now()});
        return success;
    } catch (...) {
        // Cancellation that arrives as an exception ends here too. A stream that breaks midway
        // loses the text received so far and skips the ledger record.
        const auto error = std::current_exception();
        return AIContextSummarizerModelFailure{AIProviderFailureClassifier::classify(error).code, failureText(error)};
    }
}

namespace AIContextSummaryValidator {

AIContextSummaryValidation validate(const std::string& summary, const std::vector<std::string>& intentsVerbatim,
                                    const std::vector<std::string>& undoLedgerTags, int64_t maxTokens) {
    // Plain substring search: position and order are not checked, and an empty list passes. It is
    // generic because the tags are C strings in an array while the other two are vectors of
    // strings.
    auto containsAll = [&](const auto& texts) {
        for (const auto& text : texts)
            if (summary.find(text) == std::string::npos) return false;
        return true;
    };
    AIContextSummaryValidation v;
    v.sixSegmentsPresent = containsAll(AIContextSummarizer::segmentTags);
    v.intentsVerbatimCovered = containsAll(intentsVerbatim);
    v.undoLedgerCovered = containsAll(undoLedgerTags);
    // Uses the local estimate, not the provider's completion count; a summary exactly at the cap
    // passes.
    v.withinTokenCap = AITokenEstimator::estimateTokens(summary) <= maxTokens;
    return v;
}

}  // namespace AIContextSummaryValidator

}  // namespace qarn
