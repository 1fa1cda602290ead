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
// The kept index of each kept category's parent; `none` when it has no parent or an unknown one.
constexpr size_t noParent = static_cast<size_t>(-1);

std::vector<size_t> parentIndices(const std::vector<const PresetCategory*>& kept, const Index& index) {
    std::vector<size_t> parents(kept.size(), noParent);
    for (size_t i = 0; i < kept.size(); ++i) {
        if (!kept[i]->parentID) continue;
        auto parent = index.find(*kept[i]->parentID);
        if (parent != index.end()) parents[i] = parent->second;
    }
    return parents;
}

std::vector<bool> chainEnds(const std::vector<size_t>& parents) {
    enum class State : uint8_t { unknown, walking, ends, loops };
    std::vector<State> state(parents.size(), State::unknown);
    std::vector<size_t> path;
    for (size_t start = 0; start < parents.size(); ++start) {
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
            if (parents[current] == noParent) break;
            current = parents[current];
        }
        for (size_t i : path) state[i] = result;
    }
    std::vector<bool> ends(parents.size());
    for (size_t i = 0; i < parents.size(); ++i) ends[i] = state[i] == State::ends;
    return ends;
}

}  // namespace

std::vector<PresetCategoryNode> buildRoots(const std::vector<PresetCategory>& categories) {
    Index index;
    std::vector<const PresetCategory*> kept = keptCategories(categories, index);
    const std::vector<size_t> parents = parentIndices(kept, index);
    std::vector<bool> ends = chainEnds(parents);

    // Children of every category in one list, each parent's in a range of it (counted first, so
    // there is no list per category).
    std::vector<size_t> roots;
    std::vector<size_t> parentOf(kept.size(), noParent);
    std::vector<size_t> firstChild(kept.size() + 1, 0);
    for (size_t i = 0; i < kept.size(); ++i) {
        const PresetCategory* c = kept[i];
        if (!c->parentID || *c->parentID == c->id || parents[i] == noParent || !ends[i]) {
            roots.push_back(i);
            continue;
        }
        parentOf[i] = parents[i];
        ++firstChild[parents[i] + 1];
    }
    for (size_t i = 0; i < kept.size(); ++i) firstChild[i + 1] += firstChild[i];
    std::vector<size_t> children(firstChild[kept.size()]);
    {
        std::vector<size_t> filled(firstChild.begin(), firstChild.end() - 1);
        for (size_t i = 0; i < kept.size(); ++i)
            if (parentOf[i] != noParent) children[filled[parentOf[i]]++] = i;
    }

    auto bySibling = [&](size_t a, size_t b) { return siblingBefore(kept[a], kept[b]); };
    std::sort(roots.begin(), roots.end(), bySibling);
    for (size_t p = 0; p < kept.size(); ++p)
        std::sort(children.begin() + static_cast<std::ptrdiff_t>(firstChild[p]),
                  children.begin() + static_cast<std::ptrdiff_t>(firstChild[p + 1]), bySibling);

    std::vector<PresetCategoryNode> forest;
    forest.reserve(roots.size());
    std::vector<std::pair<size_t, PresetCategoryNode*>> stack;
    for (size_t r : roots) forest.emplace_back(*kept[r], std::vector<PresetCategoryNode>{});
    for (size_t i = 0; i < roots.size(); ++i) stack.emplace_back(roots[i], &forest[i]);
    while (!stack.empty()) {
        auto [at, node] = stack.back();
        stack.pop_back();
        const size_t begin = firstChild[at];
        const size_t count = firstChild[at + 1] - begin;
        // Filled completely before pointers into it are taken.
        node->children.reserve(count);
        for (size_t k = 0; k < count; ++k)
            node->children.emplace_back(*kept[children[begin + k]], std::vector<PresetCategoryNode>{});
        for (size_t k = 0; k < count; ++k) stack.emplace_back(children[begin + k], &node->children[k]);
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
