/*
 * Checks how Arranger groups tracks under an aggregate parent: creating and deleting groups,
 * adding and removing layers, setting layer filters and routing, and looking up parents. The link
 * runs both ways, since the parent lists its layers in layerIDs and a layer names its parent in
 * aggregateID, while only the parent has a row in trackOrder. Set-up goes through
 * createAggregate_noUndo or a copied and edited Arrangement given to setArrangement. Neither adds
 * an undo step, so the undo checks see only the call under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/LayeredTrackTestSupport.h"
#include "arranger/RecordingPlayer.h"

namespace qarn::aggregates_test {
namespace {

using testing::undoLabels;

// Two calls must yield different ids: creation accepts {plain(), plain()} but refuses the same
// record given twice.
Track plain(const std::string& sound = "gm-0") { return Track(sound); }

// Works on its own copy, so the caller's track stays as it was. The block is there to show that a
// track joining a group loses its own blocks.
Track withBlock(Track track) {
    track.blocks.push_back(testing::blockAt(0));
    return track;
}

class ArrangerAggregates : public ::testing::Test {
protected:
    // Declared ahead of the arranger, so it is constructed first and destroyed last. Tests advance
    // it to tell a new modifiedAt stamp from an earlier one.
    testing::ArrangerClock clock;
    Arranger arranger;

    // Gives a reference to the arranger's document, not a snapshot. A test that compares before
    // and after has to copy it into an Arrangement first.
    const Arrangement& doc() const { return arranger.arrangement(); }
    // Gives nullptr when no track has the id. The pointer leads into the document, so look the
    // track up again after a change instead of keeping it.
    const Track* find(const UUID& id) const { return testing::trackWithID(doc(), id); }
    // A parent "Pad" with the given layers, made without an undo step of the test's own.
    Track makeGroup(const std::vector<Track>& layers) {
        // EXPECT is used here because a failing ASSERT returns without a value, which does not
        // compile in a function that returns a Track. The caller gets a copy of the parent as it
        // was at creation, and later changes to the document do not show in it.
        auto parent = arranger.createAggregate_noUndo("Pad", layers);
        EXPECT_TRUE(parent);
        return *parent;
    }
    size_t undoDepth() { return undoLabels(arranger).size(); }
};

// --- Creation ----------------------------------------------------------------------------------

TEST_F(ArrangerAggregates, CreationAppendsTheParentThenItsLayers) {
    const Track a = withBlock(plain("gm-48"));
    Track b = plain("gm-49");
    b.volumeDb = -6;
    b.isEnabled = false;
    // Positions are counted from the tracks already present, so the test does not depend on what a
    // new Arranger starts with.
    const size_t before = doc().tracks.size();
    clock.advance(5);
    // The name is trimmed at both ends, newline included: "  Strings \n" is stored as "Strings".
    auto parent = arranger.createAggregate("  Strings \n", {a, b});
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->customName, "Strings");
    EXPECT_EQ(parent->soundID, "gm-0");
    EXPECT_TRUE(parent->isAggregate);
    EXPECT_FALSE(parent->isDrumTrack);
    EXPECT_EQ(parent->layerIDs, (std::vector<UUID>{a.id, b.id}));

    // One parent and two layers make three new tracks: the parent at before, then a and b at
    // before + 1 and before + 2, in the order given.
    ASSERT_EQ(doc().tracks.size(), before + 3);
    EXPECT_EQ(doc().tracks[before], *parent);
    const Track& layerA = doc().tracks[before + 1];
    const Track& layerB = doc().tracks[before + 2];
    EXPECT_EQ(layerA.id, a.id);
    EXPECT_EQ(layerA.aggregateID, parent->id);
    EXPECT_TRUE(layerA.blocks.empty());  // the given record had one
    EXPECT_EQ(layerA.soundID, "gm-48");
    // Volume and the enabled switch carry over from the given record; of what is checked here,
    // only the blocks are dropped and the parent link is added.
    EXPECT_EQ(layerB.volumeDb, -6);
    EXPECT_FALSE(layerB.isEnabled);
    // Only the parent became a row.
    EXPECT_EQ(std::count(doc().trackOrder.begin(), doc().trackOrder.end(), parent->id.string()), 1);
    EXPECT_EQ(std::count(doc().trackOrder.begin(), doc().trackOrder.end(), a.id.string()), 0);
    // A single label means that all three new tracks go away with one undo.
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"createAggregate(name:layers:)"});
    EXPECT_EQ(arranger.mutationLog().back().name, "createAggregate(name:layers:)");
    EXPECT_EQ(doc().modifiedAt, clock.now());
}

// An empty layer list is valid, unlike a blank name. The parent is then the last track, as nothing
// follows it.
TEST_F(ArrangerAggregates, CreationWithoutLayersGivesAnEmptyParent) {
    auto parent = arranger.createAggregate("Empty", {});
    ASSERT_TRUE(parent);
    EXPECT_TRUE(parent->layerIDs.empty());
    EXPECT_EQ(doc().tracks.back(), *parent);
}

TEST_F(ArrangerAggregates, CreationRefusals) {
    const Track existing = plain();
    {
        // The document can only be read through doc(), so set-up edits a copy and hands it back.
        // The checks below also rely on setArrangement leaving the undo list and the mutation log
        // empty.
        Arrangement next = doc();
        next.tracks.push_back(existing);
        arranger.setArrangement(next);
    }
    const Track fresh = plain();
    Track parentLike = plain();
    parentLike.isAggregate = true;
    Track layerLike = plain();
    layerLike.aggregateID = UUID::random();
    Track withLayers = plain();
    // isAggregate stays unset here, so a filled layerIDs list is enough on its own to rule a track
    // out.
    withLayers.layerIDs = {UUID::random()};
    struct Case {
        const char* name;
        std::string title;
        std::vector<Track> layers;
    };
    const std::vector<Case> cases = {
        {"blank name", " \n\t", {}},
        {"repeated layer", "Pad", {fresh, fresh}},
        {"layer already in the document", "Pad", {existing}},
        {"a parent as layer", "Pad", {parentLike}},
        {"a layer as layer", "Pad", {layerLike}},
        {"a track with layers", "Pad", {withLayers}},
    };
    // One snapshot serves the whole table, because a refused case must leave the document exactly
    // as the next one expects it.
    const Arrangement before = doc();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check and both creating calls have to agree on every case, so a rule added to one of
        // them must hold for the others too.
        EXPECT_FALSE(arranger.validateAggregate(c.title, c.layers));
        EXPECT_FALSE(arranger.createAggregate(c.title, c.layers));
        EXPECT_FALSE(arranger.createAggregate_noUndo(c.title, c.layers));
        EXPECT_EQ(doc(), before);
        EXPECT_EQ(undoDepth(), 0u);
        EXPECT_TRUE(arranger.mutationLog().empty());
    }
}

TEST_F(ArrangerAggregates, TheUndoLessCreationLeavesStampLogAndUndoAlone) {
    const Date stamp = doc().modifiedAt;
    clock.advance(5);
    auto parent = arranger.createAggregate_noUndo(" Keys ", {plain()});
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->customName, "Keys");
    // The clock has moved on by 5, so an equal stamp shows that this path leaves modifiedAt alone,
    // although it still trims the name.
    EXPECT_EQ(doc().modifiedAt, stamp);
    EXPECT_EQ(undoDepth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST_F(ArrangerAggregates, UndoRestoresTheDocumentBeforeCreation) {
    const Arrangement before = doc();
    ASSERT_TRUE(arranger.createAggregate("Pad", {plain(), plain()}));
    arranger.undo();
    // Only tracks and their order are compared, so the test says nothing about modifiedAt after an
    // undo.
    EXPECT_EQ(doc().tracks, before.tracks);
    EXPECT_EQ(doc().trackOrder, before.trackOrder);
}

// --- Deletion ----------------------------------------------------------------------------------

TEST_F(ArrangerAggregates, DeletionTakesEveryLayerAndItsAutomationButNoBus) {
    const Track a = plain();
    const Track b = plain();
    const Track parent = makeGroup({a, b});
    const Track bystander = plain();
    Track stray = plain();  // names the parent without being listed
    // The link is one-sided: the parent's layerIDs does not hold this id. Deletion must therefore
    // also search by aggregateID, or the track would be left pointing at a parent that is gone.
    stray.aggregateID = parent.id;
    Arrangement next = doc();
    next.tracks.push_back(bystander);
    next.trackOrder.push_back(bystander.id.string());
    next.tracks.push_back(stray);
    AutomationLane lane;
    // Automation is keyed by the track's id string. Layer b gets no lane, which covers deleting a
    // layer without automation.
    for (const auto& id : {parent.id, a.id, stray.id, bystander.id}) next.automation[id.string()] = {lane};
    // The bus shares the name "Pad" with the parent, to show that deletion does not pick buses by
    // name.
    next.buses.push_back(MixBus("Pad"));
    arranger.setArrangement(next);

    EXPECT_TRUE(arranger.deleteAggregate(parent.id));
    for (const auto& id : {parent.id, a.id, b.id, stray.id}) {
        EXPECT_EQ(find(id), nullptr);
        EXPECT_FALSE(doc().automation.contains(id.string()));
        EXPECT_EQ(std::count(doc().trackOrder.begin(), doc().trackOrder.end(), id.string()), 0);
    }
    EXPECT_NE(find(bystander.id), nullptr);
    EXPECT_TRUE(doc().automation.contains(bystander.id.string()));
    EXPECT_EQ(doc().buses.size(), 1u);
    // Four tracks and three automation entries disappear, yet the user gets one undo step.
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"deleteAggregate(_:)"});
    EXPECT_EQ(arranger.mutationLog().back().name, "deleteAggregate(_:)");
}

// A group can only be deleted through its parent's id. A layer's id is refused here, and
// removeLayer is the call that takes a single layer out.
TEST_F(ArrangerAggregates, DeletionRefusesLayersAndUnknownTracks) {
    const Track a = plain();
    makeGroup({a});
    const Arrangement before = doc();
    EXPECT_FALSE(arranger.deleteAggregate(a.id));
    EXPECT_FALSE(arranger.deleteAggregate(UUID::random()));
    EXPECT_EQ(doc(), before);
    EXPECT_EQ(undoDepth(), 0u);
}

TEST_F(ArrangerAggregates, DeletionHandsTheEngineTheRemainingSwitches) {
    const Track parent = makeGroup({plain()});
    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    // Drops anything recorded while the player was being attached, so the single entry expected
    // below belongs to the deletion.
    player->soloMuteStates.clear();
    ASSERT_TRUE(arranger.deleteAggregate(parent.id));
    ASSERT_EQ(player->soloMuteStates.size(), 1u);
    EXPECT_FALSE(player->soloMuteStates[0].contains(parent.id.string()));
}

// --- Adding and removing layers ----------------------------------------------------------------

TEST_F(ArrangerAggregates, AddedLayersJoinAtTheEndAndLeaveTheRows) {
    const Track parent = makeGroup({plain()});
    Track layer = withBlock(plain("gm-40"));
    clock.advance(3);
    EXPECT_TRUE(arranger.addLayer(layer, parent.id));
    const Track& added = doc().tracks.back();
    EXPECT_EQ(added.id, layer.id);
    EXPECT_EQ(added.aggregateID, parent.id);
    EXPECT_TRUE(added.blocks.empty());
    // The parent is looked up again because the local copy was made before the call and does not
    // list the new layer.
    EXPECT_EQ(find(parent.id)->layerIDs.back(), layer.id);
    EXPECT_EQ(std::count(doc().trackOrder.begin(), doc().trackOrder.end(), layer.id.string()), 0);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"addLayer(_:to:)"});
    EXPECT_EQ(doc().modifiedAt, clock.now());
}

// The state comes from the parent stored in the document at the time of the call. The local copy
// from makeGroup does not have these switches set, and only its id is used.
TEST_F(ArrangerAggregates, AMutedOrSoloedParentPassesItsStateToANewLayer) {
    const Track parent = makeGroup({});
    Arrangement next = doc();
    for (auto& track : next.tracks) {
        if (track.id == parent.id) {
            track.isEnabled = false;
            track.isSolo = true;
        }
    }
    arranger.setArrangement(next);
    const Track layer = plain();
    ASSERT_TRUE(arranger.addLayer(layer, parent.id));
    EXPECT_FALSE(find(layer.id)->isEnabled);
    EXPECT_TRUE(find(layer.id)->isSolo);
}

TEST_F(ArrangerAggregates, AddLayerRefusals) {
    const Track first = plain();
    const Track parent = makeGroup({first});
    const Track single = plain();
    {
        Arrangement next = doc();
        next.tracks.push_back(single);
        arranger.setArrangement(next);
    }
    // This track is not in the document and has a valid parent to go to, so isAggregate is the
    // only reason left to refuse it.
    Track nested = plain();
    nested.isAggregate = true;
    const Arrangement before = doc();
    EXPECT_FALSE(arranger.addLayer(plain(), single.id));       // not a parent
    EXPECT_FALSE(arranger.addLayer(plain(), UUID::random()));  // unknown parent
    EXPECT_FALSE(arranger.addLayer(single, parent.id));        // already in the document
    EXPECT_FALSE(arranger.addLayer(first, parent.id));
    EXPECT_FALSE(arranger.addLayer(nested, parent.id));  // not eligible
    EXPECT_EQ(doc(), before);
    EXPECT_EQ(undoDepth(), 0u);
}

// Follows a layer out of its group. What made it a layer (parent link, filter, both scripts) is
// cleared, its sound and volume stay, and it takes over the parent's blocks.
TEST_F(ArrangerAggregates, RemovingTheOnlyLayerDetachesItAfterItsParent) {
    Track layer = plain("gm-33");
    layer.layerFilter = LayerFilter{10, 20, 1, 127, 0};
    layer.layerScript = "pitch";
    layer.layerCCScript = "cc";
    layer.volumeDb = -3;
    const Track parent = makeGroup({layer});
    const Track after = plain();
    Arrangement next = doc();
    const size_t parentIndex = static_cast<size_t>(
        std::find_if(next.tracks.begin(), next.tracks.end(), [&](const Track& t) { return t.id == parent.id; }) -
        next.tracks.begin());
    // Layers carry no blocks of their own, so these two on the parent are what the detached track
    // should end up with.
    next.tracks[parentIndex].blocks = {testing::blockAt(0), testing::blockAt(1920)};
    next.tracks.push_back(after);
    next.trackOrder.push_back(after.id.string());
    arranger.setArrangement(next);
    // Copied before the removal, so the comparison holds whatever the call does to the parent.
    const auto parentBlocks = find(parent.id)->blocks;

    auto detached = arranger.removeLayer(layer.id);
    ASSERT_TRUE(detached);
    EXPECT_FALSE(detached->aggregateID);
    EXPECT_FALSE(detached->layerFilter);
    EXPECT_FALSE(detached->layerScript);
    EXPECT_FALSE(detached->layerCCScript);
    EXPECT_EQ(detached->blocks, parentBlocks);
    EXPECT_EQ(detached->soundID, "gm-33");
    EXPECT_EQ(detached->volumeDb, -3);
    EXPECT_EQ(*find(layer.id), *detached);
    // Losing its last layer does not delete the parent or turn it into a plain track: it stays as
    // an empty aggregate.
    const Track* stillParent = find(parent.id);
    EXPECT_TRUE(stillParent->isAggregate);
    EXPECT_TRUE(stillParent->layerIDs.empty());
    // The new row goes directly below the parent, giving parent, layer, after. Both ASSERTs are
    // needed before row + 1 may be read.
    auto row = std::find(doc().trackOrder.begin(), doc().trackOrder.end(), parent.id.string());
    ASSERT_NE(row, doc().trackOrder.end());
    ASSERT_NE(row + 1, doc().trackOrder.end());
    EXPECT_EQ(*(row + 1), layer.id.string());
    EXPECT_EQ(doc().trackOrder.back(), after.id.string());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"removeLayer(_:)"});
}

TEST_F(ArrangerAggregates, ADetachedLayerWhoseParentHasNoRowGoesLast) {
    const Track layer = plain();
    const Track parent = makeGroup({layer});
    Arrangement next = doc();
    // Without the parent's row there is no place to insert after, so the detached layer falls back
    // to the end of the order.
    std::erase(next.trackOrder, parent.id.string());
    arranger.setArrangement(next);
    ASSERT_TRUE(arranger.removeLayer(layer.id));
    EXPECT_EQ(doc().trackOrder.back(), layer.id.string());
}

TEST_F(ArrangerAggregates, RemoveLayerRefusals) {
    const Track layer = plain();
    const Track parent = makeGroup({layer});
    Track unlisted = plain();
    // Removal needs both sides of the link. This track names the parent but is not in its
    // layerIDs, so it is refused, whereas deleteAggregate would take it along.
    unlisted.aggregateID = parent.id;
    Track orphan = plain();
    // Names a parent that no track in the document has.
    orphan.aggregateID = UUID::random();
    const Track single = plain();
    Arrangement next = doc();
    next.tracks.push_back(unlisted);
    next.tracks.push_back(orphan);
    next.tracks.push_back(single);
    arranger.setArrangement(next);
    const Arrangement before = doc();
    for (const auto& id : {single.id, parent.id, unlisted.id, orphan.id, UUID::random()}) {
        EXPECT_FALSE(arranger.removeLayer(id));
    }
    EXPECT_EQ(doc(), before);
    EXPECT_EQ(undoDepth(), 0u);
}

// --- Layer filter and routing ------------------------------------------------------------------

TEST_F(ArrangerAggregates, LayerFiltersAreStoredNormalised) {
    const Track layer = plain();
    makeGroup({layer});
    const std::string id = layer.id.string();
    // Passing everything equals no filter: nothing to change.
    EXPECT_FALSE(arranger.setLayerFilter(id, LayerFilter{0, 127, 1, 127, 0}));
    EXPECT_EQ(undoDepth(), 0u);

    // Reversed bounds are swapped before storing, so 100 and 20 become 20 and 100. The true result
    // means that the stored filter changed; passing the swapped form afterwards therefore gives
    // false.
    EXPECT_TRUE(arranger.setLayerFilter(id, LayerFilter{100, 20, 1, 127, 0}));
    EXPECT_EQ(find(layer.id)->layerFilter, (LayerFilter{20, 100, 1, 127, 0}));
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"mutateTrack(_:undo:_:)"});
    EXPECT_FALSE(arranger.setLayerFilter(id, LayerFilter{20, 100, 1, 127, 0}));
    EXPECT_TRUE(arranger.setLayerFilter(id, std::nullopt));
    EXPECT_FALSE(find(layer.id)->layerFilter);
}

TEST_F(ArrangerAggregates, LayerFiltersOnlyForLayers) {
    const Track layer = plain();
    const Track parent = makeGroup({layer});
    const LayerFilter filter{20, 100, 1, 127, 0};
    EXPECT_FALSE(arranger.setLayerFilter(parent.id.string(), filter));
    EXPECT_FALSE(arranger.setLayerFilter("unknown", filter));
    // Identifiers are compared as written: lower case finds nothing.
    std::string lower = layer.id.string();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_FALSE(arranger.setLayerFilter(lower, filter));
    // The pan alone would be a valid change, but the whole call is refused for a track that is not
    // a layer.
    EXPECT_FALSE(arranger.setLayerRouting(parent.id.string(), filter, std::nullopt, std::nullopt, 10.0f));
    EXPECT_EQ(undoDepth(), 0u);
}

TEST_F(ArrangerAggregates, LayerRoutingIsOneStep) {
    Track layer = plain();
    // A script and a pan are set beforehand so that clearing the one and replacing the other can
    // be seen.
    layer.layerScript = "pitch + 12";
    layer.panPos = 30;
    makeGroup({layer});
    const std::string id = layer.id.string();

    // The arguments are filter, layerScript, layerCCScript and pan. Scripts are trimmed, so "
    // value > 10 \n" becomes "value > 10", and the pan of 250 is limited to 100. All four land in
    // one undo step.
    EXPECT_TRUE(arranger.setLayerRouting(id, LayerFilter{0, 60, 1, 127, 0}, std::string("\n\n"),
                                         std::string("  value > 10 \n"), 250.0f));
    const Track& stored = *find(layer.id);
    EXPECT_EQ(stored.layerFilter, (LayerFilter{0, 60, 1, 127, 0}));
    EXPECT_FALSE(stored.layerScript);  // newlines only: cleared
    EXPECT_EQ(stored.layerCCScript, "value > 10");
    EXPECT_EQ(stored.panPos, 100);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"mutateTrack(_:undo:_:)"});

    // The same values (and no pan) change nothing.
    EXPECT_FALSE(arranger.setLayerRouting(id, LayerFilter{0, 60, 1, 127, 0}, std::nullopt, std::string("value > 10"),
                                          std::nullopt));
    // An absent pan keeps the stored one.
    EXPECT_TRUE(arranger.setLayerRouting(id, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(find(layer.id)->panPos, 100);
    EXPECT_FALSE(find(layer.id)->layerFilter);
    EXPECT_FALSE(find(layer.id)->layerCCScript);
}

// --- Look-ups ----------------------------------------------------------------------------------

TEST_F(ArrangerAggregates, ParentLookUps) {
    const Track a = plain();
    const Track b = plain();
    const Track parent = makeGroup({a, b});
    Track orphan = plain();
    const UUID missingParent = UUID::random();
    orphan.aggregateID = missingParent;
    const Track single = plain();
    Arrangement next = doc();
    next.tracks.push_back(orphan);
    next.tracks.push_back(single);
    // Layer order differs from document order: the group lists document order.
    auto& stored = *std::find_if(next.tracks.begin(), next.tracks.end(),
                                 [&](const Track& t) { return t.id == parent.id; });
    stored.layerIDs = {b.id, a.id};
    arranger.setArrangement(next);

    // A parent counts as its own group's parent, so it answers with its own id.
    EXPECT_EQ(arranger.aggregateParentID(parent.id.string()), parent.id.string());
    EXPECT_EQ(arranger.aggregateParentID(a.id.string()), parent.id.string());
    // This look-up returns the stored aggregateID without requiring that such a track exists.
    // aggregateParentTrack below does need the track and gives nothing for the same orphan.
    EXPECT_EQ(arranger.aggregateParentID(orphan.id.string()), missingParent.string());
    EXPECT_FALSE(arranger.aggregateParentID(single.id.string()));
    EXPECT_FALSE(arranger.aggregateParentID("unknown"));

    EXPECT_EQ(arranger.aggregateParentTrack(*find(a.id))->id, parent.id);
    EXPECT_FALSE(arranger.aggregateParentTrack(orphan));
    EXPECT_FALSE(arranger.aggregateParentTrack(single));

    // The parent comes first, then a and b as they stand in the document, even though layerIDs now
    // says b, a. Only a parent's id gives a list; a layer's id gives an empty one.
    EXPECT_EQ(arranger.aggregateGroupTrackIDs(parent.id),
              (std::vector<std::string>{parent.id.string(), a.id.string(), b.id.string()}));
    EXPECT_TRUE(arranger.aggregateGroupTrackIDs(a.id).empty());
    EXPECT_TRUE(arranger.aggregateGroupTrackIDs(UUID::random()).empty());
}

}  // namespace
}  // namespace qarn::aggregates_test
