#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalogue/PresetCategory.h"
#include "model/catalogue/PresetCategoryNode.h"

namespace qarn {

// Turns flat category lists into an ordered forest and answers questions about it. Pure; lists
// may come from outside files, so nothing here recurses with the depth of a parent chain.
namespace PresetCategoryTree {

// The first category of each identifier is kept. A category is a root when it has no parent, is
// its own parent, names an unknown parent, or its chain of ancestors loops; otherwise it is a
// child of its parent. Siblings are ordered by `sort`, then by identifier.
std::vector<PresetCategoryNode> buildRoots(const std::vector<PresetCategory>& categories);
// Every identifier strictly below the first node (depth first, pre-order) with that identifier.
std::set<std::string> descendantIDs(std::string_view id, const std::vector<PresetCategoryNode>& roots);
// The identifiers of the nodes and of every node below them.
std::set<std::string> allIDs(const std::vector<PresetCategoryNode>& nodes);
// The names from the outermost known ancestor down to the category, joined with "/"; a cycle
// stops before a category would repeat. Nothing for an unknown identifier.
std::optional<std::string> displayPath(std::string_view id, const std::vector<PresetCategory>& categories);

}  // namespace PresetCategoryTree
}  // namespace qarn
