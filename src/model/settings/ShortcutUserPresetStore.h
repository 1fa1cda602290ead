#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings/ShortcutPreset.h"

namespace qarn {

// The user's own preset files in the folder "Shortcuts" of the application-support root. Keeps
// nothing in memory; never throws.
struct ShortcutUserPresetStore {
    ShortcutUserPresetStore() = delete;

    struct ScanOutcome {
        // One per identifier, at the position of its first file, holding the preset of its last.
        std::vector<ShortcutPreset> presets;
        // File names (not paths) of the files that are no valid user preset, in name order.
        std::vector<std::string> invalidFiles;
        // Identifiers found in more than one valid file, once each.
        std::vector<std::string> duplicateIDs;

        friend bool operator==(const ScanOutcome&, const ScanOutcome&) = default;
    };

    static std::filesystem::path defaultDirectory();

    // The ".json" files (any letter case) directly in the folder, hidden ones left out, in file
    // name order. A folder that cannot be listed holds nothing.
    static ScanOutcome scan(const std::optional<std::filesystem::path>& directory = std::nullopt);
    static std::optional<ShortcutPreset> lookup(std::string_view id,
                                                const std::optional<std::filesystem::path>& directory = std::nullopt);
    // Copies a valid preset file byte for byte into the folder under filename(for: its id).
    static std::optional<ShortcutPreset> install(const std::filesystem::path& source,
                                                 const std::optional<std::filesystem::path>& directory = std::nullopt);
    // ASCII letters, digits, "-", "." and "_" kept, every other character "_"; "." and "_" trimmed
    // from both ends; "preset" when nothing is left; then ".json".
    static std::string filename(std::string_view id);
};

}  // namespace qarn
