/*
 * Copies, compares, moves and destroys category trees without the call depth growing with the
 * tree. The destructor and the move assignment share dismantle, which flattens a subtree before
 * its nodes die, and copy assignment makes a copy that it hands to the move assignment.
 */
#include "model/catalogue/PresetCategoryNode.h"

#include <utility>

namespace qarn {

namespace {

// Moves every descendant of `children` out into a flat list whose elements have no children, so
// that destroying them recurses no further.
void dismantle(std::vector<PresetCategoryNode>& children) {
    std::vector<PresetCategoryNode> pending = std::move(children);
    children.clear();
    while (!pending.empty()) {
        // The node is moved out before its children are appended, since push_back may reallocate
        // `pending`.
        PresetCategoryNode node = std::move(pending.back());
        pending.pop_back();
        for (PresetCategoryNode& child : node.children) pending.push_back(std::move(child));
        node.children.clear();
    }
}

}  // namespace

PresetCategoryNode::~PresetCategoryNode() {
    bool deep = false;
    for (const PresetCategoryNode& child : children)
        if (!child.children.empty()) deep = true;
    // Leaf children need no help. Nodes destroyed inside dismantle have no children left, so this
    // test also ends the recursion.
    if (deep) dismantle(children);
}

PresetCategoryNode::PresetCategoryNode(const PresetCategoryNode& other) : category(other.category) {
    std::vector<std::pair<const PresetCategoryNode*, PresetCategoryNode*>> stack{{&other, this}};
    while (!stack.empty()) {
        auto [from, to] = stack.back();
        stack.pop_back();
        // Filled completely before any pointer into it is taken, so the pointers stay valid.
        to->children.reserve(from->children.size());
        for (const PresetCategoryNode& child : from->children)
            to->children.emplace_back(child.category, std::vector<PresetCategoryNode>{});
        for (size_t i = 0; i < from->children.size(); ++i) stack.emplace_back(&from->children[i], &to->children[i]);
    }
}

PresetCategoryNode& PresetCategoryNode::operator=(const PresetCategoryNode& other) {
    if (this != &other) {
        // The copy is complete before this node changes, so `other` may be one of its own
        // descendants.
        PresetCategoryNode copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PresetCategoryNode& PresetCategoryNode::operator=(PresetCategoryNode&& other) noexcept {
    if (this != &other) {
        // The old children stay alive until the end because `other` may lie among them, as in
        // assigning a node from its own first child.
        std::vector<PresetCategoryNode> old = std::move(children);
        category = std::move(other.category);
        children = std::move(other.children);
        other.children.clear();
        dismantle(old);
    }
    return *this;
}

bool PresetCategoryNode::operator==(const PresetCategoryNode& other) const {
    std::vector<std::pair<const PresetCategoryNode*, const PresetCategoryNode*>> stack{{this, &other}};
    while (!stack.empty()) {
        auto [a, b] = stack.back();
        stack.pop_back();
        if (!(a->category == b->category) || a->children.size() != b->children.size()) return false;
        // The sizes were found equal above, so each index is valid in both lists.
        for (size_t i = 0; i < a->children.size(); ++i) stack.emplace_back(&a->children[i], &b->children[i]);
    }
    return true;
}

}  // namespace qarn
