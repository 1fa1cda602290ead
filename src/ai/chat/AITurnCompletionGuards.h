#pragma once
// The checks at the end of an engine run: whether the turn is really complete or the engine must
// run once more with a corrective reminder. Every rerun is bounded by counters of the whole turn.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ai/chat/AIHostAdapter.h"
#include "ai/chat/AISession.h"

namespace qarn {

class AIEngineSession;

enum class RoundDirective { retry, complete };

struct TurnGuardVerdict {
    RoundDirective directive = RoundDirective::complete;
    std::string displayContent;
    bool operator==(const TurnGuardVerdict&) const = default;
};

struct TurnGuardInputs {
    std::string content;
    std::optional<std::string> finishReason;
    std::string displayContent;
    bool isAuto = true;
    std::optional<int64_t> outputTokenCap;
    std::function<std::optional<std::string>()> downgradeEffort;
};

namespace AITurnCompletionGuards {
inline constexpr int64_t maxTextEditRetries = 3;
// A goal round's reply that holds this marker declares the goal reached.
inline constexpr const char* goalDoneMarker = "<!--GOAL-DONE-->";
inline constexpr const char* cutOffReminder =
    "（你上次回复因流中断未完成。请直接从上次断点继续输出剩余内容，不要重复已输出的部分）";
inline constexpr const char* emptyReminder = "（你没有任何输出。请基于任务继续回答或执行工具）";
inline constexpr const char* announcedToolsReminder =
    "（你声明了工具调用但未输出任何工具。请直接继续执行，不要声明未完成的工具调用）";
bool isServiceUnavailable(const std::string& finishReason);
}  // namespace AITurnCompletionGuards

// On the main thread, between two engine runs of one turn.
TurnGuardVerdict evaluateTurnCompletionGuards(AISession& session, AIEngineSession& engine,
                                              AISession::RoundGuardState& guards, TurnToolHandlerContext& ctx,
                                              const TurnGuardInputs& inputs);

}  // namespace qarn
