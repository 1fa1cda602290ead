#pragma once
// Where official content lives below a root folder (the application-support folder when none is
// given). Nothing here creates anything.
#include <filesystem>
#include <optional>

namespace qarn {

namespace ContentPaths {
// <root>/Content/official
std::filesystem::path officialDirectory(const std::optional<std::filesystem::path>& root = std::nullopt);
// <root>/Content/official/items
std::filesystem::path officialItemsDirectory(const std::optional<std::filesystem::path>& root = std::nullopt);
std::filesystem::path officialCursorURL(const std::optional<std::filesystem::path>& root = std::nullopt);
std::filesystem::path officialMetaURL(const std::optional<std::filesystem::path>& root = std::nullopt);
std::filesystem::path officialTombstonesURL(const std::optional<std::filesystem::path>& root = std::nullopt);
}  // namespace ContentPaths

}  // namespace qarn
