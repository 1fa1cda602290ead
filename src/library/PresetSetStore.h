#pragma once
// The user's own preset sets: one JSON file per set, named by the UUID of its "user:" identifier.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/PresetStoreError.h"
#include "model/catalogue/PresetSet.h"
#include "platform/UUID.h"

namespace qarn {

struct PresetSetStoreTag;
using PresetSetStoreError = PresetStoreError<PresetSetStoreTag>;

class PresetSetStore {
public:
    PresetSetStore() = delete;

    static constexpr const char* logSource = "QarnKit/PresetSetStore";

    // The application-support root plus "PresetSets".
    static std::filesystem::path defaultDirectory();

    // The UUID of "user:<uuid>" or of a bare UUID; nothing for factory, cloud or other texts.
    static std::optional<UUID> fileUUID(const std::string& id);

    // Stores the set under "user:" + the upper-case UUID. Throws unsupportedSchema or invalid
    // before touching the disk, io afterwards. A file of the same name that holds no usable set
    // is kept aside before it is replaced.
    static void save(const PresetSet& set, const std::optional<std::filesystem::path>& directory = std::nullopt);
    // Throws invalid, notFound, corrupt or unsupportedSchema.
    static PresetSet load(const std::string& id, const std::optional<std::filesystem::path>& directory = std::nullopt);
    // The usable sets by name (natural order), then identifier; unusable files are logged.
    static std::vector<PresetSet> list(const std::optional<std::filesystem::path>& directory = std::nullopt);
    // True when a file was removed. Throws invalid or io.
    static bool deleteSet(const std::string& id, const std::optional<std::filesystem::path>& directory = std::nullopt);
    // Loads, replaces the name by the trimmed new name and saves.
    static void rename(const std::string& id, const std::string& newName,
                       const std::optional<std::filesystem::path>& directory = std::nullopt);

    // The reason text of an error in the store's log lines.
    static std::string message(const std::exception& error);
};

}  // namespace qarn
