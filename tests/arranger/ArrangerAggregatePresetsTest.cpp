/*
 * Takes layer presets through an arranger: building layer tracks, appending or inserting a new
 * aggregate, replacing the layers of an existing parent, converting a plain track and exporting a
 * parent back to a preset. Tests check the returned outcome against the stored arrangement and,
 * where it matters, the undo labels, mutation log, warnings and effect buses. A second fixture
 * starts from a three-layer parent with mixed switches for the replacement cases. Conversion takes
 * layer tracks that were built beforehand by makeLayerTracks, so those two calls go in that order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/LayeredTrackTestSupport.h"
#include "arranger/RecordingPlayer.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"

namespace qarn::aggregate_presets_test {
namespace {

using testing::undoLabels;

// Sets just the name and the sound; the other fields keep their defaults, and a test overrides
// those it is about.
LayerPreset layerPreset(const std::string& name, const std::string& sound) {
    LayerPreset layer;
    layer.name = name;
    layer.soundID = sound;
    return layer;
}

TrackPreset preset(const std::string& name, std::vector<LayerPreset> layers) {
    TrackPreset p;
    p.name = name;
    p.layers = std::move(layers);
    return p;
}

// The usual valid preset: two layers whose sounds resolve without a fallback, so a test that uses
// it sees no missing-sound warnings.
TrackPreset strings() { return preset("Strings", {layerPreset("Violins", "gm-40"), layerPreset("Celli", "gm-42")}); }

// The home and the clock are declared before the arranger, so they are constructed first and
// destroyed last. Keep that order, so that both exist for the arranger's whole life.
class ArrangerAggregatePresets : public ::testing::Test {
protected:
    testing::SoundLibraryHome home;
    testing::ArrangerClock clock;
    Arranger arranger;

    const Arrangement& doc() const { return arranger.arrangement(); }
    // Gives a pointer into the current arrangement, or null when no track has the id. Look the
    // track up again after a change instead of keeping the pointer.
    const Track* find(const UUID& id) const { return testing::trackWithID(doc(), id); }
    const Track* find(const std::string& id) const { return testing::trackWithID(doc(), id); }
    // Appends plain tracks with rows; their identifiers.
    std::vector<std::string> addPlainTracks(size_t count) {
        // Works on a copy and hands it over in one go. Each track needs both an entry in tracks
        // and a row in trackOrder. Tests also rely on this leaving no undo label.
        Arrangement next = doc();
        std::vector<std::string> ids;
        for (size_t i = 0; i < count; ++i) {
            Track track("gm-0");
            ids.push_back(track.id.string());
            next.tracks.push_back(track);
            next.trackOrder.push_back(track.id.string());
        }
        arranger.setArrangement(next);
        return ids;
    }
    void edit(const std::string& id, const std::function<void(Track&)>& change) {
        testing::editTrack(arranger, id, change);
    }
    // Oldest entry first, so back() is the latest mutation and index 0 the first one since the
    // arranger was created.
    std::vector<std::string> mutationNames() const {
        std::vector<std::string> names;
        for (const auto& entry : arranger.mutationLog()) names.push_back(entry.name);
        return names;
    }
};

// --- Admission ---------------------------------------------------------------------------------

TEST_F(ArrangerAggregatePresets, AnUnknownSchemaIsRefusedByEveryWay) {
    // A valid aggregate is made first so that the replacing call below has a real parent to work
    // on, which leaves the schema as the reason for its refusal.
    auto parent = arranger.applyAggregatePreset(strings(), 0.0);
    ASSERT_TRUE(parent);
    const std::string parentID = parent->parentTrack.id.string();
    TrackPreset future = strings();
    future.schemaVersion = 2;
    const Arrangement before = doc();
    const size_t undoDepth = undoLabels(arranger).size();
    testing::LogCapture log;
    EXPECT_FALSE(arranger.applyAggregatePreset(future, 0.0));
    EXPECT_FALSE(arranger.applyAggregatePresetAtIndex(future, 0));
    // The type of the second argument selects the overload: a double appends a new aggregate at a
    // bar, and a string view names the parent whose layers are replaced.
    EXPECT_FALSE(arranger.applyAggregatePreset(future, std::string_view(parentID)));
    // One warning per refused call, in call order. Each entry point has its own tag, and the third
    // text speaks of replacing instead of applying.
    EXPECT_EQ(log.messages(LogLevel::warn), (std::vector<std::string>{
                                                "[TD-1348] 预设 schema 2 未知（当前 1）——拒绝应用",
                                                "[TD-1664] 预设 schema 2 未知（当前 1）——拒绝应用",
                                                "[TD-1365] 预设 schema 2 未知（当前 1）——拒绝替换",
                                            }));
    EXPECT_EQ(doc(), before);
    // Compared with the earlier depth rather than with zero, since creating the valid aggregate
    // has already left an undo step.
    EXPECT_EQ(undoLabels(arranger).size(), undoDepth);
}

TEST_F(ArrangerAggregatePresets, BlankNamesAndEmptyPresetsAreRefusedSilently) {
    const std::string target = addPlainTracks(1)[0];
    testing::LogCapture log;
    const Arrangement before = doc();
    // The first preset has a layer but a name made of whitespace only; the second has a name but
    // no layers. Each is refused by one condition alone.
    for (const TrackPreset& p : {preset(" \n", {layerPreset("A", "gm-0")}), preset("Empty", {})}) {
        EXPECT_FALSE(arranger.applyAggregatePreset(p, 0.0));
        EXPECT_FALSE(arranger.applyAggregatePresetAtIndex(p, 0));
        EXPECT_FALSE(arranger.applyAggregatePreset(p, std::string_view(target)));
    }
    // Called without a level, so a message of any severity would fail here, unlike the unknown
    // schema, which does warn.
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(doc(), before);
    EXPECT_TRUE(undoLabels(arranger).empty());
}

// --- Layer tracks ------------------------------------------------------------------------------

TEST_F(ArrangerAggregatePresets, LayerTracksAreFreshAndFollowTheirPresets) {
    LayerPreset violins = layerPreset("  Violins ", "gm-40");
    violins.volumeDb = -3;
    violins.glideEnabled = true;
    // The second sound is not in the library, so that layer falls back to gm-0 and its name is
    // reported. The third shows that a drum kit sound makes a drum track and that an empty name
    // stays an empty string.
    TrackPreset p = preset("Strings", {violins, layerPreset("Lost", "user-nowhere"), layerPreset("", "drumkit-0")});
    const Arrangement before = doc();
    auto built = arranger.makeLayerTracks(p);
    // Building the tracks leaves the arrangement alone; the result belongs to the caller until
    // another call inserts it.
    EXPECT_EQ(doc(), before);
    ASSERT_EQ(built.tracks.size(), 3u);
    EXPECT_EQ(built.fallbackLayerNames, std::vector<std::string>{"Lost"});
    const Track& first = built.tracks[0];
    EXPECT_EQ(first.customName, "  Violins ");  // a fresh layer takes the name as written
    EXPECT_EQ(first.soundID, "gm-40");
    EXPECT_EQ(first.volumeDb, -3);
    EXPECT_TRUE(first.glideEnabled);
    EXPECT_TRUE(first.isEnabled);
    // The tracks are not linked to a parent yet. That link appears only once they become part of
    // an aggregate.
    EXPECT_FALSE(first.aggregateID);
    EXPECT_FALSE(first.colorIndex);
    // The preset switched glide on without giving a time or range, so these are the default
    // values.
    EXPECT_EQ(first.glideTimeMs, 80);
    EXPECT_EQ(first.glideRangeSemitones, 12);
    EXPECT_EQ(built.tracks[1].soundID, "gm-0");
    EXPECT_EQ(built.tracks[2].customName, "");
    EXPECT_TRUE(built.tracks[2].isDrumTrack);
    EXPECT_NE(built.tracks[0].id, built.tracks[1].id);
    EXPECT_EQ(arranger.makeLayerTracks(preset("Empty", {})), Arranger::PresetLayerTracks{});
}

// --- A new aggregate at the end ----------------------------------------------------------------

TEST_F(ArrangerAggregatePresets, ANewAggregateLandsLastWhateverTheBar) {
    addPlainTracks(2);
    TrackPreset p = strings();
    p.name = "  Strings ";
    // Both parent values lie outside the accepted range and are limited on the way in: 10 becomes
    // 6 and -150 becomes -100.
    p.parentVolumeDb = 10;
    p.parentPanPos = -150;
    for (double bar : {0.0, 64.0}) {
        SCOPED_TRACE(bar);
        // Taken anew in each pass, because the first pass leaves its aggregate in place through
        // redo and the second starts from a longer list.
        const Arrangement before = doc();
        clock.advance(1);
        auto outcome = arranger.applyAggregatePreset(p, bar);
        ASSERT_TRUE(outcome);
        const Track& parent = outcome->parentTrack;
        EXPECT_EQ(doc().trackOrder.back(), parent.id.string());
        // The parent takes the first free index after the existing tracks, so its layers are
        // stored behind it.
        EXPECT_EQ(doc().tracks[before.tracks.size()], parent);
        // The parent's name is trimmed, whereas layer names keep their spaces.
        EXPECT_EQ(parent.customName, "Strings");
        EXPECT_EQ(parent.volumeDb, 6);
        EXPECT_EQ(parent.panPos, -100);
        ASSERT_EQ(parent.layerIDs.size(), 2u);
        EXPECT_EQ(find(parent.layerIDs[0])->customName, "Violins");
        EXPECT_EQ(find(parent.layerIDs[1])->aggregateID, parent.id);
        EXPECT_TRUE(outcome->fallbackLayerNames.empty());
        EXPECT_EQ(doc().modifiedAt, clock.now());
        EXPECT_EQ(undoLabels(arranger).back(), "createAggregate(name:layers:)");
        // One undo step takes the whole aggregate back.
        arranger.undo();
        EXPECT_EQ(doc().tracks, before.tracks);
        EXPECT_EQ(doc().trackOrder, before.trackOrder);
        // Putting the aggregate back makes the second pass append behind an existing aggregate and
        // not just behind plain rows.
        arranger.redo();
    }
    const auto names = mutationNames();
    ASSERT_GE(names.size(), 2u);
    // One call leaves two mutation entries, creation first and the preset step second, but only
    // the creation's label is on the undo stack. That is why a single undo takes everything back.
    EXPECT_EQ(names[0], "createAggregate(name:layers:)");
    EXPECT_EQ(names[1], "applyAggregatePreset(_:atBar:)");
}

TEST_F(ArrangerAggregatePresets, MissingSoundsAreReportedOnce) {
    // Three situations in one preset: a known sound, a missing user sound and a missing external
    // plug-in. Only the user sound falls back to gm-0 and is reported; the plug-in id is kept as
    // it is, without a warning.
    TrackPreset p = preset("Trio", {layerPreset("One", "gm-0"), layerPreset(" Two ", "user-nowhere"),
                                    layerPreset("Three", "ext:vst3:absent")});
    testing::LogCapture log;
    auto outcome = arranger.applyAggregatePreset(p, 0.0);
    ASSERT_TRUE(outcome);
    // The name is reported with its surrounding spaces, exactly as the preset has it, and the
    // warning text repeats it that way.
    EXPECT_EQ(outcome->fallbackLayerNames, std::vector<std::string>{" Two "});
    EXPECT_EQ(find(outcome->parentTrack.layerIDs[1])->soundID, "gm-0");
    EXPECT_EQ(find(outcome->parentTrack.layerIDs[2])->soundID, "ext:vst3:absent");
    EXPECT_EQ(log.messages(LogLevel::warn),
              std::vector<std::string>{"[TD-1348] 预设应用：1 层音色缺失回落 gm-0—— Two "});
}

// --- A new aggregate at a position -------------------------------------------------------------

TEST_F(ArrangerAggregatePresets, APositionIsClampedIntoTheDisplayOrder) {
    const auto rows = addPlainTracks(4);
    struct Case {
        int64_t index;
        size_t expected;
    };
    // With four rows the valid positions run from 0 to 4, where 4 means after the last row. So -3
    // becomes 0, 2 stays and 99 becomes 4.
    for (const Case& c : {Case{-3, 0}, Case{2, 2}, Case{99, 4}}) {
        SCOPED_TRACE(c.index);
        testing::LogCapture log;
        auto outcome = arranger.applyAggregatePresetAtIndex(strings(), c.index);
        ASSERT_TRUE(outcome);
        const auto order = doc().trackOrder;
        ASSERT_EQ(order.size(), 5u);
        EXPECT_EQ(order[c.expected], outcome->parentTrack.id.string());
        // Exactly one label in each pass, because the undo at the end of the previous pass has
        // taken the earlier one off.
        EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"applyAggregatePreset(_:atIndex:)"});
        EXPECT_EQ(mutationNames().back(), "applyAggregatePreset(_:atIndex:)");
        arranger.undo();
        // Besides checking the undo, this guarantees that the next case again starts from the same
        // four rows.
        EXPECT_EQ(doc().trackOrder, rows);
        EXPECT_TRUE(log.messages().empty());
    }
}

TEST_F(ArrangerAggregatePresets, APositionedAggregateReportsFallbacksWithItsOwnTag) {
    testing::LogCapture log;
    auto outcome = arranger.applyAggregatePresetAtIndex(preset("Solo", {layerPreset("X", "user-nowhere")}), 0);
    ASSERT_TRUE(outcome);
    // The wording differs from that of the appending call as well: it speaks of inserting a preset
    // rather than applying one.
    EXPECT_EQ(log.messages(LogLevel::warn), std::vector<std::string>{"[TD-1664] 预设插入：1 层音色缺失回落 gm-0——X"});
}

// --- Replacing layers ----------------------------------------------------------------------------

class ArrangerAggregatePresetReplacement : public ArrangerAggregatePresets {
protected:
    std::string parentID;
    std::vector<UUID> oldLayers;

    // Three layers with different switches: A is muted, B is soloed and C is untouched. The
    // replacement presets have two layers, so inheritance by position and the loss of the third
    // layer both become visible.
    void SetUp() override {
        auto outcome = arranger.applyAggregatePreset(
            preset("Pad", {layerPreset("A", "gm-48"), layerPreset("B", "gm-49"), layerPreset("C", "gm-50")}), 0.0);
        ASSERT_TRUE(outcome);
        parentID = outcome->parentTrack.id.string();
        oldLayers = outcome->parentTrack.layerIDs;
        edit(oldLayers[0].string(), [](Track& t) { t.isEnabled = false; });
        edit(oldLayers[1].string(), [](Track& t) { t.isSolo = true; });
        // Clears the steps left by the setup, so the tests can compare the undo labels with
        // exactly what their own calls add.
        arranger.undoStack().reset();
    }
};

TEST_F(ArrangerAggregatePresetReplacement, NewLayersTakeTheOldSwitchesByPosition) {
    TrackPreset two = preset("Other", {layerPreset("N1", "gm-0"), layerPreset("N2", "gm-1")});
    two.parentVolumeDb = -7;
    clock.advance(2);
    auto outcome = arranger.applyAggregatePreset(two, std::string_view(parentID));
    ASSERT_TRUE(outcome);
    // This reference and the two below point into the stored arrangement. They are last used
    // before the second replacement, after which the parent is looked up again.
    const Track& parent = *find(parentID);
    EXPECT_EQ(outcome->parentTrack, parent);
    EXPECT_EQ(parent.customName, "Pad");  // the parent keeps its own name
    EXPECT_EQ(parent.volumeDb, -7);
    ASSERT_EQ(parent.layerIDs.size(), 2u);
    const Track& n1 = *find(parent.layerIDs[0]);
    const Track& n2 = *find(parent.layerIDs[1]);
    // N1 takes over from A, which was muted but not soloed, and N2 from B, which was enabled and
    // soloed. C's switches have no successor and are dropped.
    EXPECT_FALSE(n1.isEnabled);
    EXPECT_FALSE(n1.isSolo);
    EXPECT_TRUE(n2.isEnabled);
    EXPECT_TRUE(n2.isSolo);
    // New layers are stored at the end of the track list, in preset order, so the second one is
    // the very last track.
    EXPECT_EQ(doc().tracks.back().id, n2.id);
    for (const auto& id : oldLayers) EXPECT_EQ(find(id), nullptr);
    // Matches the sound of the first old layer, not that of the new one, which is gm-0.
    EXPECT_EQ(parent.presetBaseSoundID, "gm-48");
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"applyAggregatePreset(_:replacingParentID:)"});
    EXPECT_EQ(mutationNames().back(), "applyAggregatePreset(_:replacingParentID:)");
    EXPECT_EQ(doc().modifiedAt, clock.now());

    // A second replacement keeps the recorded base sound.
    ASSERT_TRUE(arranger.applyAggregatePreset(strings(), std::string_view(parentID)));
    // By now the first replaced layer had gm-0, yet the value from the first replacement stays.
    EXPECT_EQ(find(parentID)->presetBaseSoundID, "gm-48");
}

TEST_F(ArrangerAggregatePresetReplacement, UnlistedLayersAndTheAutomationOfOldLayersGoToo) {
    Track stray("gm-0");
    // The stray track points at the parent but is missing from its layerIDs, so it can be found
    // only through its own aggregateID.
    stray.aggregateID = find(parentID)->id;
    Arrangement next = doc();
    next.tracks.push_back(stray);
    next.automation[oldLayers[2].string()] = {AutomationLane()};
    next.automation[stray.id.string()] = {AutomationLane()};
    next.automation[parentID] = {AutomationLane()};
    arranger.setArrangement(next);

    ASSERT_TRUE(arranger.applyAggregatePreset(strings(), std::string_view(parentID)));
    EXPECT_EQ(find(stray.id), nullptr);
    EXPECT_FALSE(doc().automation.contains(oldLayers[2].string()));
    EXPECT_FALSE(doc().automation.contains(stray.id.string()));
    // Only the lanes of removed layers go. The parent survives the replacement, and so does its
    // automation.
    EXPECT_TRUE(doc().automation.contains(parentID));
    // Counts by aggregateID instead of reading layerIDs, since a leftover layer that the parent
    // does not list would otherwise go unnoticed.
    size_t layers = 0;
    for (const auto& track : doc().tracks) {
        if (track.aggregateID && track.aggregateID->string() == parentID) ++layers;
    }
    EXPECT_EQ(layers, 2u);
}

TEST_F(ArrangerAggregatePresetReplacement, NewLayersJoinTheParentsEffectBus) {
    // The bus id is fetched before the replacement, so the equality below shows the new layers
    // joining that bus and not a different one.
    const auto bus = arranger.parentEffectBus(parentID);
    ASSERT_TRUE(bus);
    ASSERT_TRUE(arranger.applyAggregatePreset(strings(), std::string_view(parentID)));
    for (const auto& id : find(parentID)->layerIDs) EXPECT_EQ(find(id)->outputBusID, bus);
}

TEST_F(ArrangerAggregatePresetReplacement, OnlyAggregatesHaveLayersReplaced) {
    const std::string single = addPlainTracks(1)[0];
    const Arrangement before = doc();
    // The three refused targets are a plain track, a layer of an aggregate and an id that matches
    // nothing.
    EXPECT_FALSE(arranger.applyAggregatePreset(strings(), std::string_view(single)));
    EXPECT_FALSE(arranger.applyAggregatePreset(strings(), std::string_view(oldLayers[0].string())));
    EXPECT_FALSE(arranger.applyAggregatePreset(strings(), std::string_view("unknown")));
    EXPECT_EQ(doc(), before);
    EXPECT_TRUE(undoLabels(arranger).empty());
}

TEST_F(ArrangerAggregatePresetReplacement, TheEngineGetsTheNewSwitches) {
    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    // Discards whatever the player received while being installed, so the remaining states stem
    // from the replacement.
    player->soloMuteStates.clear();
    ASSERT_TRUE(arranger.applyAggregatePreset(strings(), std::string_view(parentID)));
    ASSERT_FALSE(player->soloMuteStates.empty());
    // The last state sent is the one the engine is left with. It must have an entry for each new
    // layer and none for the old ones, whatever the values are.
    const auto& states = player->soloMuteStates.back();
    for (const auto& id : find(parentID)->layerIDs) EXPECT_TRUE(states.contains(id.string()));
    for (const auto& id : oldLayers) EXPECT_FALSE(states.contains(id.string()));
}

// --- Converting a single track -------------------------------------------------------------------

TEST_F(ArrangerAggregatePresets, ConvertingMovesEffectsToTheOutputBus) {
    const std::string trackID = addPlainTracks(1)[0];
    ASSERT_TRUE(arranger.addBus("B"));
    const std::string busID = doc().buses[0].id.string();
    {
        Arrangement next = doc();
        // Gives the bus an effect of its own, so the test can tell whether moved effects are
        // appended, put in front or written over it.
        next.buses[0].effects = {EffectSlot(EffectType::eq)};
        arranger.setArrangement(next);
    }
    const std::vector<EffectSlot> slots{EffectSlot(EffectType::reverb), EffectSlot(EffectType::delay)};
    edit(trackID, [&](Track& t) {
        t.soundID = "gm-48";
        t.outputBusID = busID;
        t.effects = slots;
        t.blocks = {testing::blockAt(0)};
    });
    // Copied after the edit, for comparison once the track has become a parent.
    const std::vector<Block> blocks = find(trackID)->blocks;
    TrackPreset p = strings();
    p.parentPanPos = 40;
    auto built = arranger.makeLayerTracks(p);
    ASSERT_TRUE(arranger.convertTrackToAggregate_noUndo(p, built.tracks, trackID));

    const Track& track = *find(trackID);
    EXPECT_TRUE(track.isAggregate);
    EXPECT_EQ(track.presetBaseSoundID, "gm-48");
    EXPECT_EQ(track.soundID, "gm-48");
    EXPECT_EQ(track.blocks, blocks);
    EXPECT_EQ(track.panPos, 40);
    // The bus assignment moves from the track to its new layers, and the track's effects move to
    // that bus. The layers therefore run through the same effects as the track did.
    EXPECT_FALSE(track.outputBusID);
    EXPECT_TRUE(track.effects.empty());
    ASSERT_EQ(track.layerIDs.size(), 2u);
    for (const auto& id : track.layerIDs) {
        EXPECT_EQ(find(id)->outputBusID, busID);
        EXPECT_EQ(find(id)->aggregateID, track.id);
    }
    const MixBus& bus = doc().buses[0];
    // One effect was there and two are moved: the bus keeps its own first, followed by the track's
    // slots in their original order.
    ASSERT_EQ(bus.effects.size(), 3u);
    EXPECT_EQ(bus.effects[0].kind, EffectSlot(EffectType::eq).kind);
    EXPECT_EQ(bus.effects[1], slots[0]);
    EXPECT_EQ(bus.effects[2], slots[1]);
    EXPECT_EQ(bus.ownerTrackID, trackID);
    // The existing output bus is reused and becomes owned by the track, so no second bus is
    // created.
    EXPECT_EQ(doc().buses.size(), 1u);
    EXPECT_TRUE(undoLabels(arranger).size() == 1u);  // the bus creation only
}

TEST_F(ArrangerAggregatePresets, ConvertingWithoutABusMakesTheParentEffectBus) {
    const std::string trackID = addPlainTracks(1)[0];
    edit(trackID, [](Track& t) { t.effects = {EffectSlot(EffectType::reverb)}; });
    auto built = arranger.makeLayerTracks(strings());
    ASSERT_TRUE(arranger.convertTrackToAggregate_noUndo(strings(), built.tracks, trackID));
    // The track had effects but no output bus to carry them. One bus is made for it, takes the
    // reverb, and becomes the output of both layers.
    ASSERT_EQ(doc().buses.size(), 1u);
    const MixBus& bus = doc().buses[0];
    EXPECT_EQ(bus.ownerTrackID, trackID);
    EXPECT_EQ(bus.effects.size(), 1u);
    EXPECT_TRUE(find(trackID)->effects.empty());
    for (const auto& id : find(trackID)->layerIDs) EXPECT_EQ(find(id)->outputBusID, bus.id.string());
    // "gm-0" is no base sound.
    EXPECT_FALSE(find(trackID)->presetBaseSoundID);
}

TEST_F(ArrangerAggregatePresets, ConvertingWithoutEffectsTouchesNoBus) {
    const std::string trackID = addPlainTracks(1)[0];
    // This id names no bus. With no effects to move either, the conversion creates none, and the
    // dead id is neither kept on the parent nor handed to the layers.
    edit(trackID, [](Track& t) { t.outputBusID = "gone"; });
    auto built = arranger.makeLayerTracks(strings());
    ASSERT_TRUE(arranger.convertTrackToAggregate_noUndo(strings(), built.tracks, trackID));
    EXPECT_TRUE(doc().buses.empty());
    EXPECT_FALSE(find(trackID)->outputBusID);
    for (const auto& id : find(trackID)->layerIDs) EXPECT_FALSE(find(id)->outputBusID);
}

TEST_F(ArrangerAggregatePresets, ConvertingInheritsMuteAndRefusesLayers) {
    auto outcome = arranger.applyAggregatePreset(strings(), 0.0);
    ASSERT_TRUE(outcome);
    const std::string layer = outcome->parentTrack.layerIDs[0].string();
    const std::string trackID = addPlainTracks(1)[0];
    edit(trackID, [](Track& t) { t.isEnabled = false; });
    // Copied after the mute, so the comparison shows what the two refused conversions did and not
    // the edit.
    const Arrangement before = doc();
    EXPECT_FALSE(arranger.convertTrackToAggregate_noUndo(strings(), arranger.makeLayerTracks(strings()).tracks, layer));
    EXPECT_FALSE(arranger.convertTrackToAggregate_noUndo(strings(), {}, "unknown"));
    EXPECT_EQ(doc(), before);
    ASSERT_TRUE(
        arranger.convertTrackToAggregate_noUndo(strings(), arranger.makeLayerTracks(strings()).tracks, trackID));
    // The converted track was muted, so each of its new layers starts muted, although layers built
    // from a preset are otherwise enabled.
    for (const auto& id : find(trackID)->layerIDs) EXPECT_FALSE(find(id)->isEnabled);
}

// --- Export ------------------------------------------------------------------------------------

TEST_F(ArrangerAggregatePresets, ExportDescribesTheParentAndItsLayers) {
    TrackPreset p = strings();
    p.parentVolumeDb = -5;
    p.parentPanPos = 20;
    auto outcome = arranger.applyAggregatePreset(p, 0.0);
    ASSERT_TRUE(outcome);
    const std::string parentID = outcome->parentTrack.id.string();
    const Arrangement before = doc();
    auto exported = arranger.exportAggregatePreset(parentID);
    ASSERT_TRUE(exported);
    // Exporting only reads; the arrangement is the same before and after.
    EXPECT_EQ(doc(), before);
    EXPECT_EQ(exported->name, "Strings");
    EXPECT_EQ(exported->schemaVersion, 1);
    EXPECT_EQ(exported->version, "1");
    EXPECT_TRUE(exported->author.empty());
    EXPECT_TRUE(exported->macros.empty());
    EXPECT_TRUE(exported->mappedSoundIDs.empty());
    EXPECT_EQ(exported->parentVolumeDb, -5);
    EXPECT_EQ(exported->parentPanPos, 20);
    ASSERT_EQ(exported->layers.size(), 2u);
    EXPECT_EQ(exported->layers[0].name, "Violins");
    EXPECT_EQ(exported->layers[1].soundID, "gm-42");
    // The export is a preset in its own right, with an id different from that of the preset the
    // aggregate came from.
    EXPECT_NE(exported->id, p.id);

    edit(parentID, [](Track& t) { t.customName.reset(); });
    // A parent without a custom name is exported under a fixed fallback name, so the result does
    // not have a blank name, which applying would refuse.
    EXPECT_EQ(arranger.exportAggregatePreset(parentID)->name, "聚合轨");
    // The list is not empty but names no existing track. With no layer to describe, there is
    // nothing to export.
    edit(parentID, [](Track& t) { t.layerIDs = {UUID::random()}; });
    EXPECT_FALSE(arranger.exportAggregatePreset(parentID));
    EXPECT_FALSE(arranger.exportAggregatePreset(outcome->parentTrack.layerIDs[0].string()));
    EXPECT_FALSE(arranger.exportAggregatePreset("unknown"));
}

TEST_F(ArrangerAggregatePresets, AnExportedPresetRebuildsTheSameLayers) {
    LayerPreset layer = layerPreset("Bright", "gm-48");
    // Values away from the defaults, so a field lost in the export would show up as a difference
    // after the second application.
    layer.volumeDb = -2;
    layer.filter = LayerFilter{30, 90, 1, 127, 12};
    layer.glideTimeMs = 200;
    auto outcome = arranger.applyAggregatePreset(preset("Round", {layer}), 0.0);
    ASSERT_TRUE(outcome);
    auto exported = arranger.exportAggregatePreset(outcome->parentTrack.id.string());
    ASSERT_TRUE(exported);
    auto again = arranger.applyAggregatePreset(*exported, 0.0);
    ASSERT_TRUE(again);
    Track first = *find(outcome->parentTrack.layerIDs[0]);
    Track second = *find(again->parentTrack.layerIDs[0]);
    // The two layers are separate tracks under separate parents, so their id and aggregateID must
    // differ. Aligning these two fields on the copies lets the comparison cover the rest of the
    // track.
    second.id = first.id;
    second.aggregateID = first.aggregateID;
    EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace qarn::aggregate_presets_test
