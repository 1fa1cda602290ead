#include "model/catalogue/PresetCategoryTree.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace qarn::PresetCategoryTree {

namespace {

using Index = std::unordered_map<std::string_view, size_t>;

// First category of each identifier, in the order first seen.
std::vector<const PresetCategory*> keptCategories(const std::vector<PresetCategory>& categories, Index& index) {
    std::vector<const PresetCategory*> kept;
    kept.reserve(categories.size());
    index.reserve(categories.size());
    for (const PresetCategory& c : categories)
        if (index.emplace(c.id, kept.size()).second) kept.push_back(&c);
    return kept;
}

bool siblingBefore(const PresetCategory* a, const PresetCategory* b) {
    if (a->sort != b->sort) return a->sort < b->sort;
    return a->id < b->id;  // UTF-8 byte order is Unicode scalar order
}

// Whether each kept category's chain of ancestors ends (at a top-level category or an unknown
// parent) rather than running round a cycle. Walking a parent chain and following it for at most
// N + 1 links gives the same answer; each category's answer is found once, so the whole pass is
// linear even for long chains.
std::vector<bool> chainEnds(const std::vector<const PresetCategory*>& kept, const Index& index) {
    enum class State : uint8_t { unknown, walking, ends, loops };
    std::vector<State> state(kept.size(), State::unknown);
    std::vector<size_t> path;
    for (size_t start = 0; start < kept.size(); ++start) {
        if (state[start] != State::unknown) continue;
        path.clear();
        size_t current = start;
        State result = State::ends;
        while (true) {
            if (state[current] == State::ends || state[current] == State::loops) {
                result = state[current];
                break;
            }
            if (state[current] == State::walking) {
                result = State::loops;
                break;
            }
            state[current] = State::walking;
            path.push_back(current);
            const PresetCategory* c = kept[current];
            if (!c->parentID) break;
            auto parent = index.find(*c->parentID);
            if (parent == index.end()) break;
            current = parent->second;
        }
        for (size_t i : path) state[i] = result;
    }
    std::vector<bool> ends(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) ends[i] = state[i] == State::ends;
    return ends;
}

}  // namespace

std::vector<PresetCategoryNode> buildRoots(const std::vector<PresetCategory>& categories) {
    Index index;
    std::vector<const PresetCategory*> kept = keptCategories(categories, index);
    std::vector<bool> ends = chainEnds(kept, index);

    std::vector<size_t> roots;
    std::vector<std::vector<size_t>> children(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        const PresetCategory* c = kept[i];
        if (!c->parentID || *c->parentID == c->id) {
            roots.push_back(i);
            continue;
        }
        auto parent = index.find(*c->parentID);
        if (parent == index.end() || !ends[i]) {
            roots.push_back(i);
            continue;
        }
        children[parent->second].push_back(i);
    }

    auto bySibling = [&](size_t a, size_t b) { return siblingBefore(kept[a], kept[b]); };
    std::sort(roots.begin(), roots.end(), bySibling);
    for (auto& list : children) std::sort(list.begin(), list.end(), bySibling);

    std::vector<PresetCategoryNode> forest;
    forest.reserve(roots.size());
    std::vector<std::pair<size_t, PresetCategoryNode*>> stack;
    for (size_t r : roots) forest.emplace_back(*kept[r], std::vector<PresetCategoryNode>{});
    for (size_t i = 0; i < roots.size(); ++i) stack.emplace_back(roots[i], &forest[i]);
    while (!stack.empty()) {
        auto [at, node] = stack.back();
        stack.pop_back();
        const auto& list = children[at];
        // Filled completely before pointers into it are taken.
        node->children.reserve(list.size());
        for (size_t child : list) node->children.emplace_back(*kept[child], std::vector<PresetCategoryNode>{});
        for (size_t i = 0; i < list.size(); ++i) stack.emplace_back(list[i], &node->children[i]);
    }
    return forest;
}

std::set<std::string> allIDs(const std::vector<PresetCategoryNode>& nodes) {
    std::set<std::string> ids;
    std::vector<const PresetCategoryNode*> stack;
    for (const auto& n : nodes) stack.push_back(&n);
    while (!stack.empty()) {
        const PresetCategoryNode* n = stack.back();
        stack.pop_back();
        ids.insert(n->category.id);
        for (const auto& c : n->children) stack.push_back(&c);
    }
    return ids;
}

std::set<std::string> descendantIDs(std::string_view id, const std::vector<PresetCategoryNode>& roots) {
    // Pre-order: a node before its children, children before the node's next sibling.
    std::vector<const PresetCategoryNode*> stack;
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back(&*it);
    while (!stack.empty()) {
        const PresetCategoryNode* n = stack.back();
        stack.pop_back();
        if (n->category.id == id) return allIDs(n->children);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
    }
    return {};
}

std::optional<std::string> displayPath(std::string_view id, const std::vector<PresetCategory>& categories) {
    Index index;
    std::vector<const PresetCategory*> kept = keptCategories(categories, index);
    auto found = index.find(id);
    if (found == index.end()) return std::nullopt;

    std::vector<const std::string*> names;  // innermost first
    std::unordered_set<size_t> visited;
    size_t current = found->second;
    while (true) {
        if (!visited.insert(current).second) break;
        const PresetCategory* c = kept[current];
        names.push_back(&c->name);
        if (!c->parentID) break;
        auto parent = index.find(*c->parentID);
        if (parent == index.end()) break;
        current = parent->second;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it != names.rbegin()) path += '/';
        path += **it;
    }
    return path;
}

}  // namespace qarn::PresetCategoryTree

