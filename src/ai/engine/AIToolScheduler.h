#pragma once
// Runs a round's tool calls in lanes: consecutive read-parallel calls in waves of bounded width,
// every other call alone and in order.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/AIEngineMessage.h"
#include "ai/engine/AIToolContract.h"

namespace qarn {

namespace AIToolScheduler {

inline constexpr int64_t readLaneLimit = 4;

// One result per call, in call order. `run` must not throw; the calls of a wave run on short-lived
// threads beside the caller, all joined before the next step. The two lists must be equally long.
std::vector<std::string> execute(const std::vector<AIEngineToolCall>& calls,
                                 const std::vector<std::optional<AIToolContract>>& contracts, int64_t readLaneLimit,
                                 const std::function<std::string(const AIEngineToolCall&)>& run);

}  // namespace AIToolScheduler

}  // namespace qarn
