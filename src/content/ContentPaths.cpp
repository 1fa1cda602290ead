/*
 * Joins fixed names onto a root folder, with each path built on officialDirectory, so the items,
 * cursor, meta and tombstones stay together if that folder changes.
 */
#include "content/ContentPaths.h"

#include "foundation/AppPaths.h"

namespace qarn {

namespace fs = std::filesystem;

fs::path ContentPaths::officialDirectory(const std::optional<fs::path>& root) {
    // A given root is taken as it is: "/r" gives "/r/Content/official".
    const fs::path base = root ? *root : AppPaths::ensureAppSupportRoot();
    return base / "Content" / "official";
}

fs::path ContentPaths::officialItemsDirectory(const std::optional<fs::path>& root) {
    return officialDirectory(root) / "items";
}

fs::path ContentPaths::officialCursorURL(const std::optional<fs::path>& root) {
    return officialDirectory(root) / "cursor";
}

fs::path ContentPaths::officialMetaURL(const std::optional<fs::path>& root) {
    return officialDirectory(root) / "meta.json";
}

fs::path ContentPaths::officialTombstonesURL(const std::optional<fs::path>& root) {
    return officialDirectory(root) / "tombstones.json";
}

}  // namespace qarn
