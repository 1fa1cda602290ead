#pragma once
// How much of the chat history fits a request: the model's context window, the reserve for the
// answer, the user's cap and the budget left for the history; and the two ways the history
// shrinks (pruning over the budget, folding the tool exchanges of old rounds).
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/transport/AIServiceMessage.h"

namespace qarn {

struct AppSettings;
struct AIVendorCatalog;

namespace AIContextBudget {

inline constexpr int64_t relayContextWindow = 65536;
inline constexpr int64_t relayOutputReserve = 32768;
inline constexpr int64_t thinkingOutputReserve = 24576;
inline constexpr int64_t maxMessagesAfterPruning = 200;
inline constexpr size_t minMessagesForFolding = 5;
inline constexpr const char* memoryMessageHeader =
    "【会话记忆】以下是本会话的关键指令与决策（优先级高于普通历史，回答必须以此为准）：\n";

// The official relay's route limits, when its route configuration is loaded.
struct RouteLimits {
    int64_t contextWindow = 0;
    int64_t outputReserveTokens = 0;
};

// What the budget reads of the settings and the supply.
struct Inputs {
    bool isRelay = false;
    std::optional<RouteLimits> route;
    std::string model;
    std::string endpoint;
    bool localEngineEnabled = false;
    int64_t localContextSize = 0;
    std::optional<bool> supportsImageOverride;
    std::string reasoning;
    int64_t usageCap = 0;  // below 1: no cap

    static Inputs from(const AppSettings& settings, bool isRelay, std::optional<RouteLimits> route);
};

int64_t contextTokenLimit(const Inputs& inputs, const AIVendorCatalog& catalog);
int64_t maxResponseTokens(const Inputs& inputs, const AIVendorCatalog& catalog);
// 16384 above 127999, 8192 from 65536, 4096 from 32768, else 2048.
int64_t outputReserve(int64_t contextWindow);
int64_t effectiveContextCap(const Inputs& inputs, const AIVendorCatalog& catalog);
// The local model server is on and the endpoint is on this machine.
bool talksToLocalServer(const Inputs& inputs);

// Cap − (fixed parts) − reserve, never negative; two thirds of it for the local server.
int64_t historyBudget(int64_t effectiveCap, int64_t fixedTokens, int64_t reserve, bool localServer);

int64_t estimate(std::string_view text);
int64_t estimate(const std::vector<AIService::Message>& messages);

// The memory message the request builders send: the header and the entries' contents, one a line;
// absent without entries.
std::optional<std::string> memoryMessageText(const std::vector<AIService::Message>& memoryAnchors);

// The estimate of the tool catalogue offered, cached for one whitelist.
class SchemaTokenCache {
public:
    using Whitelist = std::optional<std::set<std::string>>;
    // `toolsJSON` gives the catalogue's JSON text for a whitelist, or nothing; then the count is 0
    // and the cache stays as it was.
    int64_t tokens(const Whitelist& whitelist,
                   const std::function<std::optional<std::string>(const Whitelist&)>& toolsJSON);
    void reset() { cached_.reset(); }

private:
    struct Entry {
        Whitelist whitelist;
        int64_t tokens = 0;
    };
    std::optional<Entry> cached_;
};

// Indexes of assistant messages whose every call has a result, and of those results.
std::set<size_t> completeToolPairIndexes(const std::vector<AIService::Message>& messages);

struct Shrunk {
    std::vector<AIService::Message> history;  // what stays
    std::vector<AIService::Message> removed;  // what went, in order
};

// Nothing when the history is within the budget or trimming would keep everything. `removed` is
// every message not kept, the orphan results trimming drops inside the kept tail included.
std::optional<Shrunk> prune(const std::vector<AIService::Message>& history, int64_t budgetTokens);

// The complete tool exchanges before the first user message of the `keepRecentRounds` newest
// rounds; nothing when there are none to fold.
std::optional<Shrunk> foldOldRounds(const std::vector<AIService::Message>& history, int64_t keepRecentRounds);

}  // namespace AIContextBudget
}  // namespace qarn
