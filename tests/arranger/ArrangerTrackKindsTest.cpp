/*
 * Drives an Arranger through turning a single track into an aggregate (a parent track plus the
 * layer tracks it lists), swapping an aggregate's layers, changing sounds and collapsing an
 * aggregate back into one track. Tests build their starting document through setArrangement,
 * usually reset the undo stack, run an operation and look its result up again by identifier.
 * Results are read from several places that must agree: the document, the undo labels, the
 * mutation log and the recorded structure-change notices. Parent and layers are linked both ways,
 * through layerIDs on the parent and aggregateID on the layer, and several tests check the two
 * directions separately. Refused or redundant operations are expected to leave no undo step and no
 * notice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/LayeredTrackTestSupport.h"
#include "arranger/StructureChangeRecorder.h"
#include "library/TrackSoundResolver.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"

namespace qarn::track_kinds_test {
namespace {

using testing::undoLabels;

// Filter, effects, glide and scripts keep the defaults of LayerPreset, so presets built with equal
// arguments differ only where a test changes them afterwards.
LayerPreset layerPreset(const std::string& name, const std::string& sound, float volume = 0, float pan = 0) {
    LayerPreset layer;
    layer.name = name;
    layer.soundID = sound;
    layer.volumeDb = volume;
    layer.panPos = pan;
    return layer;
}

// schemaVersion keeps its default, which the arranger accepts; the refusal tests overwrite it to
// get an unknown one.
TrackPreset preset(const std::string& name, std::vector<LayerPreset> layers, float parentVolume = 0,
                   float parentPan = 0) {
    TrackPreset p;
    p.name = name;
    p.layers = std::move(layers);
    p.parentVolumeDb = parentVolume;
    p.parentPanPos = parentPan;
    return p;
}

// The parent and the two layers each have their own volume and pan, so a value written to the
// wrong track shows up in the assertions. Tests also rely on the layer order, gm-40 before gm-42.
TrackPreset strings() {
    return preset("Strings", {layerPreset("Violins", "gm-40", -3, -20), layerPreset("Celli", "gm-42", -6, 20)}, -2, 10);
}

// One point is enough here, because the tests ask only whether a track's entry in the automation
// map survives, not what the lane does.
AutomationLane volumeLane() {
    AutomationLane lane;
    lane.target = AutomationTarget::volume();
    lane.points = {AutomationPoint{0, 0.5f, AutomationPoint::Interpolation::linear}};
    return lane;
}

// Members are constructed in declaration order and destroyed in reverse, so the sound library home
// and the clock exist before the arranger and outlive it. Keep that order when adding members.
class ArrangerTrackKinds : public ::testing::Test {
protected:
    testing::SoundLibraryHome home;
    testing::ArrangerClock clock;
    Arranger arranger;
    testing::StructureChangeRecorder notices;

    const Arrangement& doc() const { return arranger.arrangement(); }
    // Returns null when no track has the identifier. The pointer refers into the current document,
    // which an edit can replace, so look the track up again after every operation instead of
    // keeping the pointer.
    const Track* find(const std::string& id) const { return testing::trackWithID(doc(), id); }
    const Track* find(const UUID& id) const { return testing::trackWithID(doc(), id); }
    // A plain track with a row; its identifier.
    std::string addPlain(const std::string& sound = "gm-5", const std::function<void(Track&)>& setUp = {}) {
        // Works on a copy of the document and hands it back whole through setArrangement. setUp
        // has to run before the push_back, since the document receives a copy of the track; the
        // identifier is part of that copy and stays valid for later lookups.
        Arrangement next = doc();
        Track track(sound);
        if (setUp) setUp(track);
        next.tracks.push_back(track);
        next.trackOrder.push_back(track.id.string());
        arranger.setArrangement(next);
        return track.id.string();
    }
    void edit(const std::string& id, const std::function<void(Track&)>& change) {
        testing::editTrack(arranger, id, change);
    }
    // An aggregate made from a preset without history; its identifier.
    std::string addAggregate(const TrackPreset& p = strings()) {
        // The base track has the default sound gm-5, so the aggregate carries a recorded base
        // sound. Undo steps and notices are dropped only after the preset is applied, otherwise
        // the conversion itself would be counted by the test. The mutation log is not cleared.
        const std::string id = addPlain();
        arranger.applyPresetToTrack(p, id);
        arranger.undoStack().reset();
        notices.trackIDs.clear();
        return id;
    }
    // The log still holds the entries of the setup, which is why callers compare only the last
    // name, or the log's size before and after.
    std::vector<std::string> mutationNames() const {
        std::vector<std::string> names;
        for (const auto& entry : arranger.mutationLog()) names.push_back(entry.name);
        return names;
    }
    // Follows the parent's layerIDs rather than the document order, so one comparison covers which
    // layers are listed, their order and their sounds. The parent and every listed layer must
    // exist, as both lookups are dereferenced.
    std::vector<std::string> layerSounds(const std::string& parentID) const {
        std::vector<std::string> sounds;
        for (const auto& layerID : find(parentID)->layerIDs) sounds.push_back(find(layerID)->soundID);
        return sounds;
    }
    // Counts through the back reference on the layers. It therefore also finds layers that name
    // the parent but are missing from its layerIDs, which layerSounds cannot see.
    size_t tracksNaming(const std::string& parentID) const {
        return static_cast<size_t>(std::count_if(doc().tracks.begin(), doc().tracks.end(), [&](const Track& t) {
            return t.aggregateID && t.aggregateID->string() == parentID;
        }));
    }
};

// --- Applying a track preset ----------------------------------------------------------------

TEST_F(ArrangerTrackKinds, APresetTurnsASingleTrackIntoAnAggregateInOneStep) {
    const std::string id = addPlain("gm-5");
    // With the stack emptied here, the label check below shows that the whole conversion is a
    // single step.
    arranger.undoStack().reset();
    const auto outcome = arranger.applyPresetToTrack(strings(), id);
    ASSERT_TRUE(outcome);
    const Track* parent = find(id);
    ASSERT_NE(parent, nullptr);
    EXPECT_TRUE(parent->isAggregate);
    // The parent remembers the sound it had as a single track, gm-5, while its volume and pan now
    // come from the preset.
    EXPECT_EQ(parent->presetBaseSoundID, "gm-5");
    EXPECT_FLOAT_EQ(parent->volumeDb, -2);
    EXPECT_FLOAT_EQ(parent->panPos, 10);
    EXPECT_EQ(layerSounds(id), (std::vector<std::string>{"gm-40", "gm-42"}));
    // The outcome holds the parent as it stands after the change, with its new layerIDs and mix,
    // not as it was before.
    EXPECT_EQ(outcome->parentTrack, *parent);
    EXPECT_TRUE(outcome->fallbackLayerNames.empty());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"applyPresetToTrack(_:trackID:)"});
    EXPECT_EQ(mutationNames().back(), "applyPresetToTrack(_:trackID:)");
    EXPECT_EQ(notices.trackIDs, std::vector<std::string>{id});
    EXPECT_EQ(notices.senders, std::vector<Arranger*>{&arranger});

    // One undo must take back the parent's conversion and both layer tracks together, which brings
    // the document from three tracks back to one.
    arranger.undo();
    EXPECT_FALSE(find(id)->isAggregate);
    EXPECT_EQ(doc().tracks.size(), 1u);
}

TEST_F(ArrangerTrackKinds, APresetOnAGmZeroTrackRecordsNoBaseSound) {
    // Compare the previous test: gm-5 is remembered as the base sound, but a track that starts on
    // gm-0 leaves the field empty.
    const std::string id = addPlain("gm-0");
    ASSERT_TRUE(arranger.applyPresetToTrack(strings(), id));
    EXPECT_FALSE(find(id)->presetBaseSoundID);
}

TEST_F(ArrangerTrackKinds, ALayerStandsForItsParent) {
    const std::string parentID = addAggregate();
    // Copied as a string before the call, because applying the preset removes this layer and a
    // reference into the parent's list would not survive.
    const std::string layerID = find(parentID)->layerIDs.front().string();
    const TrackPreset brass = preset("Brass", {layerPreset("Horns", "gm-60")});
    const auto outcome = arranger.applyPresetToTrack(brass, layerID);
    ASSERT_TRUE(outcome);
    // An identifier of a layer is redirected to its parent. The new preset replaces all layers of
    // that parent instead of nesting under the one given, and both the outcome and the notice name
    // the parent.
    EXPECT_EQ(outcome->parentTrack.id.string(), parentID);
    EXPECT_EQ(layerSounds(parentID), std::vector<std::string>{"gm-60"});
    EXPECT_EQ(find(layerID), nullptr);
    EXPECT_EQ(notices.trackIDs, std::vector<std::string>{parentID});
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"applyPresetToTrack(_:trackID:)"});
}

TEST_F(ArrangerTrackKinds, AnAggregateCarryingThePresetStaysAsItIs) {
    TrackPreset withMissing = strings();
    // No sound answers to this identifier, so the aggregate holds the fallback sound for the third
    // layer. The comparison has to resolve the preset's sounds the same way; comparing the raw
    // identifiers would find a difference every time and reapply.
    withMissing.layers.push_back(layerPreset("Ghost", "no-such-sound"));
    const std::string id = addAggregate(withMissing);
    const Arrangement before = doc();
    const size_t logSize = arranger.mutationLog().size();
    testing::LogCapture log;
    // The call still succeeds and still lists the layer that fell back, but it changes nothing,
    // logs no mutation and does not repeat the warning. Document and log size were captured after
    // the setup so that only this call is measured.
    const auto outcome = arranger.applyPresetToTrack(withMissing, id);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->parentTrack, *find(id));
    EXPECT_EQ(outcome->fallbackLayerNames, std::vector<std::string>{"Ghost"});
    EXPECT_EQ(doc(), before);
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
    EXPECT_TRUE(notices.trackIDs.empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(ArrangerTrackKinds, NamesAndScriptsDoNotMakeAPresetDifferent) {
    const std::string id = addAggregate();
    // Preset name, layer names and both scripts are left out of the comparison. An aggregate that
    // differs only in these counts as already carrying the preset, so the call succeeds without an
    // undo step or a notice.
    TrackPreset renamed = strings();
    renamed.name = "Other name";
    renamed.layers[0].name = "Renamed";
    renamed.layers[1].script = "pitch + 12";
    renamed.layers[1].ccScript = "true";
    ASSERT_TRUE(arranger.applyPresetToTrack(renamed, id));
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_TRUE(notices.trackIDs.empty());
}

TEST_F(ArrangerTrackKinds, AnyMixSoundFilterEffectOrGlideDifferenceReapplies) {
    struct Case {
        const char* what;
        std::function<void(TrackPreset&)> change;
    };
    // Every case changes one aspect of the same preset, for example the parent volume from -2 to
    // -1, so a field dropped from the comparison makes exactly its own case fail.
    const std::vector<Case> cases{
        {"parent volume", [](TrackPreset& p) { p.parentVolumeDb = -1; }},
        {"parent pan", [](TrackPreset& p) { p.parentPanPos = 0; }},
        {"layer sound", [](TrackPreset& p) { p.layers[0].soundID = "gm-41"; }},
        {"layer volume", [](TrackPreset& p) { p.layers[1].volumeDb = 0; }},
        {"layer pan", [](TrackPreset& p) { p.layers[1].panPos = 0; }},
        {"layer filter",
         [](TrackPreset& p) {
             p.layers[0].filter = LayerFilter{60, 127, 1, 127, 0};
         }},
        {"layer effects", [](TrackPreset& p) { p.layers[0].effects = {EffectSlot(EffectType::reverb)}; }},
        {"glide", [](TrackPreset& p) { p.layers[0].glideTimeMs = 200; }},
        {"layer count", [](TrackPreset& p) { p.layers.pop_back(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh aggregate is needed for each pass, since the previous one now carries the
        // changed preset. addAggregate also empties the undo stack and the notices, so the single
        // label and single notice below belong to this pass, although earlier aggregates stay in
        // the document.
        const std::string id = addAggregate();
        TrackPreset changed = strings();
        c.change(changed);
        ASSERT_TRUE(arranger.applyPresetToTrack(changed, id));
        EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"applyPresetToTrack(_:trackID:)"});
        EXPECT_EQ(notices.trackIDs, std::vector<std::string>{id});
    }
}

TEST_F(ArrangerTrackKinds, RefusedPresetsAndTracksChangeNothing) {
    const std::string id = addPlain();
    arranger.undoStack().reset();
    TrackPreset future = strings();
    future.schemaVersion = 2;
    TrackPreset empty = strings();
    empty.layers.clear();
    TrackPreset blank = strings();
    // A name made up only of spaces, line breaks and tabs counts as blank.
    blank.name = " \n\t";
    struct Case {
        const char* what;
        TrackPreset preset;
        std::string trackID;
    };
    // The first three cases fail because of the preset and the last two because of the track. The
    // altered identifier contains a real one, so it would be accepted by a lookup that matched
    // only part of the string.
    const std::vector<Case> cases{{"schema", future, id},
                                  {"no layers", empty, id},
                                  {"blank name", blank, id},
                                  {"unknown track", strings(), UUID::random().string()},
                                  {"altered identifier", strings(), "x" + id}};
    const Arrangement before = doc();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(arranger.applyPresetToTrack(c.preset, c.trackID));
    }
    // Checking once after the loop is enough: if any refused call had changed the document, the
    // difference would still be there.
    EXPECT_EQ(doc(), before);
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_TRUE(notices.trackIDs.empty());
}

TEST_F(ArrangerTrackKinds, AnUnknownSchemaIsWarnedAboutOnlyForTheSchema) {
    const std::string id = addPlain();
    TrackPreset future = strings();
    future.schemaVersion = 3;
    // Capture starts after the track is added, so messages from the setup cannot get into the
    // exact comparison below.
    testing::LogCapture log;
    EXPECT_FALSE(arranger.applyPresetToTrack(future, id));
    EXPECT_EQ(log.messages(LogLevel::warn),
              std::vector<std::string>{"[TD-1482] 预设 schema 3 未知（当前 1）——拒绝应用"});
    // Without this, the schema warning would still be in the capture and hide whether the blank
    // name is refused silently.
    log.clear();
    TrackPreset blank = strings();
    blank.name = "  ";
    EXPECT_FALSE(arranger.applyPresetToTrack(blank, id));
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(ArrangerTrackKinds, FallenBackLayersAreReportedAndWarned) {
    const std::string id = addPlain();
    const TrackPreset p = preset(
        "Mixed", {layerPreset("Real", "gm-40"), layerPreset("Lost A", "nope-1"), layerPreset("Lost B", "nope-2")});
    testing::LogCapture log;
    const auto outcome = arranger.applyPresetToTrack(p, id);
    ASSERT_TRUE(outcome);
    // The outcome reports the names of the layers, in preset order, and not the sound identifiers
    // that could not be found. The layers themselves are still created, with gm-0, so the
    // aggregate keeps its three layers.
    EXPECT_EQ(outcome->fallbackLayerNames, (std::vector<std::string>{"Lost A", "Lost B"}));
    EXPECT_EQ(layerSounds(id), (std::vector<std::string>{"gm-40", "gm-0", "gm-0"}));
    EXPECT_TRUE(log.contains("[TD-1482] 预设应用：2 层音色缺失回落 gm-0——Lost A、Lost B"));
}

TEST_F(ArrangerTrackKinds, TheStepWithoutUndoConvertsOrReplaces) {
    const std::string single = addPlain("gm-7");
    const std::string aggregate = addAggregate();
    arranger.undoStack().reset();
    const TrackPreset brass = preset("Brass", {layerPreset("Horns", "gm-60")});
    // This variant takes ready-made layer tracks and leaves undo and notices to its caller. It
    // converts a single track, replaces the layers of an aggregate, and for an identifier that is
    // not in the document it must leave no trace in either record.
    arranger.applyPresetToTrack_noUndo(brass, single, arranger.makeLayerTracks(brass).tracks);
    arranger.applyPresetToTrack_noUndo(brass, aggregate, arranger.makeLayerTracks(brass).tracks);
    arranger.applyPresetToTrack_noUndo(brass, UUID::random().string(), arranger.makeLayerTracks(brass).tracks);
    EXPECT_EQ(layerSounds(single), std::vector<std::string>{"gm-60"});
    EXPECT_EQ(layerSounds(aggregate), std::vector<std::string>{"gm-60"});
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_TRUE(notices.trackIDs.empty());
}

TEST_F(ArrangerTrackKinds, ReapplyingWhileObservedKeepsTheParentItReplaces) {
    // A subscriber makes every edit publish a fresh document, and the undo stack keeps an equal
    // older copy of the parent: the parent read before the edit is gone once the first edit lands.
    const std::string other = addPlain("gm-9");
    const auto made = arranger.applyAggregatePreset(strings(), 0.0);
    ASSERT_TRUE(made);
    const std::string parentID = made->parentTrack.id.string();
    // Part of the setup that gives the undo stack a copy of the document in which the parent is
    // the same as in the current one.
    ASSERT_TRUE(arranger.renameTrack(other, "Other"));
    EXPECT_FALSE(arranger.deleteTrackVersion(parentID, UUID::random()));
    testing::PublicationProbe probe(arranger);
    // Different sounds and a different parent volume make sure that the preset is really
    // reapplied, rather than skipped as already present.
    const TrackPreset brass = preset("Brass", {layerPreset("Horns", "gm-60"), layerPreset("Tuba", "gm-58")}, -4);
    const auto outcome = arranger.applyPresetToTrack(brass, parentID);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->parentTrack.id.string(), parentID);
    EXPECT_EQ(layerSounds(parentID), (std::vector<std::string>{"gm-60", "gm-58"}));
    // Two layers point back to the parent, the same number it lists, so the old strings layers are
    // gone and not left behind beside the new ones.
    EXPECT_EQ(tracksNaming(parentID), 2u);
    EXPECT_FLOAT_EQ(find(parentID)->volumeDb, -4);
    ASSERT_GT(probe.count(), 0u);
    // The last published document must equal the final state, so a subscriber never ends on an
    // intermediate step of the edit.
    EXPECT_EQ(probe.values.back(), doc());
    EXPECT_EQ(find(other)->customName, "Other");
}

TEST_F(ArrangerTrackKinds, TopLevelIdentifiers) {
    const std::string single = addPlain();
    const std::string parent = addAggregate();
    const std::string layer = find(parent)->layerIDs.front().string();
    // Single tracks and parents answer with themselves, layers with their parent, and an unknown
    // identifier with an empty optional.
    EXPECT_EQ(arranger.topLevelTrackID(single), single);
    EXPECT_EQ(arranger.topLevelTrackID(parent), parent);
    EXPECT_EQ(arranger.topLevelTrackID(layer), parent);
    EXPECT_FALSE(arranger.topLevelTrackID(UUID::random().string()));
    // A layer whose parent is gone still names it.
    const std::string orphanParent = UUID::random().string();
    // The answer is taken from aggregateID without checking that the parent exists, so callers can
    // receive an identifier that no track in the document has.
    const std::string orphan = addPlain("gm-1", [&](Track& t) { t.aggregateID = UUID::fromString(orphanParent); });
    EXPECT_EQ(arranger.topLevelTrackID(orphan), orphanParent);
}

// --- Sound changes ----------------------------------------------------------------------------

TEST_F(ArrangerTrackKinds, ASingleTrackTakesANewSound) {
    const std::string id = addPlain("gm-5");
    arranger.undoStack().reset();
    // For a single track, its current sound is no change: the call returns false and records
    // nothing. An aggregate behaves differently, as the scatter test below shows.
    EXPECT_FALSE(arranger.setTrackSound(id, "gm-5"));
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_TRUE(notices.trackIDs.empty());

    EXPECT_TRUE(arranger.setTrackSound(id, "drumkit-0"));
    EXPECT_EQ(find(id)->soundID, "drumkit-0");
    // Choosing a drum kit also switches the track's drum flag, so sound and flag have to change in
    // the same edit.
    EXPECT_TRUE(find(id)->isDrumTrack);
    // The undo label and the log entry differ on purpose of the check: the step is labelled by the
    // general snapshot call, while the log names the instrument change.
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    EXPECT_EQ(mutationNames().back(), "setTrackInstrument(trackIndex:soundID:)");
    EXPECT_EQ(notices.trackIDs, std::vector<std::string>{id});
}

TEST_F(ArrangerTrackKinds, SoundChangesRefuseTheWrongKindOrNoSound) {
    const std::string single = addPlain("gm-5");
    const std::string parent = addAggregate();
    const std::string layer = find(parent)->layerIDs.front().string();
    arranger.undoStack().reset();
    const Arrangement before = doc();
    // setTrackSound accepts single tracks and aggregates but no layers, setLayerSound accepts
    // layers only, and scattering accepts aggregates only. An empty sound and an unknown
    // identifier are refused by both setters, and a layer's current sound counts as no change.
    EXPECT_FALSE(arranger.setTrackSound(layer, "gm-9"));
    EXPECT_FALSE(arranger.setTrackSound(single, ""));
    EXPECT_FALSE(arranger.setTrackSound(parent, ""));
    EXPECT_FALSE(arranger.setTrackSound(UUID::random().string(), "gm-9"));
    EXPECT_FALSE(arranger.setLayerSound(single, "gm-9"));
    EXPECT_FALSE(arranger.setLayerSound(parent, "gm-9"));
    EXPECT_FALSE(arranger.setLayerSound(layer, ""));
    EXPECT_FALSE(arranger.setLayerSound(layer, find(layer)->soundID));
    EXPECT_FALSE(arranger.setLayerSound(UUID::random().string(), "gm-9"));
    EXPECT_FALSE(arranger.scatterAggregateToSingle_noUndo(single, "gm-9", true));
    EXPECT_EQ(doc(), before);
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_TRUE(notices.trackIDs.empty());
}

TEST_F(ArrangerTrackKinds, ALayerTakesANewSound) {
    const std::string parent = addAggregate();
    const std::string layer = find(parent)->layerIDs.back().string();
    EXPECT_TRUE(arranger.setLayerSound(layer, "gm-70"));
    EXPECT_EQ(find(layer)->soundID, "gm-70");
    EXPECT_EQ(find(layer)->aggregateID->string(), parent);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    EXPECT_EQ(mutationNames().back(), "setTrackInstrument(trackIndex:soundID:)");
    // The notice names the layer itself. Applying a preset through a layer reports the parent
    // instead, since there the parent's list of layers changes.
    EXPECT_EQ(notices.trackIDs, std::vector<std::string>{layer});
}

TEST_F(ArrangerTrackKinds, AnAggregateIsScatteredEvenForItsOwnSound) {
    const std::string parent = addAggregate();
    // A copy is needed because scattering empties the parent's list, and the identifiers are used
    // afterwards to show that the layer tracks are gone.
    const std::vector<UUID> layers = find(parent)->layerIDs;
    edit(parent, [](Track& t) {
        t.customName = "Strings";
        t.blocks = {testing::blockAt(0)};
        t.effects = {EffectSlot(EffectType::gain)};
    });
    const std::string ownSound = find(parent)->soundID;
    ASSERT_TRUE(find(parent)->presetBaseSoundID);
    arranger.undoStack().reset();

    // Choosing any sound for an aggregate means collapsing it, so even the sound the parent
    // already stores must not be treated as a no-op.
    EXPECT_TRUE(arranger.setTrackSound(parent, ownSound));
    const Track* track = find(parent);
    ASSERT_NE(track, nullptr);
    EXPECT_FALSE(track->isAggregate);
    EXPECT_TRUE(track->layerIDs.empty());
    EXPECT_EQ(track->soundID, ownSound);
    // Only the fields that make the track an aggregate are reset, including the remembered base
    // sound. Name, blocks and effects belong to the parent and survive.
    EXPECT_FALSE(track->presetBaseSoundID);
    EXPECT_EQ(track->customName, "Strings");
    EXPECT_EQ(track->blocks.size(), 1u);
    EXPECT_EQ(track->effects.size(), 1u);
    for (const auto& layer : layers) EXPECT_EQ(find(layer), nullptr);
    EXPECT_EQ(doc().tracks.size(), 1u);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"scatterAggregateToSingle_noUndo(trackID:soundID:undo:)"});
    EXPECT_EQ(mutationNames().back(), "scatterAggregateToSingle_noUndo(trackID:soundID:undo:)");
    EXPECT_EQ(notices.trackIDs, std::vector<std::string>{parent});

    arranger.undo();
    EXPECT_TRUE(find(parent)->isAggregate);
    EXPECT_EQ(layerSounds(parent), (std::vector<std::string>{"gm-40", "gm-42"}));
}

TEST_F(ArrangerTrackKinds, ScatteringRemovesStrayLayersAndTheLayersAutomation) {
    const std::string parent = addAggregate();
    const std::string listed = find(parent)->layerIDs.front().string();
    // This layer names the parent but is not in its layerIDs. Removing only the listed layers
    // would leave it behind, pointing to a track that is no longer an aggregate.
    const std::string stray = addPlain("gm-3", [&](Track& t) { t.aggregateID = UUID::fromString(parent); });
    const std::string other = addPlain("gm-4");
    Arrangement next = doc();
    // The automation map is keyed by track identifier. The lanes of removed layers must go with
    // them, while the parent keeps its lane because it lives on as a single track.
    for (const auto& key : {listed, stray, other, parent}) next.automation[key] = {volumeLane()};
    arranger.setArrangement(next);

    EXPECT_TRUE(arranger.setTrackSound(parent, "gm-30"));
    EXPECT_EQ(find(stray), nullptr);
    EXPECT_EQ(tracksNaming(parent), 0u);
    EXPECT_FALSE(doc().automation.contains(listed));
    EXPECT_FALSE(doc().automation.contains(stray));
    EXPECT_TRUE(doc().automation.contains(other));
    EXPECT_TRUE(doc().automation.contains(parent));
    EXPECT_NE(find(other), nullptr);
}

TEST_F(ArrangerTrackKinds, ScatteringFollowsTheLayersCommonBus) {
    struct Case {
        const char* what;
        std::vector<int> layerBuses;  // index into {B, C, deleted}; -1 for none
        bool movesToB;
    };
    // The parent moves only if the routed layers agree on one bus that still exists; layers
    // without a bus have no say. So {0, -1} gives B, {0, 1} gives nothing because B and C
    // disagree, and {2, 2} gives nothing although both agree, because that bus is not in the
    // document.
    const std::vector<Case> cases{
        {"all routed layers on B", {0, -1}, true},      {"every layer on B", {0, 0}, true},
        {"layers on B and C", {0, 1}, false},           {"no routed layer", {-1, -1}, false},
        {"a bus that no longer exists", {2, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parent = addAggregate();
        const std::string b = arranger.addBus("B " + std::string(c.what))->string();
        const std::string cBus = arranger.addBus("C " + std::string(c.what))->string();
        const std::string gone = UUID::random().string();
        const std::vector<std::string> buses{b, cBus, gone};
        // A recognisable starting value separates keeping the parent's output from clearing it:
        // with no common bus it must still read "original" after scattering.
        edit(parent, [](Track& t) { t.outputBusID = "original"; });
        const auto layerIDs = find(parent)->layerIDs;
        for (size_t i = 0; i < layerIDs.size(); ++i) {
            // layerBuses has one entry for each layer, so every case needs as many entries as
            // strings() has layers, which is two.
            const int bus = c.layerBuses[i];
            edit(layerIDs[i].string(), [&](Track& t) {
                if (bus >= 0) t.outputBusID = buses[static_cast<size_t>(bus)];
                else t.outputBusID.reset();
            });
        }
        // parentBusOf takes a position in the track list, so the index is looked up after all
        // edits of this pass. It must be asked before scattering, while the layers still exist.
        const size_t index = *arranger.trackIndex(parent);
        EXPECT_EQ(arranger.parentBusOf(index), c.movesToB ? std::optional<std::string>(b) : std::nullopt);
        ASSERT_TRUE(arranger.setTrackSound(parent, "gm-1"));
        EXPECT_EQ(find(parent)->outputBusID, c.movesToB ? b : "original");
    }
}

TEST_F(ArrangerTrackKinds, ScatteringWithoutUndoRecordsNothingButTheChange) {
    const std::string parent = addAggregate();
    const size_t logSize = arranger.mutationLog().size();
    // Passing false leaves out the undo step, the log entry and the notice, so a caller can make
    // the scatter part of a larger step of its own.
    EXPECT_TRUE(arranger.scatterAggregateToSingle_noUndo(parent, "gm-8", false));
    EXPECT_FALSE(find(parent)->isAggregate);
    EXPECT_EQ(find(parent)->soundID, "gm-8");
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
    EXPECT_TRUE(notices.trackIDs.empty());
}

// --- Adding a layer ---------------------------------------------------------------------------

TEST_F(ArrangerTrackKinds, ASingleTrackBecomesATwoLayerAggregate) {
    const std::string id = addPlain("gm-24", [](Track& t) {
        t.volumeDb = -6;
        t.panPos = 30;
        t.glideEnabled = true;
        t.glideTimeMs = 150;
        t.soundAttackMs = 20;
        t.velocityKeyTilt = 4;
        t.blocks = {testing::blockAt(0)};
    });
    arranger.undoStack().reset();
    const auto second = arranger.convertTrackToAggregateAddingLayer(id);
    ASSERT_TRUE(second);
    const Track* parent = find(id);
    ASSERT_TRUE(parent->isAggregate);
    // The track's own mix moves down to the first layer: that layer gets -6 dB and pan 30, and the
    // parent starts again at 0 dB and centre. The blocks take the other way and stay on the
    // parent.
    EXPECT_FLOAT_EQ(parent->volumeDb, 0);
    EXPECT_FLOAT_EQ(parent->panPos, 0);
    EXPECT_EQ(parent->presetBaseSoundID, "gm-24");
    EXPECT_EQ(parent->blocks.size(), 1u);
    ASSERT_EQ(parent->layerIDs.size(), 2u);
    EXPECT_EQ(parent->layerIDs[1].string(), *second);

    const Track* first = find(parent->layerIDs[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->soundID, "gm-24");
    EXPECT_FLOAT_EQ(first->volumeDb, -6);
    EXPECT_FLOAT_EQ(first->panPos, 30);
    EXPECT_TRUE(first->glideEnabled);
    EXPECT_EQ(first->glideTimeMs, 150);
    EXPECT_EQ(first->soundAttackMs, 20);
    // The setup stores a tilt of 4, but the layer receives 1, so this value is not copied as it
    // stands.
    EXPECT_EQ(first->velocityKeyTilt, 1);
    EXPECT_TRUE(first->blocks.empty());
    // Without a custom name on the track, the first layer is named after the sound it resolves to
    // in the library.
    EXPECT_EQ(first->customName, TrackSoundResolver::name(Track("gm-24"), SoundLibraryStore::shared()));

    const Track* empty = find(*second);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->customName, "层 2");
    EXPECT_EQ(empty->soundID, "gm-0");
    EXPECT_FLOAT_EQ(empty->volumeDb, 0);
    EXPECT_EQ(empty->aggregateID->string(), id);
    // The new layer starts from its own defaults, 80 ms here, and does not inherit the 150 ms set
    // on the track.
    EXPECT_EQ(empty->glideTimeMs, 80);
    EXPECT_EQ(empty->glideSamplePolicy, GlideSamplePolicy::automatic);
    // Layers get no row of their own; the display order still holds only the parent.
    EXPECT_EQ(doc().trackOrder, std::vector<std::string>{id});

    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"convertTrackToAggregateAddingLayer(trackID:)"});
    EXPECT_EQ(mutationNames().back(), "convertTrackToAggregateAddingLayer(trackID:)");
    EXPECT_EQ(notices.trackIDs, std::vector<std::string>{id});
}

TEST_F(ArrangerTrackKinds, TheFirstLayerIsNamedAfterTheTrack) {
    const std::string id = addPlain("gm-24", [](Track& t) { t.customName = "Lead"; });
    ASSERT_TRUE(arranger.convertTrackToAggregateAddingLayer(id));
    // A custom name takes precedence over the sound's name, which the previous test expects when
    // there is none.
    EXPECT_EQ(find(find(id)->layerIDs[0])->customName, "Lead");
}

TEST_F(ArrangerTrackKinds, AMutedTrackKeepsBothLayersMuted) {
    const std::string id = addPlain("gm-24", [](Track& t) { t.isEnabled = false; });
    const auto second = arranger.convertTrackToAggregateAddingLayer(id);
    ASSERT_TRUE(second);
    // The new layer takes over the muted state; if it started enabled, adding a layer to a muted
    // track would leave one part of it switched on.
    EXPECT_FALSE(find(*second)->isEnabled);
}

TEST_F(ArrangerTrackKinds, OnlySingleTracksTakeASecondLayer) {
    const std::string parent = addAggregate();
    const std::string layer = find(parent)->layerIDs.front().string();
    Arrangement next = doc();
    Track vocal = Track::vocalSynth("Voice");
    // The vocal track is added to the track list only, without a row, which is enough for a lookup
    // by identifier. It is neither an aggregate nor a layer and is still refused, so the kind of
    // track is checked too.
    next.tracks.push_back(vocal);
    arranger.setArrangement(next);
    arranger.undoStack().reset();
    const Arrangement before = doc();
    for (const auto& id : {parent, layer, vocal.id.string(), UUID::random().string()}) {
        EXPECT_FALSE(arranger.convertTrackToAggregateAddingLayer(id));
    }
    EXPECT_EQ(doc(), before);
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_TRUE(notices.trackIDs.empty());
}

// --- Effect chains ----------------------------------------------------------------------------

TEST_F(ArrangerTrackKinds, EffectChainsMatchBySlotContentInOrder) {
    const EffectSlot eq(EffectType::eq);
    const EffectSlot reverb(EffectType::reverb);
    // The copies keep type, mix and parameters and get new identifiers, so a match shows that the
    // slot identifier is ignored.
    EffectSlot eqCopy = eq;
    eqCopy.id = UUID::random();
    EffectSlot reverbCopy = reverb;
    reverbCopy.id = UUID::random();
    EXPECT_TRUE(Arranger::effectChainsMatch({}, {}));
    EXPECT_TRUE(Arranger::effectChainsMatch({eq, reverb}, {eqCopy, reverbCopy}));
    // The same two slots in the other order do not match, so chains are compared position by
    // position and not as sets.
    EXPECT_FALSE(Arranger::effectChainsMatch({eq, reverb}, {reverbCopy, eqCopy}));
    EXPECT_FALSE(Arranger::effectChainsMatch({eq}, {eq, reverb}));
    // From here on each slot differs from the reverb in one property: mix, enabled state, a
    // parameter, and last the effect type.
    EffectSlot wetter = reverb;
    wetter.mix = 0.9f;
    EXPECT_FALSE(Arranger::effectChainsMatch({reverb}, {wetter}));
    EffectSlot off = reverb;
    off.isEnabled = false;
    EXPECT_FALSE(Arranger::effectChainsMatch({reverb}, {off}));
    EXPECT_FALSE(Arranger::effectChainsMatch({reverb}, {reverb.withParam("decay", 0.123f)}));
    EXPECT_FALSE(Arranger::effectChainsMatch({reverb}, {EffectSlot(EffectType::delay)}));
}

}  // namespace
}  // namespace qarn::track_kinds_test
