/*
 * Trims and repairs a chat history in separate steps that a caller can combine. Trimming walks
 * from the newest message back and treats an assistant message and the results answering it as one
 * block. Sanitizing decides by id which calls and results survive, without regard to their
 * positions, and then hands the rest to the adjacency step, which puts them in order. That step
 * relies on the earlier filtering when it rebuilds, because it carries over only results whose id
 * is called.
 */
#include "ai/transport/AIHistoryValidity.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "foundation/AIDebug.h"
#include "platform/Unicode.h"

namespace qarn::AIHistoryValidity {

using AIService::Message;

namespace {

// An empty call list counts as no calls, so such an assistant message is handled as plain text.
bool hasCalls(const Message& message) { return message.toolCalls && !message.toolCalls->empty(); }

std::set<std::string> callIDs(const Message& message) {
    std::set<std::string> ids;
    if (message.toolCalls)
        for (const auto& call : *message.toolCalls) ids.insert(call.id);
    return ids;
}

// Unlike callIDs, this keeps call order and duplicates; it serves only the log lines.
std::string joinedCallIDs(const Message& message) {
    std::string joined;
    if (!message.toolCalls) return joined;
    for (const auto& call : *message.toolCalls) {
        if (!joined.empty()) joined += ",";
        joined += call.id;
    }
    return joined;
}

}  // namespace

std::vector<size_t> trimmedIndexes(const std::vector<Message>& messages, std::optional<int64_t> budgetTokens,
                                   int64_t maxCount, const std::vector<int64_t>* tokens) {
    // A given `tokens` list must have an entry for each message, as it is indexed without a check.
    const auto tokensOf = [&](std::ptrdiff_t i) {
        return tokens ? (*tokens)[static_cast<size_t>(i)] : messages[static_cast<size_t>(i)].estimatedTokens();
    };
    std::vector<size_t> kept;  // newest first until the end
    int64_t sum = 0;
    // Signed, because the walk ends by stepping to -1; an empty history starts there and yields an
    // empty result.
    std::ptrdiff_t current = static_cast<std::ptrdiff_t>(messages.size()) - 1;
    const auto keep = [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        for (std::ptrdiff_t i = last; i >= first; --i) kept.push_back(static_cast<size_t>(i));
    };
    while (current >= 0) {
        std::ptrdiff_t first = current;
        if (messages[current].role == "tool") {
            std::ptrdiff_t runStart = current;
            while (runStart > 0 && messages[runStart - 1].role == "tool") --runStart;
            const std::ptrdiff_t owner = runStart - 1;
            // The run must directly follow an assistant message with calls, at least one result
            // must carry an id, and each id present must be among those calls. Calls still lacking
            // a result do not fail this test; sanitizeHistory deals with them. For a call of A
            // followed by results A and X, the run fails, X is dropped, and A alone then forms a
            // block with its assistant.
            bool answers = owner >= 0 && messages[owner].role == "assistant" && messages[owner].toolCalls;
            if (answers) {
                const std::set<std::string> calls = callIDs(messages[owner]);
                bool anyID = false;
                for (std::ptrdiff_t i = runStart; i <= current && answers; ++i) {
                    const auto& id = messages[i].toolCallID;
                    if (!id) continue;
                    anyID = true;
                    answers = calls.count(*id) > 0;
                }
                answers = answers && anyID;
            }
            if (!answers) {
                --current;  // this result is dropped; the one before it is examined the same way
                continue;
            }
            first = owner;
        }
        int64_t blockTokens = 0;
        for (std::ptrdiff_t i = first; i <= current; ++i) blockTokens += tokensOf(i);
        const auto blockCount = static_cast<int64_t>(current - first + 1);
        // Reaching a limit exactly is allowed. Without a budget only the count applies.
        const bool overBudget = budgetTokens && sum + blockTokens > *budgetTokens;
        const bool overCount = static_cast<int64_t>(kept.size()) + blockCount > maxCount;
        // The first block that does not fit ends the walk, so no older block is kept beyond a gap.
        // With a budget of 100 and blocks of 60, 50 and 10 tokens from the newest back, only the
        // 60 is kept, although the 10 would fit.
        if (overBudget || overCount) {
            // The newest block alone goes out even over a limit: a request needs a conversation.
            if (kept.empty()) keep(first, current);
            break;
        }
        keep(first, current);
        sum += blockTokens;
        current = first - 1;
    }
    // Blocks were gathered back to front, and so were the messages inside them, so one reversal
    // restores the original order.
    std::reverse(kept.begin(), kept.end());
    return kept;
}

std::vector<Message> trimmedHistory(const std::vector<Message>& messages, std::optional<int64_t> budgetTokens,
                                    int64_t maxCount) {
    std::vector<Message> result;
    const std::vector<size_t> kept = trimmedIndexes(messages, budgetTokens, maxCount);
    result.reserve(kept.size());
    for (size_t i : kept) result.push_back(messages[i]);
    return result;
}

std::vector<Message> sanitizeHistory(const std::vector<Message>& messages) {
    std::set<std::string> answered;
    for (const auto& message : messages)
        if (message.role == "tool" && message.toolCallID) answered.insert(*message.toolCallID);
    // One unanswered call disqualifies the whole assistant message. With calls A and B and a
    // result only for A, neither id is added, so the loop below drops the message and, unless
    // another complete message also calls A, the result too.
    std::set<std::string> validCalls;
    for (const auto& message : messages) {
        if (message.role != "assistant" || !hasCalls(message)) continue;
        const auto ids = callIDs(message);
        if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return answered.count(id) > 0; }))
            validCalls.insert(ids.begin(), ids.end());
    }

    std::vector<Message> kept;
    for (const auto& message : messages) {
        if (message.role == "tool") {
            if (message.toolCallID && validCalls.count(*message.toolCallID)) {
                kept.push_back(message);
                continue;
            }
            std::string line = "TD-465 丢弃孤儿 tool 消息（无前置 assistant(tool_calls)）";
            line += " id=" + message.toolCallID.value_or("nil");
            line += " name=" + message.name.value_or("?");
            line += " content=" + unicode::truncated(message.content.value_or(""), 50);
            line += " 前一条=" + (kept.empty() ? std::string("(历史开头)") : kept.back().role);
            if (!kept.empty() && kept.back().role == "assistant")
                line += " 前assistant.toolCalls=" + joinedCallIDs(kept.back());
            AIDebug::log(line);
            continue;
        }
        if (message.role == "assistant" && hasCalls(message)) {
            const auto ids = callIDs(message);
            // Must stay the same test as the one that filled validCalls; otherwise results could
            // be kept without their call.
            if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return answered.count(id) > 0; })) {
                kept.push_back(message);
            } else {
                AIDebug::log("TD-609 丢弃孤儿 assistant(tool_calls)：调用缺少 tool 响应 ids=" + joinedCallIDs(message));
            }
            continue;
        }
        kept.push_back(message);
    }
    // Only ids have been compared so far, so a kept result may still stand before its call or
    // behind other messages.
    return restoreToolAdjacency(kept);
}

std::vector<Message> restoreToolAdjacency(const std::vector<Message>& messages) {
    bool needsRepair = false;
    // Looks for a call whose results do not follow at once. The run holds only ids of this
    // message, so a difference between the sets means that a result is missing from it. Calls A
    // and B followed by result A, a user message and result B give {A} against {A, B}, and the
    // rebuild yields the call, A, B, then the user message.
    for (size_t i = 0; i < messages.size() && !needsRepair;) {
        if (messages[i].role != "assistant" || !hasCalls(messages[i])) {
            ++i;
            continue;
        }
        const auto calls = callIDs(messages[i]);
        std::set<std::string> following;
        size_t next = i + 1;
        while (next < messages.size() && messages[next].role == "tool" && messages[next].toolCallID &&
               calls.count(*messages[next].toolCallID)) {
            following.insert(*messages[next].toolCallID);
            ++next;
        }
        needsRepair = following != calls;
        i = next;  // the message that ended the run
    }
    if (!needsRepair) return messages;

    // The pointers refer to elements of `messages`, which stays unchanged while they are used.
    std::map<std::string, std::vector<const Message*>> results;
    for (const auto& message : messages)
        if (message.role == "tool" && message.toolCallID) results[*message.toolCallID].push_back(&message);
    std::vector<Message> out;
    out.reserve(messages.size());
    for (const auto& message : messages) {
        // Results are skipped here and come back only through a call with their id, so one without
        // an id or a caller does not survive the rebuild.
        if (message.role == "tool") continue;
        out.push_back(message);
        if (message.role != "assistant" || !hasCalls(message)) continue;
        for (const auto& call : *message.toolCalls) {
            const auto group = results.find(call.id);
            if (group == results.end()) continue;
            for (const Message* result : group->second) out.push_back(*result);
        }
    }
    AIDebug::log("TD-636 工具邻接重排：tool 响应上移至其 assistant 紧后（DeepSeek 严格校验 400 根治）");
    return out;
}

}  // namespace qarn::AIHistoryValidity
