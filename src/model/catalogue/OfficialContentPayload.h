#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

#include "model/catalogue/OfficialPresetPayload.h"
#include "model/catalogue/PresetSet.h"

namespace qarn {

using Json = nlohmann::json;

// The content of a track-preset or preset-set item. On the wire only the carried value is
// written; the item's kind tells which case it is.
struct OfficialContentPayload {
    std::variant<OfficialPresetPayload, PresetSet> value;

    static OfficialContentPayload trackPreset(OfficialPresetPayload p) { return {std::move(p)}; }
    static OfficialContentPayload presetSet(PresetSet s) { return {std::move(s)}; }

    const OfficialPresetPayload* presetPayload() const { return std::get_if<OfficialPresetPayload>(&value); }
    const PresetSet* set() const { return std::get_if<PresetSet>(&value); }

    // The bare carried value.
    Json toJson() const;
    // Always refused: without the item's kind the case cannot be told.
    [[noreturn]] static OfficialContentPayload fromJson(const Json& json, const std::string& path = {});

    bool operator==(const OfficialContentPayload&) const = default;
};

}  // namespace qarn
