/*
 * Builds each path by appending fixed names to one base folder. The functions call one another
 * from the specific to the general and end in baseFolder, so renaming a folder in one of them
 * moves everything below it. Demo projects branch off at the base itself, not below Content.
 */
#include "storage/ContentPaths.h"

#include <string>

#include "foundation/AppPaths.h"
#include "model/catalogue/OfficialContentRules.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {
// AppPaths is asked only when no root is given, so a caller that passes its own never causes the
// application-support folder to be created.
fs::path baseFolder(const ContentPaths::Root& in) { return in ? *in : AppPaths::ensureAppSupportRoot(); }
}  // namespace

fs::path ContentPaths::root(const Root& in) { return baseFolder(in) / "Content"; }

fs::path ContentPaths::officialDirectory(const Root& in) { return root(in) / "official"; }

fs::path ContentPaths::officialItemsDirectory(const Root& in) { return officialDirectory(in) / "items"; }

fs::path ContentPaths::officialItemURL(std::string_view itemID, const Root& in) {
    return officialItemsDirectory(in) / (OfficialContentRules::safeFileName(itemID) + ".json");
}

fs::path ContentPaths::officialCursorURL(const Root& in) { return officialDirectory(in) / "cursor"; }

fs::path ContentPaths::officialMetaURL(const Root& in) { return officialDirectory(in) / "meta.json"; }

fs::path ContentPaths::officialTombstonesURL(const Root& in) { return officialDirectory(in) / "tombstones.json"; }

fs::path ContentPaths::officialOutboxDirectory(const Root& in) { return officialDirectory(in) / "outbox"; }

fs::path ContentPaths::demoProjectsDirectory(const Root& in) { return baseFolder(in) / "DemoProjects"; }

fs::path ContentPaths::remoteVersionStampURL(std::string_view id, const Root& in) {
    return demoProjectsDirectory(in) / ".remote" / std::string(id);
}

}  // namespace qarn
