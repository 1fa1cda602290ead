#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

// Which tracks an assistant-applied preset set changes.
enum class AIPresetSetScope : uint8_t { all, selected };

namespace ai_preset_set_scope {
// Declaration order.
inline constexpr std::array<AIPresetSetScope, 2> allCases{AIPresetSetScope::all, AIPresetSetScope::selected};
}  // namespace ai_preset_set_scope

// "all", "selected".
std::string_view toString(AIPresetSetScope scope);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact and case-sensitive.
template <> std::optional<AIPresetSetScope> fromString<AIPresetSetScope>(std::string_view text);

}  // namespace qarn
