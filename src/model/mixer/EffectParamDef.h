#pragma once
#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/mixer/EffectType.h"

namespace qarn {

using Json = nlohmann::json;

// One parameter of an effect: built-in effects take theirs from `defaults(type)`; hosted effects
// get theirs from the plug-in host.
struct EffectParamDef {
    std::string key;
    std::string label;
    std::string unit;
    float minValue = 0;
    float maxValue = 0;
    float defaultValue = 0;
    bool isLogarithmic = false;
    bool isInteger = false;
    std::vector<std::string> enumValues;
    std::string description;

    // Centre frequencies of the sixteen equaliser bands, band 1 first.
    static constexpr std::array<float, 16> eqDefaultFreqs{31,  47,   71,   108,  164,  249,  377,   572,
                                                          867, 1315, 1995, 3025, 4587, 6957, 10550, 16000};

    // Keys that belong to the interface only; schemas and catalogues skip them.
    static const std::set<std::string>& uiOnlyKeys();

    // The delay's link switch, which is not in the delay's list.
    static const EffectParamDef& delayTimeLink();

    // The parameters of a built-in type, in their fixed order; a new list on every call.
    static std::vector<EffectParamDef> defaults(EffectType type);

    // `value` made legal for the parameter `key` of `type`: non-finite gives the default, then
    // clamped to the range (no snapping to whole numbers). Nothing when the type lacks the key.
    static std::optional<float> sanitized(std::string_view key, float value, EffectType type);

    // All ten keys, all required when reading.
    Json toJson() const;
    static EffectParamDef fromJson(const Json& json, const std::string& path = {});

    bool operator==(const EffectParamDef& other) const;
};

}  // namespace qarn
