#pragma once
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "model/document/CowMap.h"

namespace qarn {

using Json = nlohmann::json;

// Effect parameter values by parameter key. Shared between copies until written: every undo step
// copies every slot, and an equaliser slot holds 80 values.
using EffectParamMap = CowMap<std::string, float>;

namespace effect_param_map {

// A JSON object of numbers.
Json toJson(const EffectParamMap& params);
// Fails with the JSON reader's error when `json` is not an object of numbers.
EffectParamMap fromJson(const Json& json, const std::string& path);

}  // namespace effect_param_map
}  // namespace qarn
