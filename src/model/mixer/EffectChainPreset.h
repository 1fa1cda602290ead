#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/mixer/EffectSlot.h"

namespace qarn {

// A ready-made insert chain shipped with the application. Built in memory; never stored.
struct EffectChainPreset {
    std::string id;
    std::string name;
    std::string intent;
    std::vector<EffectSlot> slots;

    // The four built-in chains in their fixed order; slot identifiers stay the same for the run.
    static const std::vector<EffectChainPreset>& builtIns();

    // By display name (exact) or identifier (ignoring case), blanks around the query trimmed.
    static std::optional<EffectChainPreset> builtIn(std::string_view named);

    // The preset's slots with new identifiers, for appending to a chain: the same preset applied
    // twice must not put two slots with one identity into a project.
    std::vector<EffectSlot> freshSlots() const;

    bool operator==(const EffectChainPreset& other) const;
};

}  // namespace qarn
