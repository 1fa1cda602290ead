#pragma once
// The built-in preset categories every library knows, and the category of presets that combine
// several instruments.
#include <set>
#include <string>
#include <vector>

#include "model/catalogue/PresetCategory.h"

namespace qarn {

namespace PresetCategoryTaxonomy {
inline constexpr const char* comboCategoryID = "combo";
// Twelve categories; names in Chinese only.
const std::vector<PresetCategory>& builtin();
const std::set<std::string>& builtinIDs();
}  // namespace PresetCategoryTaxonomy

}  // namespace qarn
