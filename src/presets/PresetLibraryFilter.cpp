/*
 * Runs items through scope, category and search tests in apply, then hands the survivors to
 * ordered, which sorts them by the chosen key and reverses at the end if asked. scopedTree uses
 * the same matches test to find which categories a scope needs, so the tree and the list agree on
 * what belongs to a scope. The recent list and the scores are passed in by the caller, and the
 * category tree serves both for filtering and as the source of sort positions.
 */
#include "presets/PresetLibraryFilter.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "model/catalogue/PresetCategoryTree.h"
#include "platform/Unicode.h"
#include "presets/PresetCategoryPruning.h"
#include "presets/PresetLibraryUserState.h"

namespace qarn {

namespace {

int filterSourceRank(PresetSource source) {
    switch (source) {
        case PresetSource::factory: return 0;
        case PresetSource::user: return 1;
        case PresetSource::cloud: return 2;
    }
    return 3;
}

// A preset without an entry counts as score 0 in both the high-score test and the score order.
int64_t filterScore(const PresetLibraryFilter::Scores& scores, const std::string& id) {
    const auto found = scores.find(id);
    return found == scores.end() ? 0 : found->second;
}

bool filterNameLess(const PresetLibraryItem& a, const PresetLibraryItem& b) {
    return unicode::naturalCompareIgnoringCase(a.summary.name, b.summary.name) < 0;
}

// Depth-first pre-order numbers of a forest; a later occurrence of an identifier wins.
std::unordered_map<std::string, size_t> filterCategoryPositions(const std::vector<PresetCategoryNode>& tree,
                                                                size_t& count) {
    std::unordered_map<std::string, size_t> positions;
    std::vector<const PresetCategoryNode*> stack;
    // Roots and children are pushed in reverse so that they leave the stack in their own order:
    // root A with children A1 and A2, then root B, gives A 0, A1 1, A2 2 and B 3, with count
    // ending at 4. The stack holds pointers into tree, which must stay unchanged meanwhile.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) stack.push_back(&*it);
    count = 0;
    while (!stack.empty()) {
        const PresetCategoryNode* node = stack.back();
        stack.pop_back();
        // count grows for a repeated id too, so it ends above any position stored and can stand
        // for unknown categories.
        positions[node->id()] = count++;
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(&*it);
    }
    return positions;
}

}  // namespace

bool PresetLibraryFilter::matches(const PresetLibraryScope& scope, const PresetLibraryItem& item, const Scores& scores,
                                  const std::vector<std::string>& recent) {
    using Case = PresetLibraryScope::Case;
    switch (scope.kind) {
        case Case::source: return item.source == scope.carriedSource;
        case Case::all: return true;
        case Case::official: return item.source != PresetSource::user;
        case Case::highScore: return filterScore(scores, item.summary.id) >= PresetLibraryUserState::highScoreThreshold;
        case Case::recent: return std::find(recent.begin(), recent.end(), item.summary.id) != recent.end();
        case Case::signedPresets:
            return item.summary.signedBy && !item.summary.signedBy->empty() && item.source != PresetSource::user;
    }
    return false;
}

std::vector<PresetLibraryItem> PresetLibraryFilter::apply(const std::vector<PresetLibraryItem>& items,
                                                          const PresetLibraryScope& scope,
                                                          const std::optional<std::string>& categoryID,
                                                          const std::string& search,
                                                          const std::vector<PresetCategoryNode>& tree,
                                                          const std::vector<std::string>& recent, const Scores& scores,
                                                          PresetLibrarySort sort, bool descending) {
    const std::set<std::string> known = PresetCategoryTree::allIDs(tree);
    const bool wantsOther = categoryID && *categoryID == PresetCategory::fallbackID;
    std::set<std::string> wanted;
    if (categoryID && !wantsOther) {
        wanted = PresetCategoryTree::descendantIDs(*categoryID, tree);
        // The chosen category is added to its descendants so that presets filed directly under it
        // are kept.
        wanted.insert(*categoryID);
    }
    const std::string needle = unicode::lowercased(unicode::trimmed(search));

    std::vector<PresetLibraryItem> kept;
    for (const auto& item : items) {
        if (!matches(scope, item, scores, recent)) continue;
        const auto& category = item.summary.categoryID;
        if (wantsOther) {
            // The fallback category takes in presets with no category, with the fallback id
            // itself, or with an id absent from the tree. Dropped here are those whose category
            // has a place of its own in the tree.
            if (category && *category != PresetCategory::fallbackID && known.count(*category)) continue;
        } else if (categoryID) {
            if (!category || !wanted.count(*category)) continue;
        }
        // A blank search keeps whatever passed so far. Otherwise the lower-cased text has to occur
        // in the name or in one tag; nameEn is not looked at.
        if (!needle.empty()) {
            bool found = unicode::lowercased(item.summary.name).find(needle) != std::string::npos;
            for (const auto& tag : item.summary.tags)
                found = found || unicode::lowercased(tag).find(needle) != std::string::npos;
            if (!found) continue;
        }
        kept.push_back(item);
    }
    return ordered(std::move(kept), scope, tree, recent, scores, sort, descending);
}

std::vector<PresetLibraryItem> PresetLibraryFilter::ordered(
    std::vector<PresetLibraryItem> items, const PresetLibraryScope& scope, const std::vector<PresetCategoryNode>& tree,
    const std::vector<std::string>& recent, const Scores& scores, PresetLibrarySort sort, bool descending) {
    using Case = PresetLibraryScope::Case;
    switch (sort) {
        case PresetLibrarySort::name: std::stable_sort(items.begin(), items.end(), filterNameLess); break;
        case PresetLibrarySort::score:
            // Without scores each preset would tie at 0 and fall back to the name, so sorting by
            // name directly gives the same order with less work.
            if (scores.empty()) {
                std::stable_sort(items.begin(), items.end(), filterNameLess);
                break;
            }
            std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
                const int64_t sa = filterScore(scores, a.summary.id), sb = filterScore(scores, b.summary.id);
                if (sa != sb) return sa < sb;
                return filterNameLess(a, b);
            });
            break;
        case PresetLibrarySort::source:
            std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
                const int ra = filterSourceRank(a.source), rb = filterSourceRank(b.source);
                if (ra != rb) return ra < rb;
                return filterNameLess(a, b);
            });
            break;
        case PresetLibrarySort::category:
            // Category order applies to the scopes all and official. The recent scope follows the
            // order of the recent list instead, and the remaining scopes keep the order in which
            // the items came in.
            if (scope.kind == Case::all || scope.kind == Case::official) {
                items = sortedByCategory(std::move(items), tree);
            } else if (scope.kind == Case::recent) {
                // With recent holding b and a, preset b gets 0, a gets 1 and one not listed gets
                // 2, which puts it last.
                std::unordered_map<std::string, size_t> positions;
                for (size_t i = 0; i < recent.size(); ++i) positions.emplace(recent[i], i);  // first occurrence
                const auto position = [&](const PresetLibraryItem& item) {
                    const auto found = positions.find(item.summary.id);
                    return found == positions.end() ? recent.size() : found->second;
                };
                std::stable_sort(items.begin(), items.end(),
                                 [&](const auto& a, const auto& b) { return position(a) < position(b); });
            }
            break;
    }
    // Reversing a finished sort turns ties around as well: A and B at score 3 and C at 5 come out
    // as C, B, A.
    if (descending) std::reverse(items.begin(), items.end());
    return items;
}

std::vector<PresetLibraryItem> PresetLibraryFilter::sortedByCategory(std::vector<PresetLibraryItem> items,
                                                                     const std::vector<PresetCategoryNode>& tree) {
    size_t count = 0;
    const auto positions = filterCategoryPositions(tree, count);
    // Presets without a category use the position of the fallback root if the tree has one. Ids
    // missing from the tree get count, one past the last position, and so sort to the end.
    const auto key = [&](const PresetLibraryItem& item) {
        const std::string& id = item.summary.categoryID ? *item.summary.categoryID : PresetCategory::fallbackID;
        const auto found = positions.find(id);
        return found == positions.end() ? count : found->second;
    };
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        const size_t ka = key(a), kb = key(b);
        if (ka != kb) return ka < kb;
        return filterSourceRank(a.source) < filterSourceRank(b.source);
    });
    return items;
}

std::vector<PresetCategoryNode> PresetCategoryScoping::scopedTree(const std::vector<PresetLibraryItem>& items,
                                                                  const std::vector<PresetCategory>& categories,
                                                                  const PresetLibraryScope& scope,
                                                                  const PresetLibraryFilter::Scores& scores,
                                                                  const std::vector<std::string>& recent,
                                                                  const std::string& fallbackName) {
    using Case = PresetLibraryScope::Case;
    if (scope.kind == Case::highScore || scope.kind == Case::recent || scope.kind == Case::signedPresets) return {};
    const auto forest = PresetCategoryTree::buildRoots(categories);
    std::unordered_set<std::string> known;
    for (const auto& category : categories) known.insert(category.id);
    std::set<std::string> used;
    for (const auto& item : items) {
        if (!PresetLibraryFilter::matches(scope, item, scores, recent)) continue;
        const auto& category = item.summary.categoryID;
        // Unknown and absent categories are folded into the fallback id, matching the way apply
        // treats that id, so selecting the fallback root lists the presets counted under it here.
        used.insert(category && known.count(*category) ? *category : std::string(PresetCategory::fallbackID));
    }
    auto roots = PresetCategoryPruning::pruneEmpty(forest, used);
    // If the categories already define the fallback, it is left to the pruning above under its own
    // name; the extra root is built just when that definition is missing, and goes last.
    if (used.count(PresetCategory::fallbackID) && !known.count(PresetCategory::fallbackID)) {
        PresetCategory other;
        other.id = PresetCategory::fallbackID;
        other.name = fallbackName;
        other.sort = 10000;
        roots.emplace_back(std::move(other), std::vector<PresetCategoryNode>{});
    }
    return roots;
}

}  // namespace qarn
