#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/LayerPreset.h"
#include "model/catalogue/PresetPayload.h"
#include "model/catalogue/StackMacro.h"
#include "model/catalogue/TrackPresetSummary.h"
#include "platform/UUID.h"

namespace qarn {

using Json = nlohmann::json;

// A layered instrument: layers that sound together on one aggregate track, macros, and the
// volume and pan of the parent track.
struct TrackPreset {
    static constexpr int64_t currentSchemaVersion = 1;

    UUID id = UUID::random();
    int64_t schemaVersion = 1;
    std::string name;  // kept exactly as given
    std::optional<std::string> nameEn;
    std::string author;
    std::string version = "1";
    std::optional<std::string> categoryID;
    std::vector<std::string> tags;
    std::vector<std::string> mappedSoundIDs;
    std::vector<LayerPreset> layers;
    std::vector<StackMacro> macros;
    float parentVolumeDb = 0;
    float parentPanPos = 0;  // -100 ... 100
    std::optional<std::string> supersedes;
    std::optional<std::string> signedBy;

    TrackPreset() = default;
    // `nameEn` and `signedBy` normalised; everything else stored as given.
    TrackPreset(std::string name, std::optional<std::string> nameEn, std::string author, std::string version,
                std::optional<std::string> categoryID, std::vector<std::string> tags,
                std::vector<std::string> mappedSoundIDs, std::vector<LayerPreset> layers,
                std::vector<StackMacro> macros, float parentVolumeDb, float parentPanPos, UUID id = UUID::random(),
                int64_t schemaVersion = currentSchemaVersion, std::optional<std::string> supersedes = std::nullopt,
                std::optional<std::string> signedBy = std::nullopt);
    // A full preset from a catalogue summary and a payload: a new identity, the current schema
    // version; the summary's `id` and `layerCount` are not used.
    TrackPreset(const TrackPresetSummary& summary, const PresetPayload& payload);

    // Trimmed of white space and line breaks; blank becomes absent.
    static std::optional<std::string> normalizedNameEn(const std::optional<std::string>& text);
    static std::optional<std::string> normalizedSignedBy(const std::optional<std::string>& text);

    // `mappedSoundIDs`, or else the first layer's sound alone, or else nothing.
    std::vector<std::string> effectiveMappedSoundIDs() const;
    // "3 层".
    std::string layersSummary() const;
    PresetPayload payload() const;
    TrackPresetSummary summary(const std::string& id) const;

    // Every key lenient.
    Json toJson() const;
    static TrackPreset fromJson(const Json& json, const std::string& path = {});

    bool operator==(const TrackPreset& other) const;
};

}  // namespace qarn
