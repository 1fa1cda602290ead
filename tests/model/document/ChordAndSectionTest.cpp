/*
 * Checks chord naming and voicing, the JSON form of chord slots and section markers, and the
 * editing and summarising of section plans. Expected values are spelled out as literals, so a
 * changed default, rounding rule or key set shows up as a failing comparison. Plan edits return a
 * new tree and leave the one they were called on as it was, which is why the tests assign a result
 * back when they want to build on it. Records are read from JSON text through a shared helper, and
 * a refused record shows as a JsonError.
 */
#include <gtest/gtest.h>

#include "model/document/Chord.h"
#include "model/document/SectionMarker.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

using testing::keysOf;
using testing::readRecord;

// Roots sound from 48 upwards and a bass from 36 upwards, each by its semitone distance from C.
// For G7/B that gives 36 + 11 = 47 for the bass, then 48 + 7 = 55 for the root. The bass is added
// even when the chord already holds that pitch. An empty bass still prints the slash but adds no
// note, and an unknown root such as H or Cb gives no notes while its name is still shown.
TEST(Chord, NamesAndNotes) {
    struct Case {
        const char* root;
        const char* type;
        std::optional<std::string> bass;
        const char* display;
        std::vector<uint8_t> notes;
    };
    const std::vector<Case> cases = {
        {"C", "maj", std::nullopt, "C", {48, 52, 55}},
        {"A", "min", std::nullopt, "Am", {57, 60, 64}},
        {"G", "7", "B", "G7/B", {47, 55, 59, 62, 65}},
        {"F", "maj", "A", "F/A", {45, 53, 57, 60}},
        {"C", "maj", "C", "C/C", {36, 48, 52, 55}},
        {"C", "maj", "B", "C/B", {47, 48, 52, 55}},
        {"C", "m", std::nullopt, "Cm", {48, 52, 55}},  // only "min" sounds minor
        {"C", "maj", "", "C/", {48, 52, 55}},
        {"D", "m7b5", std::nullopt, "Dm7b5", {50, 53, 56, 60}},
        {"C", "6/9", "E", "C6/9/E", {40, 48, 52, 55, 57, 62}},
        {"H", "maj", std::nullopt, "H", {}},
        {"Cb", "7", std::nullopt, "Cb7", {}},
    };
    for (const auto& c : cases) {
        Chord chord(c.root, c.type, c.bass);
        EXPECT_EQ(chord.displayName(), c.display);
        EXPECT_EQ(Chord::midiNotes(c.root, c.type, c.bass), c.notes) << c.display;
    }
    EXPECT_EQ(ChordVoicing::intervals().size(), 26u);
}

TEST(ChordSlot, JsonAndBars) {
    auto slot = readRecord<ChordSlot>("{}");
    EXPECT_EQ(slot.chord, Chord());
    EXPECT_EQ(slot.lengthTicks, 1920);
    EXPECT_NE(slot.id, readRecord<ChordSlot>("{}").id);
    // A chord that is present must be complete; only a wholly missing one falls back to the
    // default.
    EXPECT_THROW(readRecord<ChordSlot>(R"({"chord": {"root": "C"}})"), JsonError);
    EXPECT_EQ(readRecord<ChordSlot>(R"({"chord": {"root": "C", "type": "maj", "bass": null}})").chord, Chord());
    // An absent bass is left out of the JSON, while an empty one is written, so the two stay
    // distinct after saving.
    EXPECT_EQ(keysOf(Chord().toJson()), (std::vector<std::string>{"root", "type"}));
    EXPECT_EQ(keysOf(Chord("C", "maj", "").toJson()), (std::vector<std::string>{"bass", "root", "type"}));
    // A bar is 1920 ticks, so bar 2 starts at 2 * 1920 = 3840. A length of zero bars is raised to
    // one tick, so the slot never has zero length.
    auto placed = ChordSlot::placedByBars(2, 1, {}, Chord("A", "min"));
    EXPECT_EQ(placed.startTick, 3840);
    EXPECT_EQ(placed.lengthTicks, 1920);
    EXPECT_EQ(ChordSlot::placedByBars(0, 0, {}, Chord()).lengthTicks, 1);
}

TEST(SectionMarker, JsonDefaultsAndMarkers) {
    auto section = readRecord<SectionMarker>("{}");
    EXPECT_EQ(section.name, "段1");
    EXPECT_EQ(section.lengthTicks, 15360);
    EXPECT_EQ(section.colorIndex, 0);
    EXPECT_TRUE(section.plan.children.empty());
    EXPECT_NE(section.plan.id, readRecord<SectionMarker>("{}").plan.id);
    EXPECT_EQ(SectionMarker::fromJson(section.toJson()), section);

    // The constructor raises a negative tick to 0, but reading JSON keeps the stored -5.
    EXPECT_EQ(TimelineMarker(UUID::random(), -5, "x").tick, 0);
    auto marker = readRecord<TimelineMarker>(
        R"({"id": "6B1C0A1E-8F0E-4D57-9A3C-1F2E3D4C5B6A", "tick": -5, "name": "m"})");
    EXPECT_EQ(marker.tick, -5);
    EXPECT_THROW(readRecord<TimelineMarker>(R"({"id": "6B1C0A1E-8F0E-4D57-9A3C-1F2E3D4C5B6A", "tick": 1})"), JsonError);
}

TEST(SectionMarker, HostilePlanDepthIsRefused) {
    std::string deep;
    // Builds 200 nested nodes around an empty one. Reading must end in an error instead of
    // recursing all the way down.
    for (int i = 0; i < 200; ++i) deep += R"({"children": [)";
    deep += "{}";
    for (int i = 0; i < 200; ++i) deep += "]}";
    EXPECT_THROW(readRecord<SectionPlanNode>(deep), JsonError);
    std::string ok = R"({"children": [{"children": [{"text": "x"}]}]})";
    EXPECT_EQ(readRecord<SectionPlanNode>(ok).children[0].children[0].text, "x");
}

TEST(SectionPlanNode, EditsByPath) {
    SectionPlanNode root(UUID::random(), "root");
    root = root.addingChild("a", {});
    UUID a = root.children[0].id;
    root = root.addingChild("a1", {a});
    UUID a1 = root.children[0].children[0].id;
    EXPECT_EQ(root.subtree({a, a1})->text, "a1");
    // A path starts below the root and names each step, so a1 cannot be reached without passing
    // through a.
    EXPECT_EQ(root.subtree({a1}), nullptr);
    EXPECT_EQ(root.updatingText("A", {a}).children[0].text, "A");
    // A path that leads nowhere leaves the tree unchanged, and so does the empty path on removal,
    // because the root cannot be removed.
    EXPECT_EQ(root.addingChild("x", {UUID::random()}), root);
    EXPECT_EQ(root.removing({}), root);
    root.children.push_back(root.children[0]);  // a duplicate id: both go
    EXPECT_TRUE(root.removing({a}).children.empty());
    // The removal above returned a copy, so root still has itself plus two copies of a with one
    // child each: 1 + 2 + 2 = 5.
    EXPECT_EQ(SectionPlanSummary::nodeCount(root), 5);
}

TEST(SectionPlanSummary, FirstSentencesJoinedAndCapped) {
    SectionPlanNode root(UUID::random(), "主歌铺垫。第二句不出现",
                         {SectionPlanNode(UUID::random(), "  鼓组进入  "), SectionPlanNode(UUID::random(), "   ")});
    EXPECT_EQ(SectionPlanSummary::derive(root), "主歌铺垫。；鼓组进入");
    // The full-width semicolon ends a sentence as well as joining them, so the child gives only
    // its first part. The empty root text adds no separator.
    EXPECT_EQ(
        SectionPlanSummary::derive(SectionPlanNode(UUID::random(), "", {SectionPlanNode(UUID::random(), "a；b")})),
        "a；");
    std::string exact;
    for (int i = 0; i < 120; ++i) exact += "音";
    EXPECT_EQ(SectionPlanSummary::derive(SectionPlanNode(UUID::random(), exact)), exact);
    // With 121 characters the first 120 are kept and the ellipsis comes on top of them; exactly
    // 120 stay uncut.
    std::string longer = exact + "乐";
    EXPECT_EQ(SectionPlanSummary::derive(SectionPlanNode(UUID::random(), longer)), exact + "…");
    // Characters are user-perceived: a base letter with a combining mark counts once.
    std::string combined;
    for (int i = 0; i < 120; ++i) combined += "e\u0301";
    EXPECT_EQ(SectionPlanSummary::derive(SectionPlanNode(UUID::random(), combined)), combined);
}

TEST(SectionGestureMath, RoundsHalvesAwayFromZero) {
    // 150 / 100 is 1.5 and becomes 2, and -1.5 becomes -2, so dragging left and right by the same
    // distance moves equally far.
    EXPECT_EQ(SectionGestureMath::deltaBars(150, 100), 2);
    EXPECT_EQ(SectionGestureMath::deltaBars(-150, 100), -2);
    EXPECT_EQ(SectionGestureMath::deltaBars(49, 100), 0);
}

}  // namespace
}  // namespace qarn
