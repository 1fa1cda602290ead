/*
 * Checks how RollDocumentModel lists, hits, deletes, relocates and redraws controller events while
 * the map from event identifiers to owners stays in step. Small builders turn short literals into
 * events, models and strokes, and one helper reduces event lists to tick and value pairs so that
 * identifiers don't enter a comparison. Several tests edit one model in sequence, so later
 * expectations rest on the state that earlier calls left. Events and owners are both inspected
 * after such edits, because an event that gets a new identifier has to take its owner along.
 */
#include <gtest/gtest.h>

#include "editors/pianoroll/RollTestSupport.h"

namespace qarn {
namespace {

using testing::modelAtBar;

// The tick comes before the value here, the reverse of the MIDICCEvent constructor, so that tests
// can leave the value at 64.
MIDICCEvent cc(uint8_t controller, uint32_t tick, uint8_t value = 64) { return MIDICCEvent(controller, value, tick); }

// The note list is empty, so the edits concern controller events alone. The 7680 ticks are four
// 4/4 bars of 1920.
RollDocumentModel modelWith(std::vector<MIDICCEvent> events) {
    return RollDocumentModel(std::vector<MIDINote>{}, std::move(events), 4, 4, 0, 7680, 480, 10, 0);
}

// Keeps the list order, so a comparison also checks where an edit put an event. The controller
// number is dropped, so tests that mix controllers tell events apart by tick, value or index.
std::vector<std::pair<uint32_t, uint8_t>> ticksAndValues(const std::vector<MIDICCEvent>& events) {
    std::vector<std::pair<uint32_t, uint8_t>> result;
    for (const auto& e : events) result.emplace_back(e.startTick, e.value);
    return result;
}

// Points stay in the order given, with unsorted or repeated ticks kept, so a test can hand such a
// stroke to mergeCCDraw and check how it is put in order.
std::vector<AutomationPoint> stroke(std::vector<std::pair<uint32_t, float>> points) {
    std::vector<AutomationPoint> result;
    for (const auto& [tick, value] : points)
        result.push_back(AutomationPoint{tick, value, AutomationPoint::Interpolation::step});
    return result;
}

TEST(RollControllerEvents, ListingFollowsTheLaneAndTheFirstLaneSelects) {
    // Controller number 224 stands for pitch bend in the event list, which is why the bend lane
    // below finds exactly one event.
    RollDocumentModel model = modelWith({cc(7, 0), cc(224, 10), cc(7, 20), cc(1, 30)});
    EXPECT_EQ(ticksAndValues(model.ccEventsFor(MIDIControllerOption::cc(7, "Volume"))),
              (std::vector<std::pair<uint32_t, uint8_t>>{{0, 64}, {20, 64}}));
    EXPECT_EQ(model.ccEventsFor(MIDIControllerOption::pitchBend()).size(), 1u);
    EXPECT_TRUE(model.ccEventsFor(MIDIControllerOption::velocity()).empty());
    EXPECT_FALSE(model.hasData(MIDIControllerOption::velocity()));
    EXPECT_TRUE(model.hasData(MIDIControllerOption::pitchBend()));
    EXPECT_FALSE(model.hasData(MIDIControllerOption::cc(11, "Expression")));

    // With pitch bend in the first lane the selection is empty, although a bend event exists at
    // tick 10. Clearing therefore has to leave the four events alone.
    model.setControllerLanes({RollLaneSlot(MIDIControllerOption::pitchBend(), 100)});
    EXPECT_TRUE(model.selectedCCEvents().empty());
    model.clearSelectedCC();
    EXPECT_EQ(model.ccEvents.size(), 4u);

    model.setControllerLanes({RollLaneSlot(MIDIControllerOption::cc(7, "Volume"), 100)});
    EXPECT_EQ(model.selectedCCEvents().size(), 2u);
    // Owner A belongs to the volume event at tick 0 and B to the bend event at tick 10. Clearing
    // volume has to remove A's entry as well, or the map would keep an identifier without an
    // event.
    model.ccOwners = {{model.ccEvents[0].id, "A"}, {model.ccEvents[1].id, "B"}};
    model.clearSelectedCC();
    EXPECT_EQ(ticksAndValues(model.ccEvents), (std::vector<std::pair<uint32_t, uint8_t>>{{10, 64}, {30, 64}}));
    EXPECT_EQ(model.ccOwners, (OwnerMap{{model.ccEvents[0].id, "B"}}));
}

TEST(RollControllerEvents, HitsReachHalfASnapStepAndPreferTheEarlierEvent) {
    struct Case {
        uint32_t snap;
        std::vector<uint32_t> ticks;
        uint32_t at;
        std::optional<uint32_t> hit;
    };
    // The reach is half the snap step in whole ticks, but at least 1: a step of 120 reaches 60, so
    // 1060 is hit from 1000 and 1061 is not, while steps of 0 and 3 both reach 1. At equal
    // distance the event stored first wins, so swapping 1060 and 940 swaps the result.
    const std::vector<Case> cases{
        {120, {1060}, 1000, 1060},     {120, {1061}, 1000, std::nullopt},
        {0, {1001}, 1000, 1001},       {0, {1002}, 1000, std::nullopt},
        {3, {999}, 1000, 999},         {120, {1060, 940}, 1000, 1060},
        {120, {940, 1060}, 1000, 940}, {120, {}, 1000, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<MIDICCEvent> events{cc(1, 1000)};  // another controller is never hit
        for (uint32_t t : c.ticks) events.push_back(cc(7, t));
        RollDocumentModel model = modelWith(events);
        model.snapTicks = c.snap;
        EXPECT_EQ(model.ccHitTick(7, c.at), c.hit) << c.snap << " " << c.ticks.size();
    }
}

TEST(RollControllerEvents, DeletingTheHitEventDropsItsOwner) {
    // Both volume events lie 60 ticks from 1000, so the first stored one goes. The event of
    // controller 1 sits exactly on 1000 and still has to survive.
    RollDocumentModel model = modelWith({cc(7, 940), cc(7, 1060), cc(1, 1000)});
    model.snapTicks = 120;
    model.ccOwners = {{model.ccEvents[0].id, "A"}, {model.ccEvents[1].id, "B"}};
    // Copied before the deletion, because the remaining events move down one index.
    const UUID kept = model.ccEvents[1].id;
    model.deleteCCEvent(7, 1000);
    EXPECT_EQ(ticksAndValues(model.ccEvents), (std::vector<std::pair<uint32_t, uint8_t>>{{1060, 64}, {1000, 64}}));
    EXPECT_EQ(model.ccOwners, (OwnerMap{{kept, "B"}}));
    // Nothing lies within 60 ticks of 2000, so the call changes nothing.
    model.deleteCCEvent(7, 2000);
    EXPECT_EQ(model.ccEvents.size(), 2u);
}

TEST(RollControllerEvents, RelocatingGivesAFreshIdentifierThatKeepsTheOwner) {
    RollDocumentModel model = modelWith({cc(7, 100, 10), cc(1, 200), cc(7, 300, 30)});
    const UUID moved = model.ccEvents[0].id;
    model.ccOwners = {{moved, "A"}};
    // Even with the tick unchanged at 100, the event is taken out and a new one is appended, so
    // the list is not kept in tick order: 200, 300, 100.
    model.relocateCCEvent(7, 100, 100, 50);
    ASSERT_EQ(model.ccEvents.size(), 3u);
    // This reference points into the event vector, so it is read before the next edit changes that
    // vector.
    const MIDICCEvent& relocated = model.ccEvents.back();
    EXPECT_NE(relocated.id, moved);
    EXPECT_EQ(ticksAndValues(model.ccEvents),
              (std::vector<std::pair<uint32_t, uint8_t>>{{200, 64}, {300, 30}, {100, 50}}));
    EXPECT_EQ(model.ccOwners, (OwnerMap{{relocated.id, "A"}}));

    // Onto an event of the controller: that one takes the value, keeps its identifier and owner.
    const UUID target = model.ccEvents[1].id;
    model.ccOwners[target] = "B";
    // The source event at 100 disappears together with its owner entry A, so the list shrinks to
    // two events.
    model.relocateCCEvent(7, 100, 300, 99);
    EXPECT_EQ(ticksAndValues(model.ccEvents), (std::vector<std::pair<uint32_t, uint8_t>>{{200, 64}, {300, 99}}));
    EXPECT_EQ(model.ccEvents[1].id, target);
    EXPECT_EQ(model.ccOwners, (OwnerMap{{target, "B"}}));

    // No volume event exists at 555, so no event is created at 0 either.
    model.relocateCCEvent(7, 555, 0, 1);
    EXPECT_EQ(model.ccEvents.size(), 2u);
}

TEST(RollControllerEvents, ARampStrokeFillsTheHalfGrid) {
    RollDocumentModel model = modelWith({cc(1, 240, 5), cc(7, 1000, 3)});
    model.snapTicks = 120;
    model.newNoteOwner = "N";
    // The ramp is sampled every 60 ticks, half the snap step, with both ends included. Tick 60
    // gives 0.125 × 127 = 15.875, stored as 16, and tick 300 gives 79.375, stored as 79. The event
    // of controller 1 at tick 240 stays beside the new volume event there.
    model.mergeCCDraw(7, stroke({{0, 0.0f}, {480, 1.0f}}), true);
    EXPECT_EQ(ticksAndValues(model.ccEvents), (std::vector<std::pair<uint32_t, uint8_t>>{{240, 5},
                                                                                         {0, 0},
                                                                                         {60, 16},
                                                                                         {120, 32},
                                                                                         {180, 48},
                                                                                         {240, 64},
                                                                                         {300, 79},
                                                                                         {360, 95},
                                                                                         {420, 111},
                                                                                         {480, 127},
                                                                                         {1000, 3}}));
    for (size_t i = 1; i < 10; ++i) EXPECT_EQ(model.ownerOfCC(model.ccEvents[i].id), "N") << i;
    EXPECT_FALSE(model.ownerOfCC(model.ccEvents[10].id));  // outside the stroke: untouched
}

TEST(RollControllerEvents, AStrokeWithoutRampResamplesOldEventsUnderIt) {
    RollDocumentModel model = modelWith({cc(7, 240, 3), cc(7, 0, 9), cc(7, 900, 9)});
    const UUID old = model.ccEvents[0].id;
    const UUID replaced = model.ccEvents[1].id;
    model.ccOwners = {{old, "A"}, {replaced, "B"}};
    // The stroke arrives unsorted and with two points at tick 0, of which the last one wins. The
    // old event at 240 lies between the points and takes the line's value there: halfway from 0 to
    // 1 is 0.5, and 63.5 rounds to 64. Had the first point counted, 0.75 would have given 95.
    model.mergeCCDraw(7, stroke({{480, 1.0f}, {0, 0.5f}, {0, 0.0f}}), false);
    EXPECT_EQ(ticksAndValues(model.ccEvents),
              (std::vector<std::pair<uint32_t, uint8_t>>{{0, 0}, {240, 64}, {480, 127}, {900, 9}}));
    EXPECT_NE(model.ccEvents[1].id, old);
    EXPECT_EQ(model.ownerOfCC(model.ccEvents[1].id), "A");
    EXPECT_EQ(model.ownerOfCC(model.ccEvents[0].id), "B");  // the point takes the owner of the event it replaces
    EXPECT_FALSE(model.ownerOfCC(old));
    EXPECT_FALSE(model.ownerOfCC(replaced));
    // Two entries mean that the identifiers of the replaced events left the map when their owners
    // passed on.
    EXPECT_EQ(model.ccOwners.size(), 2u);

    // A point on an event without an owner gives the new event the owner of new material.
    model.newNoteOwner = "N";
    // The event at 480 was created while newNoteOwner was unset, so it has no owner to hand on. A
    // single point covers just its own tick, which leaves the neighbours as they were.
    model.mergeCCDraw(7, stroke({{480, 0.5f}}), false);
    EXPECT_EQ(ticksAndValues(model.ccEvents),
              (std::vector<std::pair<uint32_t, uint8_t>>{{0, 0}, {240, 64}, {480, 64}, {900, 9}}));
    EXPECT_EQ(model.ownerOfCC(model.ccEvents[2].id), "N");
    EXPECT_EQ(model.ccOwners.size(), 3u);
}

TEST(RollControllerEvents, StrokeValuesRoundToControllerSteps) {
    struct Case {
        float value;
        uint8_t expected;
    };
    // Values are limited to 0...1, multiplied by 127 and rounded: 0.003 gives 0.381 and becomes 0,
    // while 0.004 gives 0.508 and becomes 1.
    for (const Case c : {Case{0.003f, 0}, Case{0.004f, 1}, Case{-1.0f, 0}, Case{2.0f, 127}, Case{0.5f, 64}}) {
        RollDocumentModel model = modelWith({});
        model.mergeCCDraw(7, stroke({{10, c.value}}), true);
        EXPECT_EQ(ticksAndValues(model.ccEvents), (std::vector<std::pair<uint32_t, uint8_t>>{{10, c.expected}}))
            << c.value;
    }
    RollDocumentModel model = modelWith({cc(7, 5)});
    // An empty stroke covers no ticks, so the existing event stays.
    model.mergeCCDraw(7, {}, true);
    EXPECT_EQ(model.ccEvents.size(), 1u);
}

TEST(RollControllerEvents, EventsOfDifferentOwnersAtOneTickStayApart) {
    // Two blocks edited together each hold an event at 100 and at 700; the stroke covers 0...480.
    RollDocumentModel model = modelWith({cc(7, 100, 10), cc(7, 100, 20), cc(7, 700, 30), cc(7, 700, 40)});
    // A full copy keeps the old identifiers and values for comparison after the stroke has changed
    // the model's list.
    const std::vector<MIDICCEvent> before = model.ccEvents;
    model.ccOwners = {{before[0].id, "A"}, {before[1].id, "B"}, {before[2].id, "A"}, {before[3].id, "B"}};
    model.mergeCCDraw(7, stroke({{0, 0.0f}, {100, 1.0f}, {480, 1.0f}}), false);

    // The stroke has one point at 100, yet two events come out there, one per owner. Merging them
    // into one would take the event away from one of the blocks.
    EXPECT_EQ(ticksAndValues(model.ccEvents), (std::vector<std::pair<uint32_t, uint8_t>>{
                                                  {0, 0}, {100, 127}, {100, 127}, {480, 127}, {700, 30}, {700, 40}}));
    EXPECT_EQ(model.ownerOfCC(model.ccEvents[1].id), "A");
    EXPECT_EQ(model.ownerOfCC(model.ccEvents[2].id), "B");
    // Whole events are compared here, so an event outside the stroke must stay unchanged and not
    // merely look the same by tick and value.
    EXPECT_EQ(model.ccEvents[4], before[2]);
    EXPECT_EQ(model.ccEvents[5], before[3]);
    EXPECT_EQ(model.ownerOfCC(before[2].id), "A");
    EXPECT_EQ(model.ownerOfCC(before[3].id), "B");
}

}  // namespace
}  // namespace qarn
