#pragma once
// Keeps the history sent to the model inside its context window: micro compaction clears old
// results of a few read tools, auto compaction replaces old rounds by a model-written summary,
// and reactive compaction drops old rounds after a request was refused as too large.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ai/engine/AIContextSummarizer.h"
#include "ai/engine/AIContextTokenMeter.h"
#include "ai/engine/TurnResult.h"

namespace qarn {

struct AICompactionConfig {
    int64_t windowTokens = 0;
    double microWindowRatio = 0;
    double autoWindowRatio = 0;
    int64_t microKeepToolGroups = 0;
    int64_t autoKeepRounds = 0;
    int64_t microMinSavingsTokens = 0;
    int64_t summaryMaxTokens = 0;
    int64_t reactiveFailureFuse = 0;
    bool operator==(const AICompactionConfig&) const = default;
};

namespace AICompactionClearWhitelist {
extern const std::set<std::string, std::less<>> toolNames;
}

class AIContextCompactionPolicy final : public TurnCompactionPolicy {
public:
    struct Compacted {
        std::vector<AIEngineMessage> messages;
        bool operator==(const Compacted&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    struct Noop {
        bool operator==(const Noop&) const = default;
    };
    using ManualCompactOutcome = std::variant<Compacted, Failed, Noop>;

    struct Split {
        std::vector<AIEngineMessage> prefix;
        std::vector<std::vector<AIEngineMessage>> rounds;
    };
    struct ToolGroup {
        size_t assistantIndex = 0;
        std::vector<size_t> toolIndices;
        bool operator==(const ToolGroup&) const = default;
    };

    // The most undo tags a summary must carry: the instruction asks for at most eight.
    static constexpr size_t requiredUndoTags = 8;

    AIContextCompactionPolicy(AICompactionConfig config, std::shared_ptr<AIContextSummarizing> summarizer,
                              std::shared_ptr<AIContextTokenMeter> tokenMeter);

    std::optional<std::vector<AIEngineMessage>> compactIfNeeded(const std::vector<AIEngineMessage>& messages,
                                                                int64_t contextTokenEstimate) override;
    std::optional<std::vector<AIEngineMessage>> reactiveCompact(const std::vector<AIEngineMessage>& messages,
                                                                const std::string& failureText) override;
    ManualCompactOutcome manualCompact(const std::vector<AIEngineMessage>& messages);

    int64_t reactiveFailureStreak() const;
    int64_t reactiveAttempts() const;
    bool isReactiveFused() const;
    const AICompactionConfig& config() const { return config_; }

    // Read when needed; set before the turn runs. Called on the compacting thread.
    std::function<void()> onAutoSummaryStarted;
    std::function<void()> onAutoSummaryFailed;

    static Split splitPrefixAndRounds(const std::vector<AIEngineMessage>& messages);
    static std::vector<ToolGroup> toolGroups(const std::vector<AIEngineMessage>& messages);
    static std::vector<std::string> undoLedgerTags(const std::vector<AIEngineMessage>& messages);
    static std::string truncateToTokenCap(const std::string& text, int64_t cap);
    static std::optional<int64_t> parseTokenGap(const std::string& text);
    // Whether a user message is the summary of an earlier auto compaction.
    static bool isSummaryMessage(const AIEngineMessage& message);

private:
    struct AutoCompactAttempt {
        enum class Outcome { compacted, summarizerFailed, validationFailed, notEnoughRounds, summarizerMissing };
        Outcome outcome = Outcome::notEnoughRounds;
        std::vector<AIEngineMessage> messages;
        std::string text;
    };
    AutoCompactAttempt attemptAutoCompact(const std::vector<AIEngineMessage>& messages);
    std::optional<std::vector<AIEngineMessage>> microCompact(const std::vector<AIEngineMessage>& messages) const;

    const AICompactionConfig config_;
    const std::shared_ptr<AIContextSummarizing> summarizer_;
    const std::shared_ptr<AIContextTokenMeter> tokenMeter_;
    mutable std::mutex mutex_;
    int64_t reactiveFailureStreak_ = 0;
    int64_t reactiveAttempts_ = 0;
    // A rejected summary is not asked for again within the policy's turn: the same old rounds
    // would be sent again each round for a summary that fails the same checks.
    std::atomic<bool> autoSummaryRejected_{false};
};

}  // namespace qarn
