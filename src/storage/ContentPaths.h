#pragma once
// Where official content lives below a root folder (the application-support folder when none is
// given, which is created when missing). Nothing here creates anything below the root or tests
// whether it exists.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qarn {

namespace ContentPaths {
using Root = std::optional<std::filesystem::path>;

// <root>/Content
std::filesystem::path root(const Root& in = std::nullopt);
// <root>/Content/official
std::filesystem::path officialDirectory(const Root& in = std::nullopt);
// <root>/Content/official/items
std::filesystem::path officialItemsDirectory(const Root& in = std::nullopt);
// The item's file in the items folder: the identifier's safe file name + ".json".
std::filesystem::path officialItemURL(std::string_view itemID, const Root& in = std::nullopt);
std::filesystem::path officialCursorURL(const Root& in = std::nullopt);
std::filesystem::path officialMetaURL(const Root& in = std::nullopt);
std::filesystem::path officialTombstonesURL(const Root& in = std::nullopt);
// <root>/Content/official/outbox
std::filesystem::path officialOutboxDirectory(const Root& in = std::nullopt);
// <root>/DemoProjects
std::filesystem::path demoProjectsDirectory(const Root& in = std::nullopt);
// <root>/DemoProjects/.remote/<id>: the name is appended unchanged; callers pass plain names.
std::filesystem::path remoteVersionStampURL(std::string_view id, const Root& in = std::nullopt);
}  // namespace ContentPaths

}  // namespace qarn
