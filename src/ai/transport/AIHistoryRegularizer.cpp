/*
 * Rebuilds a message list so that each tool call is directly followed by one tool message, either
 * taken from the history or made up on the spot. The pairing runs for both families; for
 * anthropicMessages a second stage then reshapes assistant messages without calls and joins
 * neighbouring user texts. Pairing comes first, so leftover results that it turns into assistant
 * text pass through the second stage like other assistant messages. The functions share no state
 * and work on copies, leaving the input as it was.
 */
#include "ai/transport/AIHistoryRegularizer.h"

#include <algorithm>
#include <map>

#include "foundation/AIDebug.h"
#include "platform/Unicode.h"

namespace qarn {

using AIService::Message;

std::vector<Message> AIHistoryRegularizer::regularize(const std::vector<Message>& messages, Target target) {
    std::vector<Message> out = pairToolBlocks(messages);
    if (target.family == Target::Family::anthropicMessages) out = applyAnthropicStructuralRules(out);
    return out;
}

// Calls and results are matched by id and order: the nth call of an id takes its nth result,
// wherever that stands in the history. With one call of "a" and two results, the first result
// moves behind the call and the second becomes text. With two calls and one result, the second
// call gets a made-up answer.
std::vector<Message> AIHistoryRegularizer::pairToolBlocks(const std::vector<Message>& messages) {
    std::map<std::string, std::vector<std::size_t>> results;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& m = messages[i];
        if (m.role == "tool" && m.toolCallID) results[*m.toolCallID].push_back(i);
    }
    std::map<std::string, std::size_t> calls;
    for (const Message& m : messages) {
        if (m.role != "assistant" || !m.toolCalls) continue;
        for (const auto& call : *m.toolCalls) ++calls[call.id];
    }
    std::map<std::string, std::size_t> usable;
    // An id that nobody calls gets 0, which turns all its results into orphans. Each id in
    // `results` has an entry afterwards, so the tool branch below can look it up directly.
    for (const auto& [id, positions] : results) {
        const auto called = calls.find(id);
        usable[id] = std::min(called == calls.end() ? std::size_t{0} : called->second, positions.size());
    }

    std::vector<Message> out;
    out.reserve(messages.size());
    std::map<std::string, std::size_t> used;
    int synthetic = 0;
    int downgraded = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& m = messages[i];
        if (m.role == "assistant") {
            out.push_back(m);
            if (!m.toolCalls) continue;
            for (const auto& call : *m.toolCalls) {
                std::size_t& count = used[call.id];
                const auto u = usable.find(call.id);
                if (u != usable.end() && count < u->second) {
                    out.push_back(messages[results[call.id][count]]);
                    ++count;
                } else {
                    Message result;
                    result.role = "tool";
                    result.content = "（工具调用已中断，未取得结果）";
                    result.name = call.name;
                    result.toolCallID = call.id;
                    out.push_back(std::move(result));
                    ++synthetic;
                }
            }
        } else if (m.role == "tool") {
            // A result whose place is below the usable count goes out at its call, so it is
            // skipped here; pushing it as well would send it twice. A result without an id cannot
            // be matched and stays an orphan.
            bool orphan = true;
            if (m.toolCallID) {
                const auto& positions = results[*m.toolCallID];
                const auto place = static_cast<std::size_t>(std::find(positions.begin(), positions.end(), i) -
                                                            positions.begin());
                orphan = place >= usable[*m.toolCallID];
            }
            if (orphan) {
                out.push_back(downgradedSummary(m));
                ++downgraded;
            }
        } else {
            out.push_back(m);
        }
    }
    if (synthetic > 0)
        AIDebug::log("TD-1196 规整：补齐悬空工具调用 " + std::to_string(synthetic) +
                     " 个合成中断结果（成对收口——provider 严格校验 400 根治）");
    if (downgraded > 0)
        AIDebug::log("TD-1196 规整：孤儿 tool 消息 " + std::to_string(downgraded) +
                     " 条降级为文本摘要（语义保留——旧 sanitize 实现直接丢弃）");
    return out;
}

// As an assistant message without a call id, the summary needs no call before it and can stand
// where the result stood. Length is measured in characters, not bytes: 800 stay whole, 801 become
// the first 800 plus the marker.
Message AIHistoryRegularizer::downgradedSummary(const Message& tool) {
    std::string body = tool.content.value_or("");
    if (unicode::characterCount(body) > 800) body = unicode::truncated(body, 800) + "…（已截断）";
    Message out;
    out.role = "assistant";
    out.content = "［历史工具结果·" + tool.name.value_or("未知工具") + "］" + body;
    return out;
}

std::vector<Message> AIHistoryRegularizer::applyAnthropicStructuralRules(const std::vector<Message>& messages) {
    std::vector<Message> pass1;
    pass1.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& m = messages[i];
        const bool noCalls = !m.toolCalls || m.toolCalls->empty();
        if (m.role != "assistant" || !noCalls) {
            pass1.push_back(m);
            continue;
        }
        const bool last = i + 1 == messages.size();
        const bool textEmpty = unicode::trimmed(m.content.value_or("")).empty();
        // Text of nothing but whitespace counts as empty, and so does absent content.
        if (m.reasoningContent) {
            // Before the last position, a message with reasoning but no text is dropped, and one
            // with text keeps its reasoning. The last message is never dropped: it loses its
            // reasoning and gets a placeholder if it has no text.
            if (!last) {
                if (!textEmpty) pass1.push_back(m);
                continue;
            }
            Message copy = m;
            copy.reasoningContent.reset();
            if (textEmpty) copy.content = "(no content)";
            pass1.push_back(std::move(copy));
        } else if (textEmpty) {
            Message copy = m;
            copy.content = "(no content)";
            pass1.push_back(std::move(copy));
        } else {
            pass1.push_back(m);
        }
    }
    // Merging builds a new message from role and content alone, so a user message with images or a
    // call id must not qualify.
    const auto plainUser = [](const Message& m) {
        return m.role == "user" && !m.toolCallID && (!m.images || m.images->empty());
    };
    std::vector<Message> out;
    out.reserve(pass1.size());
    // This needs its own pass after the drops above: removing a reasoning-only answer between two
    // user messages makes them neighbours. Comparing with out.back() lets a run of three or more
    // collapse into one.
    for (Message& m : pass1) {
        if (plainUser(m) && !out.empty() && plainUser(out.back())) {
            Message merged;
            merged.role = "user";
            merged.content = out.back().content.value_or("") + "\n" + m.content.value_or("");
            out.back() = std::move(merged);
        } else {
            out.push_back(std::move(m));
        }
    }
    return out;
}

const char* toString(AIHistoryRegularizer::Target::Family family) {
    return family == AIHistoryRegularizer::Target::Family::anthropicMessages ? "anthropicMessages" : "openAICompatible";
}

// Accepts exactly the texts toString produces, case included.
std::optional<AIHistoryRegularizer::Target::Family> targetFamilyFromString(std::string_view text) {
    if (text == "openAICompatible") return AIHistoryRegularizer::Target::Family::openAICompatible;
    if (text == "anthropicMessages") return AIHistoryRegularizer::Target::Family::anthropicMessages;
    return std::nullopt;
}

}  // namespace qarn
