/*
 * Converts effect parameter maps to and from JSON objects, without checking keys or ranges against
 * an effect type.
 */
#include "model/mixer/EffectParamMap.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn::effect_param_map {

Json toJson(const EffectParamMap& params) {
    Json j = Json::object();
    for (const auto& [key, value] : params) j[key] = json::fromFloat(value);
    return j;
}

EffectParamMap fromJson(const Json& value, const std::string& path) {
    if (!value.is_object()) throw JsonError(path, "expected an object of numbers");
    EffectParamMap params;
    for (const auto& [key, item] : value.items()) {
        // Names the failing entry: path "params" and key "ratio" give "params.ratio", and an empty
        // path gives "ratio".
        params[key] = json::as<float>(item, path.empty() ? key : path + "." + key);
    }
    return params;
}

}  // namespace qarn::effect_param_map
