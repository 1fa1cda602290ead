#pragma once

namespace qarn {

// Limits of the assistant's turns, applied by the turn driver and goal mode.
struct AIGuardrailDefaults {
    AIGuardrailDefaults() = delete;
    static constexpr int maxEmptyRetries = 3;
    static constexpr int maxGoalTurns = 30;
    static constexpr int maxLengthEmptyRetries = 2;
    static constexpr int maxLongTaskContinuations = 2;
};

}  // namespace qarn
