#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "model/catalogue/PresetPackPayload.h"
#include "model/catalogue/TrackPresetSummary.h"

namespace qarn {

using Json = nlohmann::json;

// One preset of a pack: its catalogue summary and its payload.
struct PresetPackEntry {
    TrackPresetSummary summary;
    PresetPackPayload payload;

    PresetPackEntry(TrackPresetSummary summary, PresetPackPayload payload)
        : summary(std::move(summary)), payload(std::move(payload)) {}

    // Both keys required and written.
    Json toJson() const;
    static PresetPackEntry fromJson(const Json& json, const std::string& path = {});

    bool operator==(const PresetPackEntry&) const = default;
};

}  // namespace qarn
