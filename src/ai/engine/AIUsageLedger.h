#pragma once
// Token accounting: the usage of each answered request, and the local token estimate.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

enum class AIQuerySource { mainTurn, compact, title, memory };

const char* toString(AIQuerySource source);
std::optional<AIQuerySource> querySourceFromString(std::string_view text);

struct AIUsageRecord {
    AIQuerySource querySource = AIQuerySource::mainTurn;
    std::optional<std::string> model;
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
    std::optional<int64_t> cacheReadTokens;
    std::optional<int64_t> reasoningTokens;
    int64_t attempt = 1;
    std::optional<double> ttftSeconds;
    Date timestamp;
    bool operator==(const AIUsageRecord&) const = default;
};

Json toJson(const AIUsageRecord& record);
AIUsageRecord usageRecordFromJson(const Json& value, const std::string& path = {});

// The records of one engine session, oldest first, at most `capacity`.
class AIUsageLedger {
public:
    static constexpr size_t capacity = 10000;

    void record(const AIUsageRecord& record);
    // Newest first; all without a limit.
    std::vector<AIUsageRecord> records(std::optional<size_t> limit = std::nullopt) const;
    size_t count() const;
    // Prompt plus completion tokens of one source, or of all records.
    int64_t totalTokens(std::optional<AIQuerySource> inOrOut = std::nullopt) const;
    void removeAll();

private:
    mutable std::mutex mutex_;
    std::vector<AIUsageRecord> storage_;
};

namespace AITokenEstimator {
// (other scalars + 2 x CJK scalars) / 3, rounded up. Ill-formed bytes count as one scalar each
// maximal ill-formed subsequence.
int64_t estimateTokens(std::string_view text);

// The same sums over several texts, for callers that would otherwise join them first.
struct Tally {
    uint64_t other = 0;
    uint64_t cjk = 0;
    void add(std::string_view text);
    int64_t tokens() const;
};
}  // namespace AITokenEstimator

}  // namespace qarn
