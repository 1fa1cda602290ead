#pragma once
// The file work shared by the stores that keep presets as JSON files in one folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::PresetFileFolder {

// Preset files come from packages too; a larger one is treated as unreadable.
inline constexpr uint64_t maxFileBytes = 64ull << 20;

// The visible entries of `folder` (not descending) whose extension, lower-cased, is "json",
// except the one named exactly `excludedName`, by file name in code-point order. Nothing when the
// folder cannot be listed.
std::vector<std::filesystem::path> jsonFiles(const std::filesystem::path& folder, std::string_view excludedName = {});

// The whole file (at most maxFileBytes); throws FileError.
std::string read(const std::filesystem::path& file);

// Copies a file about to be replaced whose content could not be used to "<name>.unusable-<UTC
// stamp>" beside it (not a ".json" name, so no scan reads it), and logs where it went. `bytes`
// is the content when it was read. False when no copy could be made (logged as well).
bool keepAside(const std::filesystem::path& file, const std::optional<std::string>& bytes, std::string_view logSource);

// Creates the folder with its parents: the system error's text, or nothing on success.
std::optional<std::string> createFolder(const std::filesystem::path& folder);

}  // namespace qarn::PresetFileFolder
