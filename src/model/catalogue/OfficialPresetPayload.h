#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "model/catalogue/PresetPayload.h"
#include "model/catalogue/TrackPresetSummary.h"

namespace qarn {

using Json = nlohmann::json;

// An official track preset split into its catalogue summary and its playable content.
struct OfficialPresetPayload {
    int64_t schemaVersion = 1;
    TrackPresetSummary summary;
    PresetPayload payload;

    OfficialPresetPayload(int64_t schemaVersion, TrackPresetSummary summary, PresetPayload payload)
        : schemaVersion(schemaVersion), summary(std::move(summary)), payload(std::move(payload)) {}

    // "schemaVersion" defaults to 1; "summary" and "payload" required. All three written.
    Json toJson() const;
    static OfficialPresetPayload fromJson(const Json& json, const std::string& path = {});

    bool operator==(const OfficialPresetPayload&) const = default;
};

}  // namespace qarn
