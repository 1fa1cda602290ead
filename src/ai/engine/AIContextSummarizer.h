/*
 * Declares the summarizer behind an abstract interface, with its outcome as a variant of success
 * or failure, and a separate validator. A caller gets an outcome from summarize, and on success
 * passes the summary to validate with the same intents, undo tags and cap. The two steps are
 * independent: a success means only that the stream ended without an exception, and isValid
 * decides whether the text kept what it had to keep.
 */
#pragma once
// The one model request of auto and manual compaction: old rounds rendered as text, sent with a
// fixed instruction for a six-segment summary, and the check a summary must pass before use.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/engine/AIEngineBackend.h"
#include "ai/engine/AIEngineMessage.h"
#include "ai/engine/AIProviderFailure.h"
#include "ai/engine/AIUsageLedger.h"
#include "platform/CancellationToken.h"

namespace qarn {

// The counts come from the provider where it reported them, otherwise from a local estimate. The
// summary may be empty if the stream ended without text.
struct AIContextSummarizerSuccess {
    std::string summary;
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
    bool operator==(const AIContextSummarizerSuccess&) const = default;
};

struct AIContextSummarizerModelFailure {
    AIProviderFailureCode code = AIProviderFailureCode::unknown;
    std::string text;
    bool operator==(const AIContextSummarizerModelFailure&) const = default;
};

using AIContextSummarizerOutcome = std::variant<AIContextSummarizerSuccess, AIContextSummarizerModelFailure>;

// Several summaries may run at once.
class AIContextSummarizing {
public:
    virtual ~AIContextSummarizing() = default;
    // Never throws.
    virtual AIContextSummarizerOutcome summarize(const std::vector<AIEngineMessage>& messages,
                                                 const std::vector<std::string>& intentsVerbatim,
                                                 const std::vector<std::string>& undoLedgerTags, int64_t maxTokens) = 0;
};

// summarize works on locals and changes no member, so parallel calls meet only in the shared back
// end and ledger.
class AIContextSummarizer final : public AIContextSummarizing {
public:
    static const std::array<const char*, 6> segmentTags;

    AIContextSummarizer(std::shared_ptr<AIEngineBackend> backend, std::shared_ptr<AIUsageLedger> usageLedger,
                        std::optional<std::string> model, CancellationToken token = {});

    AIContextSummarizerOutcome summarize(const std::vector<AIEngineMessage>& messages,
                                         const std::vector<std::string>& intentsVerbatim,
                                         const std::vector<std::string>& undoLedgerTags, int64_t maxTokens) override;

    static std::string promptText(const std::vector<std::string>& intents, const std::vector<std::string>& undoTags,
                                  int64_t maxTokens);
    static std::string payloadText(const std::vector<AIEngineMessage>& messages);

private:
    // Must not be null: summarize calls it without a check.
    std::shared_ptr<AIEngineBackend> backend_;
    // May be null; usage is then not recorded.
    std::shared_ptr<AIUsageLedger> usageLedger_;
    // Goes into the usage record only; it is not passed to the back end and so does not choose the
    // model.
    std::optional<std::string> model_;
    // One token for the whole object: cancelling it reaches every summary started through this
    // summarizer.
    CancellationToken token_;
};

// Separate flags let a caller see which rule failed. All start false, so a default value is not
// valid.
struct AIContextSummaryValidation {
    bool sixSegmentsPresent = false;
    bool intentsVerbatimCovered = false;
    bool undoLedgerCovered = false;
    bool withinTokenCap = false;
    bool isValid() const { return sixSegmentsPresent && intentsVerbatimCovered && undoLedgerCovered && withinTokenCap; }
    bool operator==(const AIContextSummaryValidation&) const = default;
};

namespace AIContextSummaryValidator {
AIContextSummaryValidation validate(const std::string& summary, const std::vector<std::string>& intentsVerbatim,
                                    const std::vector<std::string>& undoLedgerTags, int64_t maxTokens);
}  // namespace AIContextSummaryValidator

}  // namespace qarn
