#pragma once
// Tool calls that a model wrote into its answer text as "<tool_call>" blocks with "<function=" and
// "<parameter=" elements, turned back into proper calls with generated identifiers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/AIEngineMessage.h"

namespace qarn {

struct EmbeddedToolCallRecovery {
    std::vector<AIEngineToolCall> calls;  // never empty
    std::string remainingContent;         // the text without its complete blocks, trimmed
    bool operator==(const EmbeddedToolCallRecovery&) const = default;
};

namespace EmbeddedToolCallParser {

bool containsEmbeddedCall(std::string_view text);
// Calls numbered from 1 within the text: "<prefix>-1", "<prefix>-2", …; none when the text holds
// no "<function=" or no block could be read. Never throws.
std::optional<EmbeddedToolCallRecovery> recover(std::string_view text, std::string_view idPrefix);

}  // namespace EmbeddedToolCallParser

}  // namespace qarn
