/*
 * Runs the turn loop of a conversation: a round sends the history to the back end, folds the
 * streamed chunks into one answer, runs the tool calls in it and appends answer and results to the
 * history, until a round brings no complete call, a stop is seen or a failure cannot be retried.
 * The history is the state these steps share; a request works on a copy, so retries inside a round
 * can shorten what is sent without losing anything, while compaction replaces the history itself.
 * Messages must therefore be restored or appended before a turn starts. Trace log, event ledger,
 * usage ledger and token meter are optional and are fed along the way.
 */
#include "ai/engine/AIEngineSession.h"

#include <chrono>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "ai/engine/AIToolFailureResult.h"
#include "ai/engine/AIToolScheduler.h"
#include "platform/Date.h"
#include "platform/NetworkError.h"
#include "platform/Numeric.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"

namespace qarn {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a request or tool call cannot
// distort the duration.
double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string newUUIDText() { return UUID::random().string(); }

// substr cuts the count to the text's length, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What the host hears as a failed call. Besides the failure openings of the results, an argument
// text that could not be read is a failed call too: it did nothing.
bool isFailedToolResult(std::string_view result) {
    // Matched at the start only: a result that mentions "失败" further in still counts as a success.
    // Several of these openings are written by executeTool and executeBatch below, so a change of
    // wording there has to be made here too.
    for (std::string_view marker : {"错误：", "失败", "拒绝执行", "工具不存在：", "拒绝", "参数解析失败："})
        if (startsWith(result, marker)) return true;
    return false;
}

// The state of one turn, kept across its rounds.
struct TurnState {
    // Either the caller's identifier or a new UUID; it ties together the events recorded for this
    // turn.
    std::string turnId;
    TurnFacts facts;
    // Raised just before a round's first request, so 0 in a result means that the turn ended
    // before asking the model.
    int64_t round = 0;
    int64_t toolCallCount = 0;
    // Text of the latest tool round that had any. It becomes the final content when the turn ends
    // without text of its own.
    std::string lastNonEmptyContent;
    // Unset until this turn compacts for the first time, 0 right after a compaction, then one more
    // for each finished tool round. The circuit breaker in runTurn reads it.
    std::optional<int64_t> roundsSinceCompaction;
    AIReminderState reminders;
};

// Clears the request as well as reporting it; otherwise the flag that stopped this turn would also
// stop the next one at its start.
TurnResult endAborted(AITurnSteering& steering, const TurnState& state) {
    steering.clearAbortRequest();
    TurnResult result;
    result.termination = TurnTermination::aborted;
    result.rounds = state.round;
    result.toolCallCount = state.toolCallCount;
    result.finalContent = state.lastNonEmptyContent;
    result.turnId = state.turnId;
    return result;
}

// Keeps the counts and the last text of the rounds that did finish, so a late failure does not
// hide earlier work from the caller.
TurnResult endFailed(const TurnState& state, TurnTermination termination, AIProviderFailureCode code,
                     std::string message) {
    TurnResult result;
    result.termination = termination;
    result.rounds = state.round;
    result.toolCallCount = state.toolCallCount;
    result.finalContent = state.lastNonEmptyContent;
    result.failureCode = code;
    result.errorMessage = std::move(message);
    result.turnId = state.turnId;
    return result;
}

// The switch has no default, which lets compilers warn when a new code lacks a label. The unknown
// code, and a value outside the enumeration, reach the general text at the end.
const char* retryLabel(AIProviderFailureCode code) {
    switch (code) {
        case AIProviderFailureCode::contextExceeded: return "上下文超窗";
        case AIProviderFailureCode::quota: return "配额耗尽";
        case AIProviderFailureCode::rateLimited: return "触发限流";
        case AIProviderFailureCode::streamIdle: return "流空闲超时";
        case AIProviderFailureCode::transport: return "连接中断";
        case AIProviderFailureCode::auth: return "认证失败";
        case AIProviderFailureCode::protocolViolation: return "请求协议不合约";
        case AIProviderFailureCode::noUpstreamKey: return "服务端供应未就绪";
        case AIProviderFailureCode::unknown: break;
    }
    return "未知错误";
}

// The longest wait between retries: a day. Beyond it a wait is a fault of its settings.
constexpr double longestBackoffSeconds = 86400.0;

std::optional<std::string> nonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Keeps the order of the calls. A round whose calls are all incomplete yields an empty list, which
// runTurn treats like a round without calls.
std::vector<AIEngineToolCall> completeCalls(const std::vector<AIEngineToolCall>& calls) {
    std::vector<AIEngineToolCall> kept;
    for (const auto& call : calls)
        if (call.hasCompleteArguments()) kept.push_back(call);
    return kept;
}

}  // namespace

// The constructor is private, out of reach of make_shared, hence the plain new. Handing the object
// to a shared_ptr at once is required: runTurn and runSingleRound call shared_from_this.
std::shared_ptr<AIEngineSession> AIEngineSession::create(std::shared_ptr<AIEngineBackend> backend,
                                                         AIEngineSessionConfig config,
                                                         std::optional<std::string> traceId,
                                                         std::optional<std::string> sessionId,
                                                         std::shared_ptr<AITurnEventLedger> eventLedger) {
    // Only an absent identifier is replaced; an empty text that was passed in is kept as it is.
    std::string trace = traceId ? std::move(*traceId) : newUUIDText();
    std::string session = sessionId ? std::move(*sessionId) : newUUIDText();
    return std::shared_ptr<AIEngineSession>(new AIEngineSession(std::move(backend), std::move(config), std::move(trace),
                                                                std::move(session), std::move(eventLedger)));
}

AIEngineSession::AIEngineSession(std::shared_ptr<AIEngineBackend> backend, AIEngineSessionConfig config,
                                 std::string traceId, std::string sessionId,
                                 std::shared_ptr<AITurnEventLedger> eventLedger)
    : resultArtifactStore(std::make_shared<AITempFileResultArtifactStore>()), eventLedger(std::move(eventLedger)),
      backend_(std::move(backend)), config_(std::move(config)), traceId_(std::move(traceId)),
      sessionId_(std::move(sessionId)) {}

void AIEngineSession::trace(const Json& record) {
    if (turnTraceLog) turnTraceLog->append(record);
}

void AIEngineSession::recordEvent(SessionEventKind kind, const std::string& turnId,
                                  std::optional<std::string> messageId, std::optional<std::string> toolCallId,
                                  SessionEventPayload payload) {
    if (eventLedger) eventLedger->append(kind, turnId, std::move(messageId), std::move(toolCallId), std::move(payload));
}

// Attempt 1 with a budget of 9, a delay of 2.7 and a rate limit gives "重试模型请求 1/9，2 秒后：触发限流":
// fractions are dropped. A budget below 1 is shown as 1.
std::string AIEngineSession::retryStatusLine(int64_t retryNumber, int64_t budget, double delay,
                                             AIProviderFailureCode code) {
    std::string line = "重试模型请求 " + std::to_string(retryNumber) + "/" + std::to_string(budget < 1 ? 1 : budget) +
                       "，";
    if (delay > 0) {
        // The cap comes before the conversion, so an infinite or huge delay is shown as 86400
        // rather than overflowing the integer.
        const auto whole = int64FromWhole(std::trunc(std::min(delay, longestBackoffSeconds)));
        line += std::to_string(whole.value_or(0)) + " 秒后";
    } else {
        line += "立即";
    }
    return line + "：" + retryLabel(code);
}

void AIEngineSession::sleepBackoff(double seconds, const CancellationToken& token) {
    // A replacement gets the seconds unchecked and uncapped. What it throws is dropped, because an
    // exception here would reach the outer handler of runTurn and end a turn that was about to
    // retry.
    if (retrySleeper) {
        try {
            retrySleeper(seconds);
        } catch (...) {}
        return;
    }
    // Zero, negative, infinite and NaN values all mean no wait at all.
    if (!std::isfinite(seconds) || !(seconds > 0)) return;
    token.sleep(std::min(seconds, longestBackoffSeconds));
}

Json AIEngineSession::requestTraceFields(int64_t round, int64_t attempt, const TurnFacts& facts,
                                         const std::vector<AIEngineMessage>& messages) const {
    Json list = Json::array();
    for (const auto& message : messages) {
        // Writes each message once as a trial and discards the text. A message that cannot be
        // written is replaced by a stub with its role, so that it alone is missing and not the
        // whole request record.
        Json encoded = toJson(message);
        try {
            (void)json::write(encoded);
        } catch (const JsonError&) {
            encoded = Json{{"role", message.role}, {"unencodable", true}};
        }
        list.push_back(std::move(encoded));
    }
    Json tools = Json::array();
    for (auto& tool : offeredTools()) tools.push_back(std::move(tool));
    return Json{{"kind", "request"},
                {"round", round},
                {"attempt", attempt},
                {"model", facts.model.value_or("")},
                {"reasoningEffort", facts.reasoningEffort.value_or("")},
                {"messageCount", static_cast<int64_t>(messages.size())},
                {"messages", std::move(list)},
                {"tools", std::move(tools)}};
}

void AIEngineSession::restoreHistory(std::vector<AIEngineMessage> messages) {
    // Anything else is ignored without a report and the present history stays. The empty test must
    // come first, since front() on an empty vector is undefined.
    if (messages.empty() || messages.front().role != "system") return;
    history_ = std::move(messages);
}

void AIEngineSession::appendUserMessage(const std::string& text) {
    history_.push_back(AIEngineMessage::user(text));
    // The input is recorded outside any running turn, so its event gets a turn identifier of its
    // own.
    recordEvent(SessionEventKind::userInput, newUUIDText(), newUUIDText(), std::nullopt,
                sessionevents::UserInput{text, std::nullopt, std::nullopt});
}

void AIEngineSession::appendSystemReminder(const std::string& text, const std::string& turnId) {
    // The model receives the reminder in the user role; only the trace and the event tell it apart
    // from what the user typed.
    history_.push_back(AIEngineMessage::user(text));
    trace(Json{{"kind", "systemReminder"}, {"text", text}});
    recordEvent(SessionEventKind::systemReminder, turnId, newUUIDText(), std::nullopt,
                sessionevents::SystemReminder{text});
}

// Differs from appendSystemReminder in leaving no event: a reader of the ledger does not learn of
// this message, though the model does.
void AIEngineSession::appendInternalReminder(const std::string& text) {
    history_.push_back(AIEngineMessage::user(text));
    trace(Json{{"kind", "internalReminder"}, {"text", text}});
}

std::vector<Json> AIEngineSession::offeredTools() const {
    // A lasting empty list gives both sides of the choice below the same kind of object, so the
    // reference binds without copying the tool definitions.
    static const std::vector<Json> none;
    const auto& tools = config_.hostTools ? *config_.hostTools : none;
    // The whitelist applies twice: here to what is offered, and in executeTool to what is called,
    // since a model can name a tool it was not offered.
    return AIEngineToolRegistry::filterTools(tools, config_.profile ? &config_.profile->toolNames : nullptr);
}

AIEngineSession::RoundAggregation AIEngineSession::streamOnce(const std::vector<AIEngineMessage>& messages,
                                                              const CancellationToken& token) {
    struct PartialCall {
        std::string id, name, arguments;
    };
    RoundAggregation round;
    // Pieces of several calls may arrive interleaved, so they are collected by stream index. The
    // ordered map also sorts them: indices 2 and 0 come out as 0, then 2.
    std::map<int64_t, PartialCall> partials;
    const auto start = SteadyClock::now();
    auto stream = backend_->stream(messages, offeredTools(), token);
    // Without a stream the round is empty and has no first-token time. In runTurn this is no
    // error: the turn ends as one without tool calls, with lastRoundEmpty set.
    if (!stream) return round;
    bool first = true;
    while (auto chunk = stream->next()) {
        if (first) {
            // Measured from before the request was opened to the first chunk of any kind, even one
            // that carries no text.
            round.ttftSeconds = secondsSince(start);
            first = false;
        }
        if (!chunk->contentDelta.empty()) {
            round.content += chunk->contentDelta;
            // Text is passed on as it arrives and cannot be taken back. If the stream breaks later
            // and runTurn retries, the listener hears the new answer from its beginning.
            if (onChunk) onChunk(chunk->contentDelta);
        }
        if (!chunk->reasoningDelta.empty()) {
            if (onReasoning) onReasoning(chunk->reasoningDelta);
            round.reasoning += chunk->reasoningDelta;
        }
        // For the finish reason and the token counts the latest chunk that carries a value wins;
        // chunks without one leave the earlier value alone.
        if (chunk->finishReason) round.finishReason = chunk->finishReason;
        if (chunk->promptTokens) round.promptTokens = chunk->promptTokens;
        if (chunk->completionTokens) round.completionTokens = chunk->completionTokens;
        for (const auto& delta : chunk->toolCallDeltas) {
            PartialCall& partial = partials[delta.index];
            // Identifier and name are replaced whole, while arguments are joined: the pieces {"a"
            // and :1} become {"a":1}.
            if (delta.id) partial.id = *delta.id;
            if (delta.name) partial.name = *delta.name;
            if (delta.arguments) partial.arguments += *delta.arguments;
        }
    }
    for (auto& [index, partial] : partials)
        round.calls.push_back({std::move(partial.id), std::move(partial.name), std::move(partial.arguments)});
    return round;
}

void AIEngineSession::appendRoundToHistory(const std::string& content, const std::string& reasoning,
                                           const std::vector<AIEngineToolCall>& calls,
                                           const std::vector<AIEngineToolExecution>& results,
                                           const std::optional<std::string>& finishReason, const std::string& turnId,
                                           const std::string& messageId) {
    if (!calls.empty()) {
        // The assistant message with all its calls goes in before any result, because chat
        // interfaces expect a tool message to follow the message that holds the call it answers.
        history_.push_back(AIEngineMessage::assistant(nonEmpty(content), calls, nonEmpty(reasoning)));
        recordEvent(SessionEventKind::assistantDelta, turnId, messageId, std::nullopt,
                    sessionevents::AssistantDelta{nonEmpty(content), nonEmpty(reasoning)});
        for (const auto& call : calls)
            recordEvent(SessionEventKind::toolCalled, turnId, std::nullopt, call.id,
                        sessionevents::ToolCalled{call.name, call.arguments});
        for (const auto& result : results) {
            // The call's identifier links the result to its call, so it must be passed on
            // unchanged.
            history_.push_back(AIEngineMessage::tool(result.call.id, result.result));
            recordEvent(SessionEventKind::toolResult, turnId, std::nullopt, result.call.id,
                        sessionevents::ToolResult{std::nullopt, result.result});
        }
        return;
    }
    // Reached only without calls. A round that announced calls but brought no complete one is left
    // out, text included, and so is a round with reasoning alone. An absent finish reason compares
    // unequal, so its text is kept.
    if (content.empty() || finishReason == "tool_calls") return;
    history_.push_back(AIEngineMessage::assistant(content, std::nullopt, nonEmpty(reasoning)));
    recordEvent(SessionEventKind::assistantDelta, turnId, messageId, std::nullopt,
                sessionevents::AssistantDelta{content, nonEmpty(reasoning)});
}

TurnResult AIEngineSession::runTurn(std::optional<std::string> turnId, const CancellationToken& token) {
    // Callbacks and tools run during the turn and may drop the last outside pointer to the
    // session. This one keeps it alive until the return, and lets the weak pointer in executeBatch
    // be locked.
    const auto keepAlive = shared_from_this();
    TurnState state;
    state.turnId = turnId ? std::move(*turnId) : newUUIDText();
    try {
        // Facts only describe the turn for traces, events and usage, so a provider that fails with
        // a standard exception leaves them empty and the turn goes on.
        state.facts = turnFactsProvider ? turnFactsProvider() : TurnFacts{};
    } catch (const std::exception&) {
        state.facts = {};
    }
    // A stop requested before the turn began ends it with zero rounds. Consuming the request means
    // the next turn starts normally.
    if (steering_.consumeAbortRequest()) {
        TurnResult result;
        result.termination = TurnTermination::aborted;
        result.turnId = state.turnId;
        return result;
    }
    auto record = [&](SessionEventKind kind, SessionEventPayload payload) {
        recordEvent(kind, state.turnId, std::nullopt, std::nullopt, std::move(payload));
    };
    // Every ending but the early abort above is traced and recorded.
    auto finish = [&](TurnResult result) {
        // A turn without a failure gives an empty text here; the trace keeps it empty, while the
        // event turns it into an absent value.
        const std::string failureCode = result.failureCode ? toString(*result.failureCode) : "";
        trace(Json{{"kind", "turnEnded"},
                   {"termination", toString(result.termination)},
                   {"rounds", result.rounds},
                   {"toolCallCount", result.toolCallCount},
                   {"failureCode", failureCode},
                   {"finishReason", result.finalFinishReason.value_or("")},
                   {"lastRoundEmpty", result.lastRoundEmpty}});
        record(SessionEventKind::turnEnded,
               sessionevents::TurnEnded{toString(result.termination), result.rounds, result.toolCallCount,
                                        nonEmpty(failureCode), result.finalFinishReason, result.lastRoundEmpty});
        return result;
    };
    auto compacted = [&](std::vector<AIEngineMessage> messages, const char* trigger) {
        // The history is replaced first, because the event below stores the compacted messages
        // from it.
        history_ = std::move(messages);
        trace(Json{{"kind", "compactApplied"}, {"trigger", trigger}});
        record(SessionEventKind::compactApplied, sessionevents::CompactApplied{trigger, history_});
        // Starts the circuit breaker's count, for proactive and reactive compaction alike.
        state.roundsSinceCompaction = 0;
    };

    trace(Json{{"kind", "turnStarted"},
               {"model", state.facts.model.value_or("")},
               {"reasoningEffort", state.facts.reasoningEffort.value_or("")}});
    record(SessionEventKind::turnStarted, sessionevents::TurnStarted{state.facts.model, state.facts.reasoningEffort});
    // Going through finish pairs the start event just recorded with an end event, even though no
    // request was sent.
    if (steering_.isAbortRequested() || token.isCancelled()) return finish(endAborted(steering_, state));

    try {
        while (true) {
            if (compactionPolicy) {
                // Estimated anew before each round, since the previous round's tool results have
                // made the history longer.
                int64_t estimate = tokenMeter ? tokenMeter->estimate(history_)
                                              : AIContextTokenMeter::localEstimate(history_);
                if (auto proactive = compactionPolicy->compactIfNeeded(history_, estimate))
                    compacted(std::move(*proactive), "proactive");
            }
            ++state.round;
            // Attempts are counted per round, so a retry in one round does not use up the budget
            // of the next.
            int64_t attempt = 1;
            // A copy, because a retry may cut it back to an earlier point while the full history
            // has to survive.
            std::vector<AIEngineMessage> messages = history_;

            RoundAggregation round;
            while (true) {
                // Building the fields encodes and test-writes every message, so the log is checked
                // before that work is done.
                if (turnTraceLog) trace(requestTraceFields(state.round, attempt, state.facts, messages));
                record(SessionEventKind::request, sessionevents::Request{state.round, attempt, state.facts.model,
                                                                         static_cast<int64_t>(messages.size())});
                try {
                    round = streamOnce(messages, token);
                    break;
                } catch (...) {
                    // Held as a pointer so the same error can be rethrown to test for
                    // cancellation, then classified and turned into text.
                    auto error = std::current_exception();
                    // Either sign is enough: the token, or an error that is itself a cancellation.
                    // This comes before classification, so that a stopped request is not taken for
                    // a broken connection and retried.
                    bool cancelled = token.isCancelled();
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        cancelled = cancelled || isCancellation(e);
                    } catch (...) {}
                    if (cancelled) return finish(endAborted(steering_, state));
                    const AIProviderFailure failure = AIProviderFailureClassifier::classify(error);
                    const std::string text = failureText(error);
                    // Recorded before the wait, so a reader of the ledger can show why the turn
                    // pauses. The line goes to the ledger only, not to the history, so the model
                    // does not see it.
                    auto announceRetry = [&](int64_t budget, double delay) {
                        record(SessionEventKind::systemReminder,
                               sessionevents::SystemReminder{retryStatusLine(attempt, budget, delay, failure.code)});
                    };
                    bool retry = false;
                    switch (failure.code) {
                        case AIProviderFailureCode::quota:
                        case AIProviderFailureCode::rateLimited:
                        case AIProviderFailureCode::streamIdle:
                            if (retryPolicy.shouldRetry(failure, attempt)) {
                                const double delay = retryPolicy.delay(failure, attempt);
                                // The limit includes the first attempt, so one less is the number
                                // of retries: a limit of 10 is announced as 1/9 after the first
                                // failure.
                                announceRetry(retryPolicy.attemptLimit(failure.code) - 1, delay);
                                sleepBackoff(delay, token);
                                retry = true;
                            }
                            break;
                        case AIProviderFailureCode::transport:
                            // With maxAttempts at 4, failures of attempts 1, 2 and 3 are retried
                            // and the fourth ends the turn.
                            if (attempt < retryPolicy.maxAttempts) {
                                const double delay =
                                    AIRetryPolicy::clampedRetryAfter(failure.retryAfterSeconds).value_or(0.0);
                                // A broken connection is retried at once unless the failure
                                // carried a usable wait.
                                announceRetry(retryPolicy.maxAttempts - 1, delay);
                                if (delay > 0) sleepBackoff(delay, token);
                                // Cut from the full history and not from the last request, so
                                // repeated breaks do not shorten the messages further and further.
                                messages = anchorRecovery ? anchorRecovery->anchorPrefix(history_) : history_;
                                retry = true;
                            }
                            break;
                        case AIProviderFailureCode::contextExceeded:
                            // Stops a cycle of compacting and overflowing again. With a limit of
                            // 2, an overflow in the round that compacted (0) or up to two tool
                            // rounds later ends the turn; after three, compaction may be tried
                            // again.
                            if (state.roundsSinceCompaction &&
                                *state.roundsSinceCompaction <= config_.circuitBreakerToolRounds)
                                return finish(endFailed(state, TurnTermination::circuitBroken, failure.code, text));
                            if (compactionPolicy) {
                                // Works on the messages that were refused, which after a broken
                                // connection may be a prefix of the history. The result then
                                // becomes the new history.
                                if (auto reactive = compactionPolicy->reactiveCompact(messages, text)) {
                                    compacted(std::move(*reactive), "reactive");
                                    messages = history_;
                                    retry = true;
                                }
                            }
                            break;
                        // Failures that repeating the same request is not expected to cure, such
                        // as a failed login, leave retry false and end the turn below.
                        default: break;
                    }
                    if (!retry)
                        return finish(endFailed(state, TurnTermination::unrecoverableError, failure.code, text));
                    ++attempt;
                }
            }

            // Usage: what the provider reported, else the local estimate.
            const int64_t promptTokens = round.promptTokens ? *round.promptTokens
                                                            : AIContextTokenMeter::localEstimate(messages);
            int64_t completionTokens = 0;
            if (round.completionTokens) {
                completionTokens = *round.completionTokens;
            } else {
                AITokenEstimator::Tally tally;
                tally.add(round.content);
                tally.add(round.reasoning);
                completionTokens = tally.tokens();
            }
            // Only a reported count becomes the meter's anchor; anchoring on an estimate would
            // present a guess as a measurement. The size tells how many messages the count covers.
            if (round.promptTokens && tokenMeter)
                tokenMeter->setAnchor(*round.promptTokens, static_cast<int64_t>(messages.size()));
            // Reached once per answered round. Failed attempts add no entry of their own; the
            // attempt number shows that there were some.
            if (usageLedger)
                usageLedger->record({AIQuerySource::mainTurn, state.facts.model, promptTokens, completionTokens,
                                     std::nullopt, std::nullopt, attempt, round.ttftSeconds, Date::now()});
            record(SessionEventKind::usageReport, sessionevents::UsageReport{toString(AIQuerySource::mainTurn),
                                                                             promptTokens, completionTokens, attempt});

            std::vector<AIEngineToolCall> calls = completeCalls(round.calls);
            if (calls.empty()) {
                appendRoundToHistory(round.content, round.reasoning, {}, {}, round.finishReason, state.turnId,
                                     newUUIDText());
                TurnResult result;
                result.termination = TurnTermination::noToolCall;
                result.rounds = state.round;
                result.toolCallCount = state.toolCallCount;
                // If the last answer is empty, the text of the latest tool round that had any is
                // reported instead.
                result.finalContent = round.content.empty() ? state.lastNonEmptyContent : round.content;
                // Blank text counts as empty here, although the final content above keeps it.
                result.lastRoundEmpty = unicode::trimmed(round.content).empty();
                result.finalFinishReason = round.finishReason;
                result.turnId = state.turnId;
                return finish(std::move(result));
            }
            // A stop pressed while the answer streamed: none of its calls may run, and none goes
            // into the history without a result.
            if (steering_.isAbortRequested() || token.isCancelled()) return finish(endAborted(steering_, state));

            std::vector<AIEngineToolExecution> executions = executeBatch(calls, state.turnId);
            state.toolCallCount += static_cast<int64_t>(executions.size());
            // Checked now but appended only after the results: a user message between the calls
            // and their results would break the order that appendRoundToHistory builds.
            std::vector<std::string> reminders = state.reminders.check(executions, config_.toolSoftReminderLimit);
            appendRoundToHistory(round.content, round.reasoning, calls, executions, round.finishReason, state.turnId,
                                 newUUIDText());
            for (const auto& reminder : reminders) appendSystemReminder(reminder, state.turnId);
            // Does nothing before the first compaction of this turn, which leaves the circuit
            // breaker open to a first attempt.
            if (state.roundsSinceCompaction) ++*state.roundsSinceCompaction;
            if (!round.content.empty()) state.lastNonEmptyContent = round.content;
            // A stop made while the tools ran takes effect here, after their results are in the
            // history, so no call is left unanswered.
            if (steering_.isAbortRequested() || token.isCancelled()) return finish(endAborted(steering_, state));
        }
    } catch (...) {
        // A collaborator that threw (a compaction policy, a callback): the turn ends, it does not throw.
        auto error = std::current_exception();
        // A cancellation may surface as some other error from a callback or a policy, so the token
        // decides whether this is an abort or a failure.
        if (token.isCancelled()) return finish(endAborted(steering_, state));
        return finish(
            endFailed(state, TurnTermination::unrecoverableError, AIProviderFailureCode::unknown, failureText(error)));
    }
}

AIEngineRoundResult AIEngineSession::runSingleRound(const CancellationToken& token) {
    const auto keepAlive = shared_from_this();
    const std::string turnId = newUUIDText();
    recordEvent(SessionEventKind::turnStarted, turnId, std::nullopt, std::nullopt, sessionevents::TurnStarted{});
    RoundAggregation round = streamOnce(history_, token);
    // Incomplete calls are dropped as in runTurn, but the round's text still goes to
    // appendRoundToHistory, and no further round follows.
    std::vector<AIEngineToolCall> calls = completeCalls(round.calls);
    std::vector<AIEngineToolExecution> results = executeBatch(calls, turnId);
    appendRoundToHistory(round.content, round.reasoning, calls, results, round.finishReason, turnId, newUUIDText());
    // The event carries the finish reason where runTurn puts the kind of ending, and an empty text
    // if there was none.
    recordEvent(SessionEventKind::turnEnded, turnId, std::nullopt, std::nullopt,
                sessionevents::TurnEnded{round.finishReason.value_or(""), 1, static_cast<int64_t>(results.size()),
                                         std::nullopt, std::nullopt, std::nullopt});
    return {round.content, std::move(results), round.finishReason};
}

std::vector<AIEngineToolExecution> AIEngineSession::executeBatch(const std::vector<AIEngineToolCall>& calls,
                                                                 const std::string& turnId) {
    // Runs parallel to the calls: entry i belongs to call i, and a call without a contract keeps
    // its place as an empty entry.
    std::vector<std::optional<AIToolContract>> contracts;
    contracts.reserve(calls.size());
    for (const auto& call : calls)
        contracts.push_back(AIEngineToolRegistry::resolveContract(call.name, config_.hostTools));
    // A tool call waiting to run must not prolong the session's life; the lock holds it only while
    // that call executes.
    std::weak_ptr<AIEngineSession> weakSelf = weak_from_this();
    auto run = [weakSelf, &turnId](const AIEngineToolCall& call) -> std::string {
        auto self = weakSelf.lock();
        if (!self) return "错误：会话已释放";
        try {
            // An exception becomes the text of this one result, so the model can react to it and
            // the other calls of the batch keep theirs.
            return self->executeAndEmit(call, turnId);
        } catch (...) {
            return AIToolFailureResult::forUnknownError(std::current_exception()).feedBackText();
        }
    };
    std::vector<std::string> texts = AIToolScheduler::execute(calls, contracts, config_.schedulerReadLaneLimit, run);
    std::vector<AIEngineToolExecution> executions;
    executions.reserve(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        // Reported here, after the whole batch and in call order, rather than from the threads of
        // the tools. It has to precede the line below, which moves the text away.
        if (roundPolicy.onToolUsage) roundPolicy.onToolUsage(calls[i].name, isFailedToolResult(texts[i]));
        executions.push_back({calls[i], std::move(texts[i])});
    }
    return executions;
}

std::string AIEngineSession::executeAndEmit(const AIEngineToolCall& call, const std::string&) {
    const auto start = SteadyClock::now();
    std::string text = executeTool(call);
    // Applied before the text is shown or returned, so the event and the model draw on the same
    // limited text.
    std::string budgeted = AIResultBudgetApplier::apply(call.name, text, resultArtifactStore.get());
    const double duration = secondsSince(start);
    // The event gets shortened previews while the full budgeted text is returned. An exception
    // from the callback is caught in executeBatch and puts a failure text in place of the result,
    // though the tool has already run.
    if (onTool)
        onTool({call.name, unicode::truncated(call.arguments, 200), unicode::truncated(budgeted, 300), std::nullopt,
                duration});
    return budgeted;
}

std::string AIEngineSession::executeTool(const AIEngineToolCall& call) {
    // Without a profile every name passes this test. The refusal comes before arguments and host
    // are looked at, and it is the only one reported to onToolRejected.
    if (config_.profile && !config_.profile->toolNames.count(call.name)) {
        std::string text = "工具不存在：" + call.name + "（可用 getCapabilities 查看能力清单）";
        if (roundPolicy.onToolRejected) roundPolicy.onToolRejected(call.name, text);
        return text;
    }
    // Tools without parameters stream an empty (or blank) argument text from some providers.
    Json arguments = Json::object();
    // Blank text skips parsing and leaves the empty object, so the tool still runs.
    if (call.arguments.find_first_not_of(" \t\r\n") != std::string::npos) {
        bool parsed = false;
        try {
            arguments = json::parse(call.arguments);
            // Valid JSON is not enough: [1] or "x" parses but is refused, because the host is to
            // receive an object of named arguments.
            parsed = arguments.is_object();
        } catch (const std::exception&) {}
        if (!parsed) return "参数解析失败：" + unicode::truncated(call.arguments, 200);
    }
    // Locked for each call and held until the tool returns, so the host object cannot be destroyed
    // halfway through.
    auto executor = hostToolExecutor.lock();
    if (!executor) return "错误：无宿主工具执行器（宿主未接线 hostToolExecutor）";
    return executor->performTool(call.name, arguments, call.id);
}

}  // namespace qarn
