/*
 * Maps the two scopes to their names; fromString compares the text with toString's result for each
 * case, so both directions share one spelling list.
 */
#include "ai/tools/AIPresetSetScope.h"

namespace qarn {

std::string_view toString(AIPresetSetScope scope) {
    switch (scope) {
        case AIPresetSetScope::all: return "all";
        case AIPresetSetScope::selected: return "selected";
    }
    return "all";
}

template <> std::optional<AIPresetSetScope> fromString<AIPresetSetScope>(std::string_view text) {
    for (AIPresetSetScope scope : ai_preset_set_scope::allCases)
        if (toString(scope) == text) return scope;
    return std::nullopt;
}

}  // namespace qarn
