#pragma once
// One assistant conversation as the engine runs it: the history, the back end that answers it,
// and the turn loop that streams answers, runs their tool calls through the host and feeds the
// results back until the model answers, the turn is aborted or a failure ends it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/AIContextTokenMeter.h"
#include "ai/engine/AIEngineBackend.h"
#include "ai/engine/AIEngineMessage.h"
#include "ai/engine/AIEngineSessionConfig.h"
#include "ai/engine/AIHostToolExecuting.h"
#include "ai/engine/AIResultBudget.h"
#include "ai/engine/AIRetryPolicy.h"
#include "ai/engine/AISoftReminder.h"
#include "ai/engine/AITurnEventLedger.h"
#include "ai/engine/AITurnSteering.h"
#include "ai/engine/AITurnTraceLog.h"
#include "ai/engine/AIUsageLedger.h"
#include "ai/engine/TurnResult.h"
#include "platform/CancellationToken.h"

namespace qarn {

// Held by shared_ptr (create()); a running turn keeps its session alive, tool calls hold it weakly.
// One turn at a time; only the steering's abort flag may change from other threads meanwhile.
class AIEngineSession final : public std::enable_shared_from_this<AIEngineSession> {
public:
    struct RoundAggregation {
        std::string content;
        std::string reasoning;
        std::vector<AIEngineToolCall> calls;  // by ascending stream index
        std::optional<std::string> finishReason;
        std::optional<int64_t> promptTokens;
        std::optional<int64_t> completionTokens;
        std::optional<double> ttftSeconds;  // none when no chunk came
        bool operator==(const RoundAggregation&) const = default;
    };

    // Absent identifiers become new UUID texts.
    static std::shared_ptr<AIEngineSession> create(std::shared_ptr<AIEngineBackend> backend,
                                                   AIEngineSessionConfig config,
                                                   std::optional<std::string> traceId = std::nullopt,
                                                   std::optional<std::string> sessionId = std::nullopt,
                                                   std::shared_ptr<AITurnEventLedger> eventLedger = nullptr);

    AIEngineSession(const AIEngineSession&) = delete;
    AIEngineSession& operator=(const AIEngineSession&) = delete;

    // Replaceable between turns. The callbacks of tool calls may run on several threads at once.
    std::function<void(const std::string&)> onChunk;
    std::function<void(const std::string&)> onReasoning;
    std::function<void(const AIEngineToolEvent&)> onTool;
    std::weak_ptr<AIHostToolExecuting> hostToolExecutor;  // loaded per call; the session does not own it
    AIEngineRoundPolicy roundPolicy;
    std::function<TurnFacts()> turnFactsProvider;
    std::shared_ptr<AIUsageLedger> usageLedger;
    std::shared_ptr<TurnCompactionPolicy> compactionPolicy = std::make_shared<NoOpTurnCompactionPolicy>();
    std::shared_ptr<AIStreamAnchorRecovery> anchorRecovery = std::make_shared<AICommittedToolResultAnchor>();
    std::shared_ptr<AIContextTokenMeter> tokenMeter;
    std::shared_ptr<AIResultArtifactStoring> resultArtifactStore;  // a temporary-file store at first
    AIRetryPolicy retryPolicy = AIRetryPolicy::standard;
    // Replaces the wait between retries (seconds) when set; called on the turn's thread.
    std::function<void(double)> retrySleeper;
    std::shared_ptr<AITurnEventLedger> eventLedger;  // absent: no events are recorded
    std::shared_ptr<AITurnTraceLog> turnTraceLog;    // absent: nothing is traced

    const AIEngineSessionConfig& config() const { return config_; }
    AITurnSteering& steering() { return steering_; }
    const std::string& traceId() const { return traceId_; }
    const std::string& sessionId() const { return sessionId_; }

    std::vector<AIEngineMessage> historyMessages() const { return history_; }
    void reset() { history_.clear(); }
    // Taken only when not empty and led by a "system" message.
    void restoreHistory(std::vector<AIEngineMessage> messages);
    void appendUserMessage(const std::string& text);
    void appendSystemReminder(const std::string& text, const std::string& turnId);
    void appendInternalReminder(const std::string& text);

    // Streams one answer to `messages` and folds it; the history is not touched. Errors of the
    // back end pass through, and nothing of a failed answer is kept.
    RoundAggregation streamOnce(const std::vector<AIEngineMessage>& messages, const CancellationToken& token);
    void appendRoundToHistory(const std::string& content, const std::string& reasoning,
                              const std::vector<AIEngineToolCall>& calls,
                              const std::vector<AIEngineToolExecution>& results,
                              const std::optional<std::string>& finishReason, const std::string& turnId,
                              const std::string& messageId);

    // Runs one turn on the calling thread; never throws.
    TurnResult runTurn(std::optional<std::string> turnId, const CancellationToken& token);
    // One round on the current history, without retries, reminders, usage or abort checks; throws
    // what the request throws.
    AIEngineRoundResult runSingleRound(const CancellationToken& token);
    // One result per call, in call order; never throws.
    std::vector<AIEngineToolExecution> executeBatch(const std::vector<AIEngineToolCall>& calls,
                                                    const std::string& turnId);

    // The tool definitions a request offers: the host tools through the profile's whitelist.
    std::vector<Json> offeredTools() const;

    // "重试模型请求 1/10，2 秒后：触发限流": the retry announced for display.
    static std::string retryStatusLine(int64_t retryNumber, int64_t budget, double delay, AIProviderFailureCode code);

private:
    AIEngineSession(std::shared_ptr<AIEngineBackend> backend, AIEngineSessionConfig config, std::string traceId,
                    std::string sessionId, std::shared_ptr<AITurnEventLedger> eventLedger);

    // Never throws; a cancelled wait ends early and the next request finds the cancellation.
    void sleepBackoff(double seconds, const CancellationToken& token);
    void trace(const Json& record);
    void recordEvent(SessionEventKind kind, const std::string& turnId, std::optional<std::string> messageId,
                     std::optional<std::string> toolCallId, SessionEventPayload payload);
    Json requestTraceFields(int64_t round, int64_t attempt, const TurnFacts& facts,
                            const std::vector<AIEngineMessage>& messages) const;

    std::string executeAndEmit(const AIEngineToolCall& call, const std::string& turnId);
    std::string executeTool(const AIEngineToolCall& call);

    std::shared_ptr<AIEngineBackend> backend_;
    AIEngineSessionConfig config_;
    AITurnSteering steering_;
    std::string traceId_;
    std::string sessionId_;
    std::vector<AIEngineMessage> history_;
};

}  // namespace qarn
