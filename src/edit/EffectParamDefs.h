#pragma once
// The parameters of an effect slot, whatever its kind: the built-in table for built-in effects,
// the plug-in host's cached catalogue for Audio Unit and VST3 effects, nothing for a retired
// effect. Safe from any thread; never loads a plug-in.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/mixer/EffectParamDef.h"
#include "model/mixer/EffectSlot.h"

namespace qarn::EffectParamDefs {

// In table order; interface-only keys left out.
std::vector<EffectParamDef> defs(const EffectSlot& slot);
// The definition whose key equals `key` exactly.
std::optional<EffectParamDef> def(const EffectSlot& slot, std::string_view key);
// `value` within the parameter's range; not finite gives the default. No rounding. None for a key
// the slot does not have.
std::optional<float> sanitized(std::string_view key, float value, const EffectSlot& slot);

}  // namespace qarn::EffectParamDefs
