#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "model/catalogue/PresetCategory.h"
#include "model/catalogue/PresetPackEntry.h"
#include "model/catalogue/PresetProtection.h"
#include "model/catalogue/PresetSet.h"

namespace qarn {

using Json = nlohmann::json;

// One document carrying a catalogue of track presets: categories, entries and preset sets.
// Reading checks only the shape; versions, duplicates and layer counts are the pack tool's.
struct PresetPack {
    static constexpr int64_t currentSchemaVersion = 1;
    static constexpr int64_t maxLayerCount = 16;

    int64_t schemaVersion = currentSchemaVersion;
    int64_t packVersion = 1;
    PresetProtection protection = PresetProtection::none;
    std::vector<PresetCategory> categories;
    std::vector<PresetPackEntry> entries;
    std::vector<PresetSet> sets;

    PresetPack() = default;
    PresetPack(int64_t schemaVersion, int64_t packVersion, PresetProtection protection,
               std::vector<PresetCategory> categories, std::vector<PresetPackEntry> entries,
               std::vector<PresetSet> sets)
        : schemaVersion(schemaVersion), packVersion(packVersion), protection(protection),
          categories(std::move(categories)), entries(std::move(entries)), sets(std::move(sets)) {}

    // "schemaVersion" required; every other key lenient. All six written.
    Json toJson() const;
    static PresetPack fromJson(const Json& json, const std::string& path = {});

    bool operator==(const PresetPack&) const = default;
};

}  // namespace qarn
