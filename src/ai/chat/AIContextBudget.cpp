/*
 * Turns a flat copy of the settings into token limits and shrinks a message list to fit them.
 * contextTokenLimit is the base: effectiveContextCap lowers it to the user's cap, outputReserve
 * sizes the answer from it, and historyBudget takes the fixed parts and the reserve off the cap it
 * is given. prune measures tokens while foldOldRounds counts rounds, and both build new lists and
 * leave their input alone. Only SchemaTokenCache remembers anything between calls.
 */
#include "ai/chat/AIContextBudget.h"

#include "ai/tools/AIEditParser.h"
#include "ai/transport/AICatalogWiring.h"
#include "ai/transport/AIHistoryValidity.h"
#include "ai/transport/AIModelConfig.h"
#include "ai/transport/AIVendorCatalog.h"
#include "model/settings/AppSettings.h"
#include "platform/Unicode.h"

namespace qarn::AIContextBudget {

Inputs Inputs::from(const AppSettings& settings, bool isRelay, std::optional<RouteLimits> route) {
    Inputs inputs;
    inputs.isRelay = isRelay;
    inputs.route = route;
    inputs.model = settings.aiModel;
    inputs.endpoint = settings.aiEndpoint;
    inputs.localEngineEnabled = settings.localAIEngine.enabled;
    inputs.localContextSize = settings.localAIEngine.contextSize;
    // Without an entry for this model the override stays unset, which differs from an override
    // that says false.
    if (auto it = settings.aiModelOverrides.find(settings.aiModel); it != settings.aiModelOverrides.end())
        inputs.supportsImageOverride = it->second.supportsImage;
    inputs.reasoning = settings.aiReasoning;
    inputs.usageCap = settings.aiContextUsageCap;
    return inputs;
}

bool talksToLocalServer(const Inputs& inputs) {
    return inputs.localEngineEnabled && AIService::isLocalEndpoint(inputs.endpoint);
}

int64_t contextTokenLimit(const Inputs& inputs, const AIVendorCatalog& catalog) {
    // A relay skips the model, the catalogue and the local server altogether; the constant stands
    // in until route limits are there.
    if (inputs.isRelay) return inputs.route ? inputs.route->contextWindow : relayContextWindow;
    int64_t window = 0;
    if (auto resolved = catalog.resolve(inputs.model, inputs.endpoint); resolved && resolved->model)
        window = resolved->model->contextWindow;
    // Reached when the catalogue has no entry for the model or one without a positive window.
    if (window <= 0) window = AIModelConfig::contextLimit(inputs.model);
    // The local size can only lower the window: 8192 against 32768 gives 8192, while 65536 leaves
    // 32768.
    if (talksToLocalServer(inputs) && inputs.localContextSize > 0) window = std::min(window, inputs.localContextSize);
    return window;
}

int64_t outputReserve(int64_t contextWindow) {
    // This bound is exclusive and the ones below are inclusive: 128000 reserves 16384, 127999
    // still 8192.
    if (contextWindow > 127999) return 16384;
    if (contextWindow >= 65536) return 8192;
    if (contextWindow >= 32768) return 4096;
    return 2048;
}

int64_t maxResponseTokens(const Inputs& inputs, const AIVendorCatalog& catalog) {
    if (inputs.isRelay) return inputs.route ? inputs.route->outputReserveTokens : relayOutputReserve;
    const AIEngineModelCapability capability = AICatalogWiring::capability(inputs.model, inputs.endpoint,
                                                                           inputs.supportsImageOverride, catalog);
    if (capability.reasoningParam == AIEngineModelCapability::ReasoningParam::thinking && inputs.reasoning == "enabled")
        return thinkingOutputReserve;
    return outputReserve(contextTokenLimit(inputs, catalog));
}

int64_t effectiveContextCap(const Inputs& inputs, const AIVendorCatalog& catalog) {
    const int64_t window = contextTokenLimit(inputs, catalog);
    // Without a cap the window takes its place; the minimum below keeps a cap of 100000 on a
    // window of 65536 at 65536.
    const int64_t cap = inputs.usageCap >= 1 ? inputs.usageCap : window;
    return std::min(cap, window);
}

int64_t historyBudget(int64_t effectiveCap, int64_t fixedTokens, int64_t reserve, bool localServer) {
    // Clamped before the local share is taken. Cap 32768, fixed 6000 and reserve 4096 leave 22672,
    // or 15114 for the local server after integer division.
    const int64_t budget = std::max<int64_t>(0, effectiveCap - fixedTokens - reserve);
    return localServer ? budget * 2 / 3 : budget;
}

int64_t estimate(std::string_view text) { return static_cast<int64_t>(AIEditParser::estimateTokens(text)); }

int64_t estimate(const std::vector<AIService::Message>& messages) {
    int64_t total = 0;
    for (const AIService::Message& message : messages) total += message.estimatedTokens();
    return total;
}

std::optional<std::string> memoryMessageText(const std::vector<AIService::Message>& memoryAnchors) {
    if (memoryAnchors.empty()) return std::nullopt;
    std::string text = memoryMessageHeader;
    bool first = true;
    for (const AIService::Message& entry : memoryAnchors) {
        // Skipping before the separator keeps entries without content from leaving blank lines. If
        // no entry has content, the header comes back alone.
        if (!entry.content) continue;
        if (!first) text += "\n";
        text += *entry.content;
        first = false;
    }
    return text;
}

int64_t SchemaTokenCache::tokens(const Whitelist& whitelist,
                                 const std::function<std::optional<std::string>(const Whitelist&)>& toolsJSON) {
    // Only the latest whitelist is held. An absent whitelist is a key of its own and does not
    // match an empty set.
    if (cached_ && cached_->whitelist == whitelist) return cached_->tokens;
    std::optional<std::string> text = toolsJSON ? toolsJSON(whitelist) : std::nullopt;
    // Text that is not valid UTF-8 counts as no text, and since nothing is stored the next call
    // asks for the catalogue again.
    if (!text || !unicode::isValidUTF8(*text)) return 0;
    cached_ = Entry{whitelist, estimate(*text)};
    return cached_->tokens;
}

std::set<size_t> completeToolPairIndexes(const std::vector<AIService::Message>& messages) {
    // Three passes: collect the answered ids, accept assistant messages whose calls are all among
    // them, then add the results of those calls. If a message calls a and b and only a has a
    // result, neither the message nor a's result is listed.
    std::set<std::string> results;
    for (const AIService::Message& message : messages) {
        if (message.role == "tool" && message.toolCallID) results.insert(*message.toolCallID);
    }
    std::set<size_t> indexes;
    if (results.empty()) return indexes;
    std::set<std::string> complete;
    for (size_t i = 0; i < messages.size(); ++i) {
        const AIService::Message& message = messages[i];
        if (message.role != "assistant" || !message.toolCalls || message.toolCalls->empty()) continue;
        bool answered = true;
        for (const AIService::AIToolCall& call : *message.toolCalls) answered = answered && results.contains(call.id);
        if (!answered) continue;
        indexes.insert(i);
        for (const AIService::AIToolCall& call : *message.toolCalls) complete.insert(call.id);
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        const AIService::Message& message = messages[i];
        if (message.role == "tool" && message.toolCallID && complete.contains(*message.toolCallID)) indexes.insert(i);
    }
    return indexes;
}

std::optional<Shrunk> prune(const std::vector<AIService::Message>& history, int64_t budgetTokens) {
    // Each message is estimated once, for the total and for the trim.
    std::vector<int64_t> tokens;
    tokens.reserve(history.size());
    int64_t total = 0;
    for (const AIService::Message& message : history) total += tokens.emplace_back(message.estimatedTokens());
    if (total <= budgetTokens) return std::nullopt;
    const std::vector<size_t> kept = AIHistoryValidity::trimmedIndexes(history, budgetTokens, maxMessagesAfterPruning,
                                                                       &tokens);
    if (kept.size() == history.size()) return std::nullopt;
    // Everything not kept went, orphan results inside the kept tail included.
    Shrunk result;
    result.history.reserve(kept.size());
    result.removed.reserve(history.size() - kept.size());
    // Walks history and kept together, which relies on kept being in ascending order; both output
    // lists keep the original order.
    size_t next = 0;
    for (size_t i = 0; i < history.size(); ++i) {
        if (next < kept.size() && kept[next] == i) {
            result.history.push_back(history[i]);
            ++next;
        } else {
            result.removed.push_back(history[i]);
        }
    }
    return result;
}

std::optional<Shrunk> foldOldRounds(const std::vector<AIService::Message>& history, int64_t keepRecentRounds) {
    // The lower bound on the rounds also guards the unsigned casts and the index below: 0 would
    // read one past the end of users.
    if (keepRecentRounds < 1 || history.size() < minMessagesForFolding) return std::nullopt;
    std::vector<size_t> users;
    for (size_t i = 0; i < history.size(); ++i) {
        if (history[i].role == "user") users.push_back(i);
    }
    if (users.size() <= static_cast<size_t>(keepRecentRounds)) return std::nullopt;
    // With user messages at 0, 4 and 9 and two rounds to keep, the cut is at 4.
    const size_t cut = users[users.size() - static_cast<size_t>(keepRecentRounds)];
    if (cut == 0) return std::nullopt;
    // Pairs are judged on this part alone. A call before the cut whose result lies after it counts
    // as incomplete and stays, so folding does not separate the two.
    const std::vector<AIService::Message> before(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::set<size_t> pairs = completeToolPairIndexes(before);
    if (pairs.empty()) return std::nullopt;
    Shrunk result;
    for (size_t i = 0; i < cut; ++i) {
        if (pairs.contains(i)) result.removed.push_back(history[i]);
        else result.history.push_back(history[i]);
    }
    result.history.insert(result.history.end(), history.begin() + static_cast<std::ptrdiff_t>(cut), history.end());
    return result;
}

}  // namespace qarn::AIContextBudget
