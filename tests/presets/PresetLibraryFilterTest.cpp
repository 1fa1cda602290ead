/*
 * Pins which items the library filter keeps for a scope, a category and a search text, in what
 * order it returns them, and which category nodes remain for the same items. A fixture holds the
 * items, a recent list and scores, and its helper passes them on with the builtin tree and returns
 * identifiers, so one comparison checks both membership and order. The last two tests check the
 * builtin taxonomy and the pruning of its tree on their own.
 */
#include "presets/PresetLibraryFilter.h"

#include <gtest/gtest.h>

#include "model/catalogue/PresetCategoryTree.h"
#include "presets/PresetCategoryPruning.h"
#include "presets/PresetCategoryTaxonomy.h"

namespace qarn {
namespace {

PresetLibraryItem itemOf(const std::string& id, const std::string& name, PresetSource source,
                         std::optional<std::string> category = std::nullopt, std::vector<std::string> tags = {},
                         std::optional<std::string> signedBy = std::nullopt) {
    PresetLibraryItem item;
    item.summary.id = id;
    item.summary.name = name;
    // The added word occurs in no other field of the items below, so a search for it reveals
    // whether the English name is searched.
    item.summary.nameEn = "English " + name;
    item.summary.categoryID = std::move(category);
    item.summary.tags = std::move(tags);
    item.summary.signedBy = std::move(signedBy);
    item.source = source;
    return item;
}

std::vector<std::string> idsOf(const std::vector<PresetLibraryItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.summary.id);
    return ids;
}

std::vector<std::string> rootIDs(const std::vector<PresetCategoryNode>& roots) {
    std::vector<std::string> ids;
    for (const auto& root : roots) ids.push_back(root.id());
    return ids;
}

const std::vector<PresetCategoryNode>& builtinTree() {
    // Static, so the tree is built on the first call and the returned reference stays valid for
    // all tests.
    static const auto tree = PresetCategoryTree::buildRoots(PresetCategoryTaxonomy::builtin());
    return tree;
}

class PresetLibraryFilterTest : public ::testing::Test {
protected:
    // The items are chosen for their edges: "Pad 10" and "pad 2" differ in case and digit count,
    // one category is unknown and one is missing, and one cloud item has a signer that is set but
    // empty.
    std::vector<PresetLibraryItem> items{
        itemOf("factory:pad", "Pad 10", PresetSource::factory, "strings.pad", {"warm"}),
        itemOf("user:mine", "pad 2", PresetSource::user, "strings", {}, "Me"),
        itemOf("cloud:signed", "Lead", PresetSource::cloud, "synth", {"bright"}, "Qarn"),
        itemOf("cloud:blank", "Bass", PresetSource::cloud, "unknown", {}, ""),
        itemOf("factory:none", "Organ", PresetSource::factory),
        itemOf("factory:other", "Other", PresetSource::factory, "other"),
    };
    // The repeated entry must show up once in the recent scope, at the place of its first
    // appearance.
    std::vector<std::string> recent{"cloud:blank", "factory:pad", "cloud:blank"};
    // The other three items have no score, which keeps them out of the high-score scope.
    PresetLibraryFilter::Scores scores{{"factory:pad", 8}, {"user:mine", 7}, {"cloud:signed", 10}};

    std::vector<std::string> apply(const PresetLibraryScope& scope, std::optional<std::string> category = std::nullopt,
                                   const std::string& search = "", PresetLibrarySort sort = PresetLibrarySort::name,
                                   bool descending = false) {
        return idsOf(PresetLibraryFilter::apply(items, scope, category, search, builtinTree(), recent, scores, sort,
                                                descending));
    }
};

TEST_F(PresetLibraryFilterTest, ScopesAdmitTheirPresets) {
    using S = PresetLibraryScope;
    EXPECT_EQ(apply(S::all()).size(), 6u);
    // Everything but the user's item counts as official: three factory items and two cloud ones.
    EXPECT_EQ(apply(S::official()).size(), 5u);
    EXPECT_EQ(apply(S::source(PresetSource::user)), std::vector<std::string>{"user:mine"});
    EXPECT_EQ(apply(S::highScore()), (std::vector<std::string>{"cloud:signed", "factory:pad"}))
        << "8 is high, 7 is not";
    // By category, factory:pad in strings.pad would come before cloud:blank, whose category is
    // unknown. The expected order is the opposite, so the recent scope keeps the order of its list
    // under this sort.
    EXPECT_EQ(apply(S::recent(), std::nullopt, "", PresetLibrarySort::category),
              (std::vector<std::string>{"cloud:blank", "factory:pad"}));
    EXPECT_EQ(apply(S::signedPresets()), std::vector<std::string>{"cloud:signed"})
        << "neither a user preset nor an empty signer";
    EXPECT_TRUE(
        PresetLibraryFilter::apply({}, S::all(), std::nullopt, "", {}, {}, {}, PresetLibrarySort::score, true).empty());
}

TEST_F(PresetLibraryFilterTest, FiltersByCategoryAndSearch) {
    using S = PresetLibraryScope;
    EXPECT_EQ(apply(S::all(), "strings"), (std::vector<std::string>{"user:mine", "factory:pad"}))
        << "a parent keeps its children's presets";
    EXPECT_EQ(apply(S::all(), "strings.pad"), std::vector<std::string>{"factory:pad"});
    // Three different cases meet in "other": an identifier that the tree lacks, no category at
    // all, and the literal "other", which is not a node of the builtin tree either.
    EXPECT_EQ(apply(S::all(), "other"), (std::vector<std::string>{"cloud:blank", "factory:none", "factory:other"}));
    EXPECT_EQ(idsOf(PresetLibraryFilter::apply(items, S::official(), "other", "", {}, {}, {},
                                               PresetLibrarySort::category, false))
                  .size(),
              5u)
        << "with an empty tree every category is unknown";
    // A search text of nothing but blanks counts as no search, so the full list comes back.
    EXPECT_EQ(apply(S::all(), std::nullopt, "  \n"), apply(S::all()));
    // RIG is found inside the tag "bright", so tags match by part and without regard to case.
    EXPECT_EQ(apply(S::all(), std::nullopt, "RIG"), std::vector<std::string>{"cloud:signed"}) << "part of a tag";
    EXPECT_TRUE(apply(S::all(), std::nullopt, "english").empty()) << "the English name is not searched";
}

TEST_F(PresetLibraryFilterTest, OrdersStablyAndReversesWhole) {
    using S = PresetLibraryScope;
    // GoogleTest builds a fresh fixture for each test, so this seventh item does not reach the
    // others. Its name equals "pad 2" once case is ignored, and that tie must leave user:mine
    // first because it stands earlier in items.
    items.push_back(itemOf("cloud:pad2", "PAD 2", PresetSource::cloud));
    EXPECT_EQ(apply(S::all()), (std::vector<std::string>{"cloud:blank", "cloud:signed", "factory:none", "factory:other",
                                                         "user:mine", "cloud:pad2", "factory:pad"}))
        << "case ignored, digits by value, equal names in input order";
    // The descending list must be the exact mirror of the ascending one, ties included, so
    // cloud:pad2 comes before user:mine in it. A stable sort with the comparison turned round
    // would keep the tied pair in input order and fail here.
    auto descending = apply(S::all(), std::nullopt, "", PresetLibrarySort::name, true);
    std::reverse(descending.begin(), descending.end());
    EXPECT_EQ(descending, apply(S::all()));

    // An item without a score ranks below a scored one: cloud:blank and cloud:pad2 have none and
    // come before cloud:signed with 10.
    EXPECT_EQ(apply(S::source(PresetSource::cloud), std::nullopt, "", PresetLibrarySort::score),
              (std::vector<std::string>{"cloud:blank", "cloud:pad2", "cloud:signed"}));
    // Factory ranks before cloud in this sort. Within a source the name decides, since input order
    // would put factory:pad ahead of factory:none.
    EXPECT_EQ(apply(S::official(), std::nullopt, "", PresetLibrarySort::source),
              (std::vector<std::string>{"factory:none", "factory:other", "factory:pad", "cloud:blank", "cloud:signed",
                                        "cloud:pad2"}));
    // Categories follow the tree: strings, strings.pad, then synth, with everything that belongs
    // to "other" at the end. In that last group the source outweighs the name, so Organ and Other
    // from the factory precede Bass from the cloud.
    EXPECT_EQ(apply(S::all(), std::nullopt, "", PresetLibrarySort::category),
              (std::vector<std::string>{"user:mine", "factory:pad", "cloud:signed", "factory:none", "factory:other",
                                        "cloud:blank", "cloud:pad2"}));
    EXPECT_EQ(apply(S::source(PresetSource::factory), std::nullopt, "", PresetLibrarySort::category),
              (std::vector<std::string>{"factory:pad", "factory:none", "factory:other"}))
        << "a single source keeps its input order";
}

TEST_F(PresetLibraryFilterTest, ScopesTheCategoryTree) {
    using S = PresetLibraryScope;
    const auto& categories = PresetCategoryTaxonomy::builtin();
    // The recent scope gets no tree at all, even though the recent list names two of the items.
    EXPECT_TRUE(PresetCategoryScoping::scopedTree(items, categories, S::recent(), scores, recent, "Other").empty());
    const auto user = PresetCategoryScoping::scopedTree(items, categories, S::source(PresetSource::user), scores,
                                                        recent, "Other");
    EXPECT_EQ(rootIDs(user), std::vector<std::string>{"strings"});
    const auto factory = PresetCategoryScoping::scopedTree({items[0]}, categories, S::all(), scores, recent, "Other");
    // A fatal check, because the next line indexes the first root and would read past the end of
    // an empty vector.
    ASSERT_EQ(rootIDs(factory), std::vector<std::string>{"strings"});
    EXPECT_EQ(factory[0].children.size(), 1u) << "a used child keeps its parent";
    const auto all = PresetCategoryScoping::scopedTree(items, categories, S::all(), scores, recent, "Other");
    // Keys, piano and the other unused roots are gone. The last root gathers the items with a
    // missing, unknown or literal "other" category, and its name comes from the final argument of
    // the call.
    EXPECT_EQ(rootIDs(all), (std::vector<std::string>{"strings", "synth", "other"}));
    EXPECT_EQ(all.back().category.name, "Other");
}

TEST(PresetCategoryTaxonomy, HoldsTwelveCategoriesInTreeOrder) {
    ASSERT_EQ(PresetCategoryTaxonomy::builtin().size(), 12u);
    EXPECT_EQ(PresetCategoryTaxonomy::builtinIDs().size(), 12u);
    // Twelve categories give eleven roots because strings.pad hangs below strings. There is no
    // "other" among them; the scoped tree adds that one when items need it.
    EXPECT_EQ(rootIDs(builtinTree()), (std::vector<std::string>{"strings", "keys", "piano", "guitar", "drums", "synth",
                                                                "bass", "brass", "woodwind", "world", "combo"}));
    EXPECT_EQ(builtinTree()[0].children.at(0).id(), "strings.pad");
    EXPECT_EQ(PresetCategoryTaxonomy::builtin()[11].name, "组合");
}

TEST(PresetCategoryPruning, KeepsUsedNodesAndTheirPaths) {
    const auto pad = PresetCategoryPruning::pruneEmpty(builtinTree(), {"strings.pad"});
    ASSERT_EQ(rootIDs(pad), std::vector<std::string>{"strings"});
    EXPECT_EQ(pad[0].children.size(), 1u);
    // Keeping works upwards only: a used parent stays, but its unused child strings.pad is
    // dropped.
    const auto strings = PresetCategoryPruning::pruneEmpty(builtinTree(), {"strings"});
    ASSERT_EQ(rootIDs(strings), std::vector<std::string>{"strings"});
    EXPECT_TRUE(strings[0].children.empty());
    // An identifier that is not in the tree, here "nothing", is ignored and adds no node.
    EXPECT_EQ(rootIDs(PresetCategoryPruning::pruneEmpty(builtinTree(), {"piano", "nothing"})),
              std::vector<std::string>{"piano"});
    EXPECT_TRUE(PresetCategoryPruning::pruneEmpty(builtinTree(), {}).empty());
}

}  // namespace
}  // namespace qarn
