#pragma once
// Insert chains as agents write them: effect type names, chain validation and comparison.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/AgentJSONValue.h"
#include "model/mixer/EffectSlot.h"

namespace qarn::agent_effect_chain {

inline constexpr size_t maxSlots = 16;

// Spaces (U+0020 only) removed and lower-cased on both sides; the first type in declaration order
// that matches. Nothing for a name that is empty after that.
std::optional<EffectType> effectType(std::string_view name);

// Built-in slots with new identifiers. Throws AgentAPIError at the first invalid element;
// parameters of one element are checked in key order, so the same request always reports the
// same error.
std::vector<EffectSlot> parseEffectChain(const AgentJSONValue& value);

// Same length and, slot by slot, same kind, enabled flag, mix and parameters; identifiers are not
// compared.
bool sameChain(const std::vector<EffectSlot>& a, const std::vector<EffectSlot>& b);

// `next` with the identifier of every slot of `current` whose position and built-in type it
// shares: automation lanes aimed at the slot and the engine's running state stay attached.
std::vector<EffectSlot> keepingSlotIdentity(const std::vector<EffectSlot>& current, std::vector<EffectSlot> next);

// The stored type name of a built-in slot, "external" for a plug-in, "retired" for a retired one.
std::string effectAPIName(const EffectSlot& slot);

}  // namespace qarn::agent_effect_chain
