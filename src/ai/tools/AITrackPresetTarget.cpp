/*
 * Converts preset targets to and from text: fromString tries allCases through toString, so a new
 * case needs an entry in both or it cannot be parsed back.
 */
#include "ai/tools/AITrackPresetTarget.h"

namespace qarn {

std::string_view toString(AITrackPresetTarget target) {
    switch (target) {
        case AITrackPresetTarget::newAggregate: return "new_aggregate";
        case AITrackPresetTarget::selected: return "selected";
    }
    return "new_aggregate";
}

template <> std::optional<AITrackPresetTarget> fromString<AITrackPresetTarget>(std::string_view text) {
    for (AITrackPresetTarget target : ai_track_preset_target::allCases)
        if (toString(target) == text) return target;
    return std::nullopt;
}

}  // namespace qarn
