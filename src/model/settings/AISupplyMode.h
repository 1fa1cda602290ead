#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace qarn {

// Where the assistant's requests go: the official relay with the account, a public
// chat-completions service with the user's own key, or the local model server.
enum class AISupplyMode { qarn, byok, local };

inline constexpr std::array<AISupplyMode, 3> allAISupplyModes = {AISupplyMode::qarn, AISupplyMode::byok,
                                                                 AISupplyMode::local};

std::string_view toString(AISupplyMode mode);
// Exact match of a raw value; nothing for any other text.
std::optional<AISupplyMode> aiSupplyModeFromString(std::string_view text);

}  // namespace qarn
