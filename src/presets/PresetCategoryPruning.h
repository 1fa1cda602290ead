#pragma once
// Reduces a category forest to the branches in use.
#include <set>
#include <string>
#include <vector>

#include "model/catalogue/PresetCategoryNode.h"

namespace qarn {

namespace PresetCategoryPruning {
// A node stays when its identifier is used or one of its descendants stays; order is kept.
// Trees may come from outside files, so the walk uses an explicit stack.
std::vector<PresetCategoryNode> pruneEmpty(const std::vector<PresetCategoryNode>& nodes,
                                           const std::set<std::string>& usedIDs);
}  // namespace PresetCategoryPruning

}  // namespace qarn
