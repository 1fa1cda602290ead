/*
 * Exercises tree-shaped section plans at two levels: the codec that turns JSON into plan nodes and
 * back, and the updateSection command that applies such a plan to an Arranger. The codec tests
 * look at the decoded nodes and at the count of skipped ones. The patch tests send JSON parameters
 * through the fixture's patch helper, flatten the outcome to one string, then read the section
 * back. Undo depth tells them whether a call committed anything.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/tools/SectionPatchService.h"
#include "ai/tools/SectionPlanAICodec.h"
#include "arranger/Arranger.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

namespace codec = SectionPlanAICodec;

TEST(SectionPlanCodec, DecodesLenientlyAndRefusesEmptyRoots) {
    // The string and the number among the children are not objects, so both are dropped and
    // counted, which leaves one child and skippedNodes at 2.
    auto result = codec::decode(json::parse(R"({"text":"idea","children":["x",{"text":"a"},3]})"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->node.text, "idea");
    ASSERT_EQ(result->node.children.size(), 1u);
    EXPECT_EQ(result->node.children[0].text, "a");
    EXPECT_EQ(result->skippedNodes, 2);

    // A root needs text or at least one surviving child. In the last input the child 1 is dropped
    // first, so the root ends up empty and is refused as well.
    for (const char* refused :
         {"{}", R"({"text":""})", "[]", R"("idea")", "null", R"({"text":"","children":[]})", R"({"children":[1]})"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(codec::decode(json::parse(refused)));
    }
    EXPECT_FALSE(codec::decode(nullptr));

    // An empty object still counts as a node, so it keeps a textless root alive.
    auto emptyChild = codec::decode(json::parse(R"({"children":[{}]})"));
    ASSERT_TRUE(emptyChild);
    EXPECT_EQ(emptyChild->node.text, "");
    ASSERT_EQ(emptyChild->node.children.size(), 1u);
    EXPECT_EQ(emptyChild->node.children[0].text, "");

    // Text of the wrong type reads as empty instead of failing the decode. A single space is not
    // trimmed away, so it passes as root text below.
    auto numberText = codec::decode(json::parse(R"({"text":5,"children":[{"text":" "}]})"));
    ASSERT_TRUE(numberText);
    EXPECT_EQ(numberText->node.text, "");
    EXPECT_TRUE(codec::decode(json::parse(R"({"text":" "})")));
}

TEST(SectionPlanCodec, EncodingRoundTripsTextsAndShape) {
    SectionPlanNode plan(UUID::random(), "root",
                         {SectionPlanNode(UUID::random(), "a", {SectionPlanNode(UUID::random(), "")}),
                          SectionPlanNode(UUID::random(), "b")});
    // Leaves are written without a "children" key and ids are not written at all, so decoding has
    // to hand out fresh ids.
    Json encoded = codec::encode(plan);
    EXPECT_EQ(encoded,
              json::parse(R"({"text":"root","children":[{"text":"a","children":[{"text":""}]},{"text":"b"}]})"));
    auto decoded = codec::decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(codec::encode(decoded->node), encoded);
    EXPECT_NE(decoded->node.id, plan.id);
    EXPECT_EQ(decoded->skippedNodes, 0);
}

// A plan nested far deeper than any outline: the nodes past the cap are dropped and counted, and
// nothing overflows.
TEST(SectionPlanCodec, DeepPlansStopAtTheDepthCap) {
    // Builds a chain of 10001 nodes with a loop. The pointer to the newest child stays valid
    // because its array gets no further element.
    Json plan = {{"text", "level"}};
    Json* deepest = &plan;
    for (int i = 0; i < 10000; ++i) {
        Json& children = (*deepest)["children"] = Json::array();
        children.push_back(Json{{"text", "level"}});
        deepest = &children[0];
    }
    auto result = codec::decode(plan);
    ASSERT_TRUE(result);
    // Cutting the chain counts the first node past the cap and not its descendants, hence 1 and
    // not thousands.
    EXPECT_EQ(result->skippedNodes, 1);
    // Starts at 1 for the root, so maxDepth includes the root level.
    int depth = 1;
    for (const SectionPlanNode* node = &result->node; !node->children.empty(); node = &node->children[0]) ++depth;
    EXPECT_EQ(depth, codec::maxDepth);
}

class SectionPatch : public ::testing::Test {
protected:
    SectionPatch() {
        arranger.addSection(0, 4, "Verse", "old idea", 1);
        arranger.addSection(4, 4, "Chorus", "", 2);
        // Gives the first section a child, so the tests can tell a change of root text from a
        // replaced tree.
        SectionPlanNode plan = section().plan.addingChild("keep me", {});
        arranger.updateSectionMetadata(section().id.string(), std::nullopt, std::nullopt, plan);
    }
    const SectionMarker& section(size_t i = 0) const { return arranger.arrangement().sections.at(i); }
    SectionPatchService::Result patch(const std::string& params) {
        return SectionPatchService::apply(AICommand("updateSection", json::parse(params)), arranger);
    }
    // Puts both outcomes into one string. The prefix keeps a refusal from matching a success text.
    static std::string text(const SectionPatchService::Result& r) {
        if (auto* s = std::get_if<std::string>(&r)) return *s;
        return "error: " + std::get<AICommandError>(r).message();
    }

    testing::SoundLibraryHome home;
    Arranger arranger;
};

TEST_F(SectionPatch, AnswersAndCommits) {
    // Taken after the fixture's own edits, so the comparisons below count just what patch adds.
    size_t depth = arranger.undoStack().depth();
    EXPECT_EQ(text(patch(R"({"section":"Verse"})")), "结构「Verse」已更新：无变化");
    EXPECT_EQ(arranger.undoStack().depth(), depth);

    // Two fields changed by one command make one undo step.
    EXPECT_EQ(text(patch(R"({"section":"Verse","newName":"Verse 1","colorIndex":5})")),
              "结构「Verse」已更新：改名，颜色");
    EXPECT_EQ(section().name, "Verse 1");
    EXPECT_EQ(section().colorIndex, 5);
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);

    // The section must now be addressed by its new name. planText replaces the root text and
    // leaves the children alone.
    EXPECT_EQ(text(patch(R"({"section":"Verse 1","planText":"new idea"})")),
              "结构「Verse 1」已更新：构思（根文本，子树保留）");
    EXPECT_EQ(section().plan.text, "new idea");
    ASSERT_EQ(section().plan.children.size(), 1u);
    EXPECT_EQ(section().plan.children[0].text, "keep me");

    // With both given, plan replaces the tree and planText wins for the root: "x" becomes "top".
    // The 3 nodes are the root, a and b.
    EXPECT_EQ(
        text(patch(
            R"({"section":"Verse 1","planText":"top","plan":{"text":"x","children":[{"text":"a"},{"text":"b"}]}})")),
        "结构「Verse 1」已更新：构思（根文本，子树保留），构思树：3 节点");
    EXPECT_EQ(section().plan.text, "top");
    EXPECT_EQ(section().plan.children.size(), 2u);
    EXPECT_EQ(arranger.undoStack().depth(), depth + 3);
    arranger.undo();
    EXPECT_EQ(section().plan.text, "new idea");
}

TEST_F(SectionPatch, Refusals) {
    // A copy, not a reference, so the comparison after the refusals has the old state to compare
    // with.
    const SectionMarker before = section();
    size_t depth = arranger.undoStack().depth();
    struct Case {
        const char* params;
        const char* message;
    };
    // Lookup is case-sensitive, so "verse" misses "Verse", yet the clash check ignores case, so
    // "chorus" collides with "Chorus". A valid newName beside an invalid plan is not applied
    // either.
    const Case cases[] = {
        {R"({})", "updateSection 需要 section（段名）"},
        {R"({"section":3})", "updateSection 需要 section（段名）"},
        {R"({"section":"verse"})", "updateSection 找不到结构「verse」——当前段名：Verse、Chorus"},
        {R"({"section":"Verse","newName":"X","plan":{}})",
         "updateSection plan 无效——需树形 {text, children[]}，根空文本且无子树会被拒绝"},
        {R"({"section":"Verse","plan":{"text":""}})",
         "updateSection plan 无效——需树形 {text, children[]}，根空文本且无子树会被拒绝"},
        {R"({"section":"Verse","plan":null})",
         "updateSection plan 无效——需树形 {text, children[]}，根空文本且无子树会被拒绝"},
        {R"({"section":"Verse","newName":"chorus"})", "updateSection 写入失败（段名冲突：chorus）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(text(patch(c.params)), std::string("error: ") + c.message);
    }
    EXPECT_EQ(section(), before);
    EXPECT_EQ(arranger.undoStack().depth(), depth);

    // This overload takes the sections and a commit callback directly. With no section to find,
    // the callback must not run.
    bool called = false;
    auto none = SectionPatchService::apply(AICommand("updateSection", json::parse(R"({"section":"A"})")), {},
                                           [&](auto&&...) { return called = true; });
    EXPECT_EQ(text(none), "error: updateSection 找不到结构「A」——当前段名：（当前无结构段）");
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qarn
