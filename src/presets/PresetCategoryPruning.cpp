/*
 * Walks each tree depth first, children before parents, because a node's fate depends on which
 * children survive. Survivors are rebuilt as new nodes, so the input forest isn't changed.
 */
#include "presets/PresetCategoryPruning.h"

#include <memory>

namespace qarn {

namespace {

// One node being pruned: the source node, its pruned children so far and the next child to visit.
struct PruneFrame {
    // Borrowed from the caller's forest, which must stay unmodified during the walk.
    const PresetCategoryNode* node;
    std::vector<PresetCategoryNode> kept;
    size_t next = 0;
};

}  // namespace

std::vector<PresetCategoryNode> PresetCategoryPruning::pruneEmpty(const std::vector<PresetCategoryNode>& nodes,
                                                                  const std::set<std::string>& usedIDs) {
    std::vector<PresetCategoryNode> result;
    if (usedIDs.empty()) return result;
    for (const auto& root : nodes) {
        std::vector<PruneFrame> stack;
        stack.push_back({&root, {}, 0});
        while (!stack.empty()) {
            PruneFrame& top = stack.back();
            if (top.next < top.node->children.size()) {
                // `next` has to advance before the push, which may reallocate the stack and leave
                // `top` dangling.
                const PresetCategoryNode* child = &top.node->children[top.next++];
                stack.push_back({child, {}, 0});
                continue;
            }
            PruneFrame done = std::move(stack.back());
            stack.pop_back();
            // With only "strings.pad" used, that child is kept first, and its parent "strings"
            // then stays because `kept` isn't empty.
            const bool keep = usedIDs.count(done.node->id()) > 0 || !done.kept.empty();
            if (!keep) continue;
            PresetCategoryNode pruned(done.node->category, std::move(done.kept));
            if (stack.empty()) result.push_back(std::move(pruned));
            else stack.back().kept.push_back(std::move(pruned));
        }
    }
    return result;
}

}  // namespace qarn
