/*
 * Converts supply modes to and from text; parsing tries toString() on each entry of
 * allAISupplyModes, so a mode left out there never parses.
 */
#include "model/settings/AISupplyMode.h"

namespace qarn {

std::string_view toString(AISupplyMode mode) {
    switch (mode) {
        case AISupplyMode::qarn: return "qarn";
        case AISupplyMode::byok: return "byok";
        case AISupplyMode::local: return "local";
    }
    return "qarn";
}

std::optional<AISupplyMode> aiSupplyModeFromString(std::string_view text) {
    for (AISupplyMode mode : allAISupplyModes)
        if (toString(mode) == text) return mode;
    return std::nullopt;
}

}  // namespace qarn
