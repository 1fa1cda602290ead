#pragma once
#include <string>
#include <vector>

#include "model/catalogue/PresetCategory.h"

namespace qarn {

// One category of a built forest with its ordered children. Category lists come from outside
// files, so a chain can be as deep as the list is long: copying, comparing and destroying nodes
// walk the tree with an explicit stack instead of recursing.
struct PresetCategoryNode {
    PresetCategory category;
    std::vector<PresetCategoryNode> children;

    PresetCategoryNode() = default;
    PresetCategoryNode(PresetCategory category, std::vector<PresetCategoryNode> children)
        : category(std::move(category)), children(std::move(children)) {}
    PresetCategoryNode(const PresetCategoryNode& other);
    PresetCategoryNode(PresetCategoryNode&& other) noexcept = default;
    PresetCategoryNode& operator=(const PresetCategoryNode& other);
    PresetCategoryNode& operator=(PresetCategoryNode&& other) noexcept;
    ~PresetCategoryNode();

    const std::string& id() const { return category.id; }

    // Categories equal and child lists equal element by element, all the way down.
    bool operator==(const PresetCategoryNode& other) const;
};

}  // namespace qarn
