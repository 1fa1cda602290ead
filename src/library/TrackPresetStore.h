#pragma once
// The user's layered track presets: one JSON file per preset, named by its identifier, and an
// index of the folder's usable presets beside them. The files are the truth; the index is
// derived from them.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "library/PresetStoreError.h"
#include "model/catalogue/TrackPreset.h"
#include "platform/UUID.h"

namespace qarn {

struct TrackPresetStoreTag;
using TrackPresetStoreError = PresetStoreError<TrackPresetStoreTag>;

class TrackPresetStore {
public:
    TrackPresetStore() = delete;

    struct IndexEntry {
        std::string author;
        UUID id;
        int64_t layerCount = 0;
        std::string name;
        std::string version;

        Json toJson() const;
        // Every key required.
        static IndexEntry fromJson(const Json& json, const std::string& path = {});
        bool operator==(const IndexEntry&) const = default;
    };

    struct Index {
        int64_t schemaVersion = 1;
        std::vector<IndexEntry> presets;

        Json toJson() const;
        static Index fromJson(const Json& json);
        bool operator==(const Index&) const = default;
    };

    static constexpr const char* indexFileName = "index.json";
    static constexpr const char* logSource = "QarnKit/TrackPresetStore";

    // The application-support root plus "TrackPresets".
    static std::filesystem::path defaultDirectory();

    // Writes the preset file and then the index from a fresh scan. Throws unsupportedSchema or
    // invalid before touching the disk, io afterwards. A file of the same name that holds no
    // usable preset is kept aside before it is replaced.
    static void save(const TrackPreset& preset, const std::optional<std::filesystem::path>& directory = std::nullopt);
    // Throws notFound, corrupt or unsupportedSchema.
    static TrackPreset load(const UUID& id, const std::optional<std::filesystem::path>& directory = std::nullopt);
    // The usable presets by name (natural order), then identifier; unusable files are logged.
    // Rewrites the index only when it differs from the scan.
    static std::vector<TrackPreset> list(const std::optional<std::filesystem::path>& directory = std::nullopt);
    // True when a file was removed; failures are logged.
    static bool deletePreset(const UUID& id, const std::optional<std::filesystem::path>& directory = std::nullopt);
    // The stored index of version 1, or nothing.
    static std::optional<Index> readIndex(const std::optional<std::filesystem::path>& directory = std::nullopt);

    // The reason text of an error in the store's log lines.
    static std::string message(const std::exception& error);
};

}  // namespace qarn
