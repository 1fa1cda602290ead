/*
 * Pins how a flat list of categories with parent links becomes an ordered forest, and the queries
 * for descendants, identifiers and display paths on top of it. The list may contain duplicates,
 * orphans, self parents and cycles, and each of these has a fixed outcome instead of an error. The
 * descendant and identifier queries work on the built forest, whereas displayPath follows the
 * parent links of the flat list, so the two can differ for cycles. Further tests stretch chains
 * and cycles to 100000 entries and check that node copies and comparisons are deep.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/catalogue/PresetCategoryTree.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using PresetCategoryTree::allIDs;
using PresetCategoryTree::buildRoots;
using PresetCategoryTree::descendantIDs;
using PresetCategoryTree::displayPath;

PresetCategory cat(std::string id, std::optional<std::string> parent, int64_t sort = 0, std::string name = {}) {
    // The name must be copied from the identifier before the next line moves the identifier away.
    if (name.empty()) name = id;
    return PresetCategory{std::move(id), std::move(parent), std::move(name), sort};
}

// "a(b(c),d)" style outline of a forest, children in order.
std::string outline(const std::vector<PresetCategoryNode>& nodes) {
    // Recursion is fine for the small forests compared here; the long chains below are not passed
    // through it.
    std::string out;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (i) out += ",";
        out += nodes[i].id();
        if (!nodes[i].children.empty()) out += "(" + outline(nodes[i].children) + ")";
    }
    return out;
}

TEST(PresetCategory, JsonRequiresIdNameAndSort) {
    PresetCategory c = cat("keys", "root", 2, "Keys");
    EXPECT_EQ(PresetCategory::fromJson(c.toJson()), c);
    // A root's missing parent is left out of the JSON, and an explicit null reads back as the same
    // thing.
    EXPECT_EQ(json::write(cat("a", std::nullopt, 1).toJson()), R"({"id":"a","name":"a","sort":1})");
    EXPECT_EQ(PresetCategory::fromJson(json::parse(R"({"id":"a","name":"A","sort":1,"parentID":null})")).parentID,
              std::nullopt);
    for (const char* bad : {R"({"id":"a","name":"A"})", R"({"id":"a","sort":1})", R"({"name":"A","sort":1})",
                            R"({"id":"a","name":"A","sort":"1"})", R"({"id":"a","name":"A","sort":1,"parentID":2})"})
        EXPECT_THROW(PresetCategory::fromJson(json::parse(bad)), JsonError) << bad;
    EXPECT_STREQ(PresetCategory::fallbackID, "other");
}

TEST(PresetCategoryTree, BuildsOrderedForests) {
    struct Case {
        const char* what;
        std::vector<PresetCategory> list;
        const char* forest;
    };
    // Siblings order by sort, then by the identifier's bytes, which puts "E" before "z" and "z"
    // before "é". A later duplicate is dropped with its parent link, so the second "a" does not
    // end up under "b". An entry whose chain of parents runs into a cycle becomes a root, even
    // outside the cycle: "c" and "d" stay roots. An orphan is a root too, but its children still
    // attach to it.
    const Case cases[] = {
        {"empty", {}, ""},
        {"siblings by sort then identifier",
         {cat("b", std::nullopt, 1), cat("a", std::nullopt, 1), cat("z", std::nullopt, 0)},
         "z,a,b"},
        {"children sorted",
         {cat("p", std::nullopt), cat("c2", "p", 5), cat("c1", "p", 5), cat("c0", "p", 9)},
         "p(c1,c2,c0)"},
        {"first of duplicate identifiers wins",
         {cat("a", std::nullopt, 0), cat("b", std::nullopt, 1), cat("a", "b", 0, "later")},
         "a,b"},
        {"self parent is a root", {cat("s", "s"), cat("t", std::nullopt, 1)}, "s,t"},
        {"child of a self parent is a root", {cat("s", "s"), cat("k", "s", 1)}, "s,k"},
        {"two-cycle", {cat("a", "b"), cat("b", "a")}, "a,b"},
        {"chain into a cycle", {cat("a", "b"), cat("b", "a"), cat("c", "a", 1), cat("d", "c", 2)}, "a,b,c,d"},
        {"orphan is a root", {cat("o", "missing")}, "o"},
        {"child of an orphan attaches", {cat("o", "missing"), cat("k", "o")}, "o(k)"},
        {"deep chain", {cat("c", "b"), cat("b", "a"), cat("a", std::nullopt)}, "a(b(c))"},
        {"unicode order",
         {cat("\xC3\xA9", std::nullopt), cat("z", std::nullopt), cat("E", std::nullopt)},
         "E,z,\xC3\xA9"},
    };
    for (const Case& c : cases) {
        auto forest = buildRoots(c.list);
        EXPECT_EQ(outline(forest), c.forest) << c.what;
    }
    // The surviving entry keeps its own fields; nothing is merged in from the second one.
    auto dup = buildRoots({cat("a", std::nullopt, 0, "first"), cat("a", "x", 3, "second")});
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_EQ(dup[0].category.name, "first");
}

TEST(PresetCategoryTree, QueriesAndPaths) {
    // The last entry is built directly because cat() would replace its empty name with the
    // identifier.
    std::vector<PresetCategory> list = {cat("root", std::nullopt, 0, "Root"),
                                        cat("c1", "root", 0, "One"),
                                        cat("c2", "root", 1, "Two"),
                                        cat("g", "c1", 0, "Grand"),
                                        cat("o", "gone", 0, "Orphan"),
                                        cat("a", "b", 0, "A"),
                                        cat("b", "a", 0, "B"),
                                        PresetCategory{"e", std::nullopt, "", 0}};
    auto forest = buildRoots(list);
    // The category itself is not among its descendants, while grandchildren such as "g" are.
    EXPECT_EQ(descendantIDs("root", forest), (std::set<std::string>{"c1", "c2", "g"}));
    EXPECT_EQ(descendantIDs("c1", forest), (std::set<std::string>{"g"}));
    EXPECT_TRUE(descendantIDs("g", forest).empty());
    EXPECT_TRUE(descendantIDs("nothing", forest).empty());
    EXPECT_EQ(allIDs(forest).size(), 8u);
    EXPECT_TRUE(allIDs({}).empty());

    EXPECT_EQ(displayPath("g", list), "Root/One/Grand");
    EXPECT_EQ(displayPath("root", list), "Root");
    EXPECT_EQ(displayPath("o", list), "Orphan");
    // The walk upwards stops when it meets a category again: from "a" to "b", whose parent "a" is
    // already in the path, giving "B/A".
    EXPECT_EQ(displayPath("a", list), "B/A");
    EXPECT_EQ(displayPath("b", list), "A/B");
    EXPECT_EQ(displayPath("nothing", list), std::nullopt);
    // An empty path is still a path; an unknown identifier gives nullopt instead.
    EXPECT_EQ(displayPath("e", list), "");
    EXPECT_EQ(displayPath("s", {cat("s", "s", 0, "Self")}), "Self");
}

// Lists come from outside files: a chain as long as the list, or one long cycle, must neither
// exhaust the stack nor take quadratic time.
TEST(PresetCategoryTree, LongChainsAndCyclesStayIterative) {
    const size_t n = 100000;
    std::vector<PresetCategory> chain;
    chain.reserve(n);
    for (size_t i = 0; i < n; ++i)
        chain.push_back(cat("n" + std::to_string(i), i ? std::optional("n" + std::to_string(i - 1)) : std::nullopt));
    auto forest = buildRoots(chain);
    ASSERT_EQ(forest.size(), 1u);
    EXPECT_EQ(allIDs(forest).size(), n);
    // The two missing from the count are n0, which lies above, and n1 itself.
    EXPECT_EQ(descendantIDs("n1", forest).size(), n - 2);
    EXPECT_EQ(descendantIDs("n" + std::to_string(n - 1), forest).size(), 0u);

    auto copy = forest;  // deep copy
    EXPECT_EQ(copy, forest);
    // Steps down with a pointer, because a recursive walk over 100000 levels could exhaust the
    // stack of the test itself.
    const PresetCategoryNode* tail = &copy[0];
    while (!tail->children.empty()) tail = &tail->children[0];
    // Casting const away is allowed since copy is not a const object. Changing the deepest node
    // proves that the copy shares nothing with the forest and that comparison reaches the bottom.
    const_cast<PresetCategoryNode*>(tail)->category.name = "changed";
    EXPECT_NE(copy, forest);
    copy = forest;  // copy-assign over a deep tree
    EXPECT_EQ(copy, forest);
    copy = std::vector<PresetCategoryNode>{};  // destroys a deep tree

    auto path = displayPath("n" + std::to_string(n - 1), chain);
    ASSERT_TRUE(path);
    // n names need n - 1 slashes. The names add up to 588890 characters, so the path has 688889.
    size_t expected = n - 1;  // slashes
    for (const auto& c : chain) expected += c.name.size();
    EXPECT_EQ(path->size(), expected);
    EXPECT_EQ(path->substr(0, 6), "n0/n1/");

    // One big cycle: everything is a root.
    std::vector<PresetCategory> cycle = chain;
    // Giving the first entry the last one as parent closes the chain into a ring.
    cycle[0].parentID = "n" + std::to_string(n - 1);
    auto roots = buildRoots(cycle);
    EXPECT_EQ(roots.size(), n);
    for (const auto& r : roots) EXPECT_TRUE(r.children.empty());
    // The walk from n0 goes to n99999 and then down to n1, whose parent n0 was already visited, so
    // n1 heads the path.
    EXPECT_EQ(displayPath("n0", cycle)->substr(0, 3), "n1/");
}

TEST(PresetCategoryNode, EqualityIsDeep) {
    PresetCategoryNode a(cat("a", std::nullopt), {PresetCategoryNode(cat("b", "a"), {})});
    PresetCategoryNode b = a;
    EXPECT_EQ(a, b);
    // Only a child's field changes, so a comparison that stopped at the top node would miss it.
    b.children[0].category.sort = 1;
    EXPECT_NE(a, b);
    // Starting again from an equal copy makes the extra child the sole difference.
    b = a;
    b.children.push_back(PresetCategoryNode(cat("c", "a"), {}));
    EXPECT_NE(a, b);
    PresetCategoryNode moved = std::move(b);
    EXPECT_EQ(moved.children.size(), 2u);
}

}  // namespace
}  // namespace qarn
