#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

// Where an assistant-applied track preset goes: a new aggregate track, or the selected one.
enum class AITrackPresetTarget : uint8_t { newAggregate, selected };

namespace ai_track_preset_target {
// Declaration order.
inline constexpr std::array<AITrackPresetTarget, 2> allCases{AITrackPresetTarget::newAggregate,
                                                             AITrackPresetTarget::selected};
}  // namespace ai_track_preset_target

// "new_aggregate", "selected".
std::string_view toString(AITrackPresetTarget target);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact and case-sensitive.
template <> std::optional<AITrackPresetTarget> fromString<AITrackPresetTarget>(std::string_view text);

}  // namespace qarn
