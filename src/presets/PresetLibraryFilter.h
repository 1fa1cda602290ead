#pragma once
// The preset browser's list: the merged presets narrowed to a scope, a category (with everything
// below it) and a search text, then ordered. Pure functions of their arguments.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/PresetCategoryNode.h"
#include "model/catalogue/PresetLibraryItem.h"
#include "model/catalogue/PresetLibraryScope.h"

namespace qarn {

namespace PresetLibraryFilter {

using Scores = std::map<std::string, int64_t>;

bool matches(const PresetLibraryScope& scope, const PresetLibraryItem& item, const Scores& scores,
             const std::vector<std::string>& recent);

std::vector<PresetLibraryItem> apply(const std::vector<PresetLibraryItem>& items, const PresetLibraryScope& scope,
                                     const std::optional<std::string>& categoryID, const std::string& search,
                                     const std::vector<PresetCategoryNode>& tree,
                                     const std::vector<std::string>& recent, const Scores& scores,
                                     PresetLibrarySort sort, bool descending);

// Stable orderings; names compared case-insensitively with digit runs by value. `descending`
// reverses the whole list, ties included.
std::vector<PresetLibraryItem> ordered(std::vector<PresetLibraryItem> items, const PresetLibraryScope& scope,
                                       const std::vector<PresetCategoryNode>& tree,
                                       const std::vector<std::string>& recent, const Scores& scores,
                                       PresetLibrarySort sort, bool descending);

// By the category's position in the tree (pre-order), then source (factory, user, cloud).
std::vector<PresetLibraryItem> sortedByCategory(std::vector<PresetLibraryItem> items,
                                                const std::vector<PresetCategoryNode>& tree);

}  // namespace PresetLibraryFilter

namespace PresetCategoryScoping {
// The category tree for a scope: only the categories its presets use (with their ancestors),
// plus an "other" root when some preset has no known category. Empty for high-score, recent and
// signed scopes.
std::vector<PresetCategoryNode> scopedTree(const std::vector<PresetLibraryItem>& items,
                                           const std::vector<PresetCategory>& categories,
                                           const PresetLibraryScope& scope, const PresetLibraryFilter::Scores& scores,
                                           const std::vector<std::string>& recent, const std::string& fallbackName);
}  // namespace PresetCategoryScoping

}  // namespace qarn
