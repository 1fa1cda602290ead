/*
 * Checks the editing of automation lanes, which the arrangement keeps in lists under an owner's
 * string id. Points are put in, deleted or cleared, and lanes are added, removed, retargeted and
 * muted through the arranger; the tests then read the lanes back. Lanes are found either by
 * target, as when points are upserted, or by lane id, which is why the ids returned by the first
 * calls are passed on to later ones. Edits that change nothing must leave no trace, while a real
 * edit is traced by undo depth, log and stamp.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn {
namespace arranger_automation_test {

using testing::ArrangerClock;
using testing::PublicationProbe;
using testing::undoLabels;

// Builds linear points throughout, so the comparisons turn on tick and value.
AutomationPoint point(uint32_t tick, float value) {
    return AutomationPoint{tick, value, AutomationPoint::Interpolation::linear};
}

// Throws if the owner has no entry, so a test for a missing owner has to ask the map itself. The
// result refers into the live document.
const std::vector<AutomationLane>& lanesOf(const Arranger& arranger, const std::string& owner) {
    return arranger.arrangement().automation.at(owner);
}

// Nothing happened: no publication, undo step, log entry or stamp.
void expectNoEdit(const Arranger& arranger, const PublicationProbe& probe, size_t depth, size_t logSize, Date stamp) {
    // The probe must be created after the set-up edits, because its whole count has to be zero.
    // Depth, log size and stamp are the values from before the calls under test.
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
    EXPECT_EQ(arranger.arrangement().modifiedAt, stamp);
}

TEST(ArrangerAutomation, UpsertNormalisesInTheTargetsDomain) {
    // Out of order, out of range and with two points on tick 480, of which the later in the list
    // is kept. For volume, -130 is raised to -120 and -6 stays; for pan, both are raised to 0.
    const std::vector<AutomationPoint> given{point(480, 10), point(0, -130), point(480, -6)};
    struct Case {
        AutomationTarget target;
        float atZero;
        float at480;
    };
    for (const Case& c : {Case{AutomationTarget::volume(), -120, -6}, Case{AutomationTarget::pan(), 0, 0}}) {
        Arranger arranger;
        // No track with this id exists; lanes can be stored under an owner all the same.
        const auto id = arranger.upsertAutomationPoints("T", c.target, given);
        ASSERT_TRUE(id);
        const auto& lane = lanesOf(arranger, "T").at(0);
        EXPECT_EQ(lane.id, *id);
        EXPECT_EQ(lane.points, (std::vector<AutomationPoint>{point(0, c.atZero), point(480, c.at480)}));
        EXPECT_FALSE(lane.isMuted);
        EXPECT_EQ(lane.colorIndex, 0);
    }
}

TEST(ArrangerAutomation, UpsertTwiceIsOneStepAndReplacesTheWholeList) {
    ArrangerClock clock;
    Arranger arranger;
    const std::vector<AutomationPoint> points{point(0, 0.2f), point(960, 0.8f)};
    const auto id = arranger.upsertAutomationPoints("owner-without-track", AutomationTarget::pan(), points);
    ASSERT_TRUE(id);
    // The undo step bears the general snapshot label, while the log names the method that was
    // called.
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    EXPECT_EQ(arranger.mutationLog().back().name, "upsertAutomationPoints(trackID:target:points:)");

    // Without this step a repeated call that wrongly stamped the document would go unnoticed, as
    // the time would be the same.
    clock.advance(1);
    const Date stamp = arranger.arrangement().modifiedAt;
    {
        // The probe lives in its own scope, so it watches just the repeated call and not the real
        // edits that follow.
        PublicationProbe probe(arranger);
        EXPECT_EQ(arranger.upsertAutomationPoints("owner-without-track", AutomationTarget::pan(), points), id);
        expectNoEdit(arranger, probe, 1, 1, stamp);
    }
    // The points at 0 and 960 go away and the new one remains: the list is replaced, not merged.
    // The lane keeps its id.
    EXPECT_EQ(arranger.upsertAutomationPoints("owner-without-track", AutomationTarget::pan(), {point(480, 0.5f)}), id);
    EXPECT_EQ(lanesOf(arranger, "owner-without-track")[0].points, std::vector<AutomationPoint>{point(480, 0.5f)});
    EXPECT_EQ(arranger.undoStack().depth(), 2u);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());

    // An empty list clears the lane but keeps it.
    EXPECT_EQ(arranger.upsertAutomationPoints("owner-without-track", AutomationTarget::pan(), {}), id);
    EXPECT_TRUE(lanesOf(arranger, "owner-without-track")[0].points.empty());
}

TEST(ArrangerAutomation, RemovingTheLastLaneRemovesTheOwnerWhileClearingKeepsIt) {
    Arranger arranger;
    const auto volume = *arranger.upsertAutomationPoints("T", AutomationTarget::volume(),
                                                         {point(0, -6), point(480, 0)});
    const auto pan = *arranger.upsertAutomationPoints("T", AutomationTarget::pan(), {point(0, 0.5f)});

    // Points are picked by tick. Deleting them all leaves an empty lane, so the owner still has
    // two.
    arranger.deleteLanePoints("T", volume, {0, 480});
    ASSERT_EQ(lanesOf(arranger, "T").size(), 2u);
    EXPECT_TRUE(lanesOf(arranger, "T")[0].points.empty());
    arranger.clearLane("T", pan);
    EXPECT_TRUE(lanesOf(arranger, "T")[1].points.empty());
    EXPECT_EQ(arranger.mutationLog().back().name, "clearLane(trackID:laneID:)");

    arranger.removeLane("T", volume);
    ASSERT_EQ(lanesOf(arranger, "T").size(), 1u);
    // The remaining lane moves up to index 0, so lanes should be held by id and not by position.
    EXPECT_EQ(lanesOf(arranger, "T")[0].id, pan);
    arranger.removeLane("T", pan);
    // Asks the map directly, since the look-up helper would throw for an owner that is gone.
    EXPECT_FALSE(arranger.arrangement().automation.count("T"));
    EXPECT_EQ(arranger.mutationLog().back().name, "removeLane(trackID:laneID:)");
    for (const auto& label : undoLabels(arranger)) EXPECT_EQ(label, "pushUndoSnapshot()");
    // Two upserts, one deletion of points, one clearing and two removals make six steps.
    EXPECT_EQ(arranger.undoStack().depth(), 6u);
}

TEST(ArrangerAutomation, EditsThatChangeNothingLeaveNoTrace) {
    ArrangerClock clock;
    Arranger arranger;
    const auto lane = *arranger.upsertAutomationPoints("T", AutomationTarget::volume(), {point(0, -6)});
    clock.advance(1);
    const Date stamp = arranger.arrangement().modifiedAt;
    const UUID unknown = UUID::random();
    const size_t logSize = arranger.mutationLog().size();
    PublicationProbe probe(arranger);
    // From here on, calls that have nothing to do: no ticks, a tick without a point, an unknown
    // lane, the wrong owner, the target or mute state the lane already has, and a target already
    // taken. The one undo step expected afterwards is the upsert's.
    arranger.deleteLanePoints("T", lane, {});
    arranger.deleteLanePoints("T", lane, {99});
    arranger.deleteLanePoints("T", unknown, {0});
    arranger.deleteLanePoints("other", lane, {0});
    arranger.removeLane("T", unknown);
    arranger.clearLane("T", unknown);
    arranger.setLaneTarget("T", lane, AutomationTarget::volume());
    arranger.setLaneTarget("T", unknown, AutomationTarget::pan());
    arranger.setLaneMuted("T", lane, false);
    arranger.setLaneMuted("T", unknown, true);
    EXPECT_FALSE(arranger.addLane("T", AutomationTarget::volume()));
    expectNoEdit(arranger, probe, 1, logSize, stamp);

    // A real clearing publishes twice, which also shows that the probe was listening during the
    // calls above.
    arranger.clearLane("T", lane);
    EXPECT_EQ(probe.count(), 2u);
    arranger.clearLane("T", lane);  // already empty
    EXPECT_EQ(probe.count(), 2u);
    EXPECT_EQ(arranger.undoStack().depth(), 2u);
}

TEST(ArrangerAutomation, AddLaneComparesEffectTargetsBySlotAndKey) {
    Arranger arranger;
    const UUID slot = UUID::random();
    // Two parameters of one slot count as different targets, so both get a lane.
    ASSERT_TRUE(arranger.addLane("T", AutomationTarget::effectParam(slot, "mix")));
    const auto gain = arranger.addLane("T", AutomationTarget::effectParam(slot, "gain"));
    ASSERT_TRUE(gain);
    EXPECT_EQ(lanesOf(arranger, "T").size(), 2u);
    EXPECT_FALSE(arranger.addLane("T", AutomationTarget::effectParam(slot, "gain")));
    // The same key in another slot is a new target.
    EXPECT_TRUE(arranger.addLane("T", AutomationTarget::effectParam(UUID::random(), "gain")));
    // The slot's mix is a target of its own, distinct from the parameter whose key is "mix" above.
    EXPECT_TRUE(arranger.addLane("T", AutomationTarget::effectMix(slot)));
    EXPECT_FALSE(arranger.addLane("T", AutomationTarget::effectMix(slot)));
    EXPECT_EQ(lanesOf(arranger, "T")[1].id, *gain);
    EXPECT_TRUE(lanesOf(arranger, "T")[1].points.empty());
    EXPECT_EQ(arranger.mutationLog().back().name, "addLane(trackID:target:)");
    // Four lanes were added; the two refused calls pushed nothing.
    EXPECT_EQ(arranger.undoStack().depth(), 4u);
}

TEST(ArrangerAutomation, RetargetingClampsPointsIntoTheNewDomain) {
    Arranger arranger;
    const auto pan = *arranger.upsertAutomationPoints("T", AutomationTarget::pan(), {point(0, 0), point(480, 0.75f)});
    arranger.setLaneTarget("T", pan, AutomationTarget::volume());
    // 0...1 is inside the decibel range and stays as it is.
    EXPECT_EQ(lanesOf(arranger, "T")[0].points, (std::vector<AutomationPoint>{point(0, 0), point(480, 0.75f)}));
    EXPECT_EQ(lanesOf(arranger, "T")[0].target, AutomationTarget::volume());

    const auto volume = *arranger.upsertAutomationPoints("U", AutomationTarget::volume(),
                                                         {point(0, -60), point(480, 3)});
    // The mix runs from 0 to 1, so -60 becomes 0 and 3 becomes 1.
    arranger.setLaneTarget("U", volume, AutomationTarget::effectMix(UUID::random()));
    EXPECT_EQ(lanesOf(arranger, "U")[0].points, (std::vector<AutomationPoint>{point(0, 0), point(480, 1)}));
    EXPECT_EQ(arranger.mutationLog().back().name, "setLaneTarget(trackID:laneID:target:)");

    // A second lane may then share a target; the earlier one is what look-ups find.
    const auto second = *arranger.addLane("T", AutomationTarget::pan());
    // The pan target was free again after the first lane moved to volume. Retargeting accepts a
    // target already in use, which adding a lane refuses.
    arranger.setLaneTarget("T", second, AutomationTarget::volume());
    // The id returned is that of the first lane, made for pan and since moved to volume.
    EXPECT_EQ(arranger.upsertAutomationPoints("T", AutomationTarget::volume(), {point(0, 0)}), pan);
}

TEST(ArrangerAutomation, MutingStampsWithoutAnUndoStep) {
    ArrangerClock clock;
    Arranger arranger;
    const auto lane = *arranger.addLane("T", AutomationTarget::volume());
    clock.advance(1);
    arranger.setLaneMuted("T", lane, true);
    EXPECT_TRUE(lanesOf(arranger, "T")[0].isMuted);
    // The one step comes from adding the lane, so an undo would not bring back the earlier mute
    // state by itself.
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(arranger.mutationLog().back().name, "setLaneMuted(trackID:laneID:muted:)");
}

}  // namespace arranger_automation_test
}  // namespace qarn
