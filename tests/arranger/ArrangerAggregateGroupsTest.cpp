/*
 * Exercises an arranger's handling of a parent track together with its layers: group mute and
 * solo, live fader and pan values, monitor plans, the recording target, auditioning and monitor
 * routing. The fixture writes one small arrangement into the arranger and keeps its own Track
 * members as the starting copies. Tests use those members for their ids, read current state
 * through stored() and change it through edit(). What reaches the engine is observed through a
 * recording player, either passed to a call or installed with setMixPlayer.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/LayeredTrackTestSupport.h"
#include "arranger/RecordingPlayer.h"

namespace qarn::aggregate_groups_test {
namespace {

using testing::undoLabels;

// A parent with layers A and B, a plain track and a parent without layers.
class ArrangerAggregateGroups : public ::testing::Test {
protected:
    testing::ArrangerClock clock;
    Arranger arranger;
    Track parent{"gm-0"};
    Track layerA{"gm-48"};
    Track layerB{"gm-49"};
    Track single{"gm-0"};
    Track emptyParent{"gm-0"};

    void SetUp() override {
        parent.isAggregate = true;
        // The parent and its layers are linked in both directions: aggregateID points up and
        // layerIDs points down. Later tests break one side to see what follows.
        layerA.aggregateID = parent.id;
        layerB.aggregateID = parent.id;
        parent.layerIDs = {layerA.id, layerB.id};
        emptyParent.isAggregate = true;
        Arrangement doc;
        doc.tracks = {parent, single, layerA, layerB, emptyParent};
        // Only top-level rows are listed here. The layers are in doc.tracks but have no entry of
        // their own in the display order.
        doc.trackOrder = {parent.id.string(), single.id.string(), emptyParent.id.string()};
        arranger.setArrangement(doc);
    }
    // Reads the arranger's current version of a fixture track, matched by id. Throwing on a
    // missing track ends the test there instead of dereferencing null. Take the reference anew
    // after a change, since an edit can replace the stored track.
    const Track& stored(const Track& track) const {
        const Track* found = testing::trackWithID(arranger.arrangement(), track.id);
        if (!found) throw std::logic_error("missing track");
        return *found;
    }
    // Changes the stored track and leaves the fixture's own copy as it was. The mute test also
    // counts on this adding no undo label, because it expects an empty list after an edit.
    void edit(const Track& track, const std::function<void(Track&)>& change) {
        testing::editTrack(arranger, track.id.string(), change);
    }
    // Keeps the order of the tracks, so comparing two id lists checks their sequence as well as
    // their membership.
    static std::vector<UUID> ids(const std::vector<Track>& tracks) {
        std::vector<UUID> out;
        for (const auto& t : tracks) out.push_back(t.id);
        return out;
    }
};

// --- Group mute and solo -----------------------------------------------------------------------

TEST_F(ArrangerAggregateGroups, MutingAGroupMutesEveryLayerWithoutAnUndoStep) {
    edit(layerB, [](Track& t) { t.isEnabled = false; });  // already muted: stays muted
    std::vector<std::pair<std::string, bool>> applied;
    // Moving the clock first gives the later modifiedAt check its force: a stamp left from before
    // the call would no longer equal clock.now().
    clock.advance(4);
    EXPECT_TRUE(arranger.setAggregateMuted(
        parent.id, true, [&](const std::string& id, bool value) { applied.emplace_back(id, value); }));
    EXPECT_FALSE(stored(parent).isEnabled);
    EXPECT_FALSE(stored(layerA).isEnabled);
    EXPECT_FALSE(stored(layerB).isEnabled);
    EXPECT_TRUE(stored(single).isEnabled);
    // The callback receives the muted value, the inverse of isEnabled. It reports the parent first
    // and then the layers in layerIDs order, and includes layer B although that was muted
    // beforehand.
    EXPECT_EQ(applied, (std::vector<std::pair<std::string, bool>>{
                           {parent.id.string(), true}, {layerA.id.string(), true}, {layerB.id.string(), true}}));
    EXPECT_TRUE(undoLabels(arranger).empty());
    EXPECT_EQ(arranger.mutationLog().back().name, "mutateAggregateGroup(_:_:)");
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());

    EXPECT_TRUE(arranger.setAggregateMuted(parent.id, false));
    EXPECT_TRUE(stored(parent).isEnabled);
    // Layer B was muted on its own before the group was, yet unmuting the group enables it. The
    // earlier per-layer state is not brought back.
    EXPECT_TRUE(stored(layerB).isEnabled);
}

TEST_F(ArrangerAggregateGroups, SoloingFollowsTheParentWhateverTheLayersHad) {
    edit(layerA, [](Track& t) { t.isSolo = true; });
    EXPECT_TRUE(arranger.setAggregateSolo(parent.id, true));
    EXPECT_TRUE(stored(parent).isSolo);
    EXPECT_TRUE(stored(layerA).isSolo);
    EXPECT_TRUE(stored(layerB).isSolo);
    std::vector<bool> applied;
    EXPECT_TRUE(arranger.setAggregateSolo(parent.id, false, [&](const std::string&, bool v) { applied.push_back(v); }));
    EXPECT_FALSE(stored(parent).isSolo);
    // Layer A had its own solo before the group was soloed, and switching the group off clears
    // that too.
    EXPECT_FALSE(stored(layerA).isSolo);
    EXPECT_FALSE(stored(layerB).isSolo);
    EXPECT_EQ(applied, (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(stored(single).isSolo);
}

// Given the stored parent's own id, observed: the edit replaces that parent, and the layers it
// reports are still looked up by the id it was given.
TEST_F(ArrangerAggregateGroups, AGroupChangeGivenTheStoredParentsIdStillReachesEveryLayer) {
    testing::PublicationProbe probe(arranger);
    std::vector<std::string> muted, soloed;
    EXPECT_TRUE(
        arranger.setAggregateMuted(stored(parent).id, true, [&](const std::string& id, bool) { muted.push_back(id); }));
    EXPECT_TRUE(
        arranger.setAggregateSolo(stored(parent).id, true, [&](const std::string& id, bool) { soloed.push_back(id); }));
    const std::vector<std::string> group{parent.id.string(), layerA.id.string(), layerB.id.string()};
    EXPECT_EQ(muted, group);
    EXPECT_EQ(soloed, group);
    EXPECT_FALSE(stored(layerB).isEnabled);
    EXPECT_TRUE(stored(layerB).isSolo);
    // A non-zero count confirms that the probe really saw publications during the two changes, so
    // the test did run under observation.
    EXPECT_GT(probe.count(), 0u);
}

TEST_F(ArrangerAggregateGroups, GroupChangesRefuseAnythingButAParent) {
    // A full copy taken before the calls, so the comparison below covers the whole arrangement and
    // not just the mute and solo flags.
    const Arrangement before = arranger.arrangement();
    bool called = false;
    auto callback = [&](const std::string&, bool) { called = true; };
    // Three kinds of wrong id: a layer, a plain track and an id that matches no track. A refusal
    // has to leave the callback uncalled, the arrangement equal and the mutation log empty.
    for (const auto& id : {layerA.id, single.id, UUID::random()}) {
        EXPECT_FALSE(arranger.setAggregateMuted(id, true, callback));
        EXPECT_FALSE(arranger.setAggregateSolo(id, true, callback));
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(arranger.arrangement(), before);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

// --- Live fader and pan ------------------------------------------------------------------------

TEST_F(ArrangerAggregateGroups, LiveVolumeKeepsEachLayersOffset) {
    edit(layerA, [](Track& t) { t.volumeDb = -4; });
    edit(layerB, [](Track& t) { t.volumeDb = 4; });
    edit(parent, [](Track& t) { t.volumeDb = -2; });
    testing::RecordingPlayer player;
    struct Case {
        float dragged;
        float toA;
        float toB;
    };
    // Each layer gets the dragged level plus its own, limited to -120 to 6. Dragging to 5 gives A
    // 5 - 4 = 1, while B's 5 + 4 = 9 is cut to 6. At -130 the sums -134 and -126 both end at -120.
    // The parent's stored -2 plays no part, as the dragged value stands in for it.
    for (const Case& c : {Case{0, -4, 4}, Case{5, 1, 6}, Case{-130, -120, -120}}) {
        SCOPED_TRACE(c.dragged);
        // The same player serves all cases, so values from the previous pass must go before the
        // lookups below.
        player.storedVolumes().clear();
        arranger.applyLiveVolume(c.dragged, parent.id.string(), player);
        // The parent gets no engine volume of its own; its level is heard only through the layers.
        EXPECT_FALSE(player.storedVolumes().contains(parent.id.string()));
        EXPECT_FLOAT_EQ(player.storedVolumes().at(layerA.id.string()), c.toA);
        EXPECT_FLOAT_EQ(player.storedVolumes().at(layerB.id.string()), c.toB);
    }
    // A layer dragged on its own adds its parent's level.
    player.storedVolumes().clear();
    arranger.applyLiveVolume(3, layerA.id.string(), player);
    // The dragged 3 replaces layer A's stored -4, and the parent's stored -2 is added: 3 - 2 = 1.
    EXPECT_FLOAT_EQ(player.storedVolumes().at(layerA.id.string()), 1);
    // A plain track gets the value as it is; the engine does its own clamping.
    arranger.applyLiveVolume(9, single.id.string(), player);
    EXPECT_FLOAT_EQ(player.storedVolumes().at(single.id.string()), 9);
    // The document is never touched.
    EXPECT_EQ(stored(layerA).volumeDb, -4);
}

TEST_F(ArrangerAggregateGroups, LivePanAddsOffsetsWithinRange) {
    edit(layerA, [](Track& t) { t.panPos = 40; });
    edit(layerB, [](Track& t) { t.panPos = -30; });
    testing::RecordingPlayer player;
    arranger.applyLivePan(80, parent.id.string(), player);
    // 80 + 40 = 120 is limited to 100, while layer B's 80 - 30 = 50 fits and passes unchanged.
    EXPECT_FLOAT_EQ(player.storedPans().at(layerA.id.string()), 100);
    EXPECT_FLOAT_EQ(player.storedPans().at(layerB.id.string()), 50);
    arranger.applyLivePan(-90, layerB.id.string(), player);
    EXPECT_FLOAT_EQ(player.storedPans().at(layerB.id.string()), -90);  // parent pan 0
}

TEST_F(ArrangerAggregateGroups, LiveValuesSkipUnknownAndMissingTracks) {
    // A listed layer that no longer points back is not a live layer.
    edit(layerB, [](Track& t) { t.aggregateID.reset(); });
    testing::RecordingPlayer player;
    arranger.applyLiveVolume(0, "unknown", player);
    EXPECT_TRUE(player.calls.empty());
    arranger.applyLiveVolume(-1, parent.id.string(), player);
    // One call, for layer A. Layer B is still in the parent's layerIDs, but without its
    // aggregateID it is skipped.
    EXPECT_EQ(player.calls, std::vector<std::string>{"setVolume"});
    arranger.applyLiveVolume(-1, emptyParent.id.string(), player);
    // The count stays at the one call from before, because a parent without layers has nothing to
    // send a volume to.
    EXPECT_EQ(player.calls.size(), 1u);
}

// --- Monitor plans -----------------------------------------------------------------------------

TEST_F(ArrangerAggregateGroups, MonitorPlansReplaceParentsByTheirLayers) {
    const std::string p = parent.id.string(), a = layerA.id.string(), b = layerB.id.string(), s = single.id.string();
    struct Case {
        const char* name;
        std::vector<std::string> selected;
        std::optional<std::string> focus;
        std::vector<UUID> group;
        UUID focusTrack;
    };
    // A parent expands in place into its layers, and a track already in the group is not added
    // twice: {p, b} gives A, B, whereas {b, p} gives B, A. Focus on a parent means its first layer
    // in the group, and an absent or unknown focus means the first member.
    const std::vector<Case> cases = {
        {"parent before its layer", {p, b}, std::nullopt, {layerA.id, layerB.id}, layerA.id},
        {"layer before its parent", {b, p}, std::nullopt, {layerB.id, layerA.id}, layerB.id},
        {"plain track then parent", {s, p}, std::nullopt, {single.id, layerA.id, layerB.id}, single.id},
        {"focus on a member", {s, p}, b, {single.id, layerA.id, layerB.id}, layerB.id},
        {"focus on the parent", {s, p}, p, {single.id, layerA.id, layerB.id}, layerA.id},
        {"unknown focus", {s, p}, std::string("nope"), {single.id, layerA.id, layerB.id}, single.id},
        {"unknown ids skipped", {"x", a}, std::nullopt, {layerA.id}, layerA.id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = arranger.monitorPlan(c.selected, c.focus);
        ASSERT_TRUE(plan);
        EXPECT_EQ(ids(plan->groupTracks), c.group);
        EXPECT_EQ(plan->focusTrack.id, c.focusTrack);
    }
}

TEST_F(ArrangerAggregateGroups, AFocusedParentWhoseLayersAreOutsideFallsBackToTheFirstMember) {
    // The focused parent exists, but the selection holds only the plain track, so none of its
    // layers can be picked from the group.
    auto plan = arranger.monitorPlan({single.id.string()}, parent.id.string());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->focusTrack.id, single.id);
}

TEST_F(ArrangerAggregateGroups, MonitorPlansNeedATrack) {
    EXPECT_FALSE(arranger.monitorPlan({}, std::nullopt));
    EXPECT_FALSE(arranger.monitorPlan({"x", "y"}, std::nullopt));
    // Naming the parent as both selection and focus does not help: it expands to no layers, which
    // leaves the group empty.
    EXPECT_FALSE(arranger.monitorPlan({emptyParent.id.string()}, emptyParent.id.string()));
}

TEST_F(ArrangerAggregateGroups, RecordingLandsOnTheParent) {
    EXPECT_EQ(arranger.recordingTargetID(layerA.id.string()), parent.id.string());
    EXPECT_EQ(arranger.recordingTargetID(single.id.string()), single.id.string());
    EXPECT_EQ(arranger.recordingTargetID(parent.id.string()), parent.id.string());
    EXPECT_FALSE(arranger.recordingTargetID("unknown"));
    // Layer A still points at this track, but the track is no longer a parent. The result is then
    // no target at all, rather than the layer itself or the former parent.
    edit(parent, [](Track& t) { t.isAggregate = false; });
    EXPECT_FALSE(arranger.recordingTargetID(layerA.id.string()));
}

// --- Audition and monitor routing --------------------------------------------------------------

TEST_F(ArrangerAggregateGroups, AuditionPlans) {
    auto forParent = arranger.auditionTarget(parent.id.string());
    ASSERT_TRUE(forParent);
    // Auditioning a parent yields its layers in layerIDs order, and auditioning a layer yields
    // that layer alone. Plain tracks and parents without layers have no audition target.
    EXPECT_EQ(ids(forParent->tracks), (std::vector<UUID>{layerA.id, layerB.id}));
    auto forLayer = arranger.auditionTarget(layerB.id.string());
    ASSERT_TRUE(forLayer);
    EXPECT_EQ(ids(forLayer->tracks), std::vector<UUID>{layerB.id});
    EXPECT_FALSE(arranger.auditionTarget(single.id.string()));
    EXPECT_FALSE(arranger.auditionTarget(emptyParent.id.string()));
    EXPECT_FALSE(arranger.auditionTarget("unknown"));
}

// Keeps the filter of every router handed to a monitor channel.
class RouterRecordingPlayer : public testing::RecordingPlayer {
public:
    // Both lists grow by one entry per routing update, so equal indexes describe the same call
    // until a test clears just one of them.
    std::vector<std::pair<std::string, std::optional<LayerFilter>>> routers;
    std::vector<bool> passThrough;
    void updateMonitorRouting(const std::string& trackID, const LayerRouter& routing) override {
        RecordingPlayer::updateMonitorRouting(trackID, routing);
        // The filter is copied out during the call, so the record does not depend on the router
        // living on afterwards.
        routers.emplace_back(trackID, routing.filter());
        passThrough.push_back(routing.isPassThrough());
    }
};

TEST_F(ArrangerAggregateGroups, MonitorChannelsFollowEveryWriteBackInChannelOrder) {
    // The script keeps layer B's router from being a pass-through, which sets it apart from layer
    // A, whose router has neither script nor filter at this point.
    edit(layerB, [](Track& t) { t.layerScript = "pitch + 12"; });
    auto player = std::make_shared<RouterRecordingPlayer>();
    // Deliberately unlike the layer order, with an id in the middle that names no track, so the
    // expected updates can only match if the channel order is followed.
    player->monitorChannels = {layerB.id.string(), "gone", layerA.id.string()};
    arranger.setMixPlayer(player);
    EXPECT_EQ(player->monitorRoutingUpdates,
              (std::vector<std::string>{layerB.id.string(), "gone", layerA.id.string()}));
    // The deleted track's channel plays everything.
    EXPECT_EQ(player->passThrough, (std::vector<bool>{false, true, true}));

    // Drops the updates caused by installing the player, so the entries checked below come from
    // the filter change.
    player->routers.clear();
    ASSERT_TRUE(arranger.setLayerFilter(layerA.id.string(), LayerFilter{0, 60, 1, 127, 0}));
    // One round over the three channels makes three updates; the lower bound also admits further
    // rounds. Layer A is the last channel, so the final entry must be its own and carry the new
    // filter.
    ASSERT_GE(player->routers.size(), 3u);
    const auto& last = player->routers.back();
    EXPECT_EQ(last.first, layerA.id.string());
    EXPECT_EQ(last.second, (LayerFilter{0, 60, 1, 127, 0}));
}

}  // namespace
}  // namespace qarn::aggregate_groups_test
