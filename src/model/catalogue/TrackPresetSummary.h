#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

using Json = nlohmann::json;

// The catalogue face of a track preset, listed without its layers. `id` is namespaced
// ("factory:", "user:", "cloud:").
struct TrackPresetSummary {
    std::string id;
    std::string name;
    std::optional<std::string> nameEn;
    std::optional<std::string> categoryID;
    std::vector<std::string> tags;
    std::vector<std::string> mappedSoundIDs;
    std::string author;
    std::string version = "1";
    int64_t layerCount = 0;
    std::optional<std::string> supersedes;
    std::optional<std::string> signedBy;

    TrackPresetSummary() = default;
    // `nameEn` and `signedBy` are normalised; everything else is stored as given.
    TrackPresetSummary(std::string id, std::string name, std::optional<std::string> categoryID,
                       std::vector<std::string> tags, std::string author, std::string version, int64_t layerCount,
                       std::optional<std::string> nameEn = std::nullopt, std::vector<std::string> mappedSoundIDs = {},
                       std::optional<std::string> supersedes = std::nullopt,
                       std::optional<std::string> signedBy = std::nullopt);

    // "id" is required; the rest lenient. `signedBy` travels as "signed_by"; "version" may also be
    // a whole number, read as its decimal text.
    Json toJson() const;
    static TrackPresetSummary fromJson(const Json& json, const std::string& path = {});

    bool operator==(const TrackPresetSummary& other) const;
};

}  // namespace qarn
