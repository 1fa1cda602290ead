/*
 * Checks how an Arranger removes, clears and reorders tracks, and how it stores the master level
 * and mute. Most tests load the document of RemovalSong, run one or more calls and compare the
 * tracks, the display order, the undo labels or depth, and the mutation log. removeTracks takes a
 * different path for one distinct identifier than for several, which shows in the labels and
 * messages, so both paths are tested. Removal has to keep dependent data in step: layers, rows,
 * automation lanes and the chord voice.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/BlockEditTestSupport.h"
#include "arranger/RecordingPlayer.h"
#include "support/LogCapture.h"

namespace qarn {
namespace {

using testing::ArrangerClock;
using testing::songHolding;

// A layered parent with two layers, two plain tracks and two audio tracks, each with a lane;
// sections and chords present.
struct RemovalSong {
    RemovalSong() {
        // The links between parent and layers have to be set before songHolding is called, because
        // the document receives copies. Changing parent or layerA afterwards does not reach doc.
        parent.isAggregate = true;
        layerA.aggregateID = parent.id;
        layerB.aggregateID = parent.id;
        parent.layerIDs = {layerA.id, layerB.id};
        doc = songHolding({parent, layerA, layerB, plainA, plainB});
        audioA = testing::makeAudioTrack("A");
        audioB = testing::makeAudioTrack("B");
        doc.audioTracks = {audioA, audioB};
        doc.trackOrder.push_back(audioA.id.string());
        doc.trackOrder.push_back(audioB.id.string());
        // Runs after the audio rows are appended, so the audio tracks get a lane as well.
        for (const auto& id : doc.trackOrder) doc.automation[id] = {AutomationLane()};
        // One section and one chord are present so that tests can tell an operation that empties
        // them from one that leaves them alone.
        doc.sections.resize(1);
        doc.chords = {ChordSlot()};
    }
    // Lists tracks in document order and includes layers, unlike trackOrder; audio tracks are not
    // part of it.
    std::vector<std::string> midiIDs(const Arrangement& a) const {
        std::vector<std::string> ids;
        for (const auto& t : a.tracks) ids.push_back(t.id.string());
        return ids;
    }
    Track parent;
    Track layerA;
    Track layerB;
    Track plainA;
    Track plainB;
    AudioTrackItem audioA;
    AudioTrackItem audioB;
    Arrangement doc;
};

TEST(ArrangerTrackOrder, OneDistinctIdentifierIsASingleRemoval) {
    RemovalSong song;
    Arranger arranger;
    arranger.setArrangement(song.doc);
    // Duplicates are dropped before the path is chosen, so naming one track twice takes the single
    // removal and leaves one undo step. Of the five tracks, four remain.
    arranger.removeTracks({song.plainA.id.string(), song.plainA.id.string()});
    EXPECT_EQ(arranger.arrangement().tracks.size(), 4u);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"init()"});
    EXPECT_EQ(testing::logNames(arranger), (std::vector<std::string>{"removeTrack(byID:)", "removeTrack(byID:)"}));

    arranger.removeTracks({song.audioA.id.string()});
    EXPECT_EQ(arranger.arrangement().audioTracks.size(), 1u);
    EXPECT_EQ(testing::undoLabels(arranger).back(), "removeAudioTrack(byID:)");

    testing::LogCapture log;
    const std::string ghost = UUID::random().string();
    const size_t depth = arranger.undoStack().depth();
    // An unknown identifier is reported and an empty list is silent; neither may add an undo step.
    arranger.removeTracks({ghost});
    arranger.removeTracks({});
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[TD-1348] 批量删轨 no-op：目标不存在 " + ghost});
}

TEST(ArrangerTrackOrder, SeveralTracksGoInOneStepWithTheirLayers) {
    ArrangerClock clock;
    RemovalSong song;
    // layerB is not named in the removal below, but it goes with its parent, so the chord voice
    // pointing to it must be cleared too.
    song.doc.chordVoiceTrackID = song.layerB.id.string();
    Arranger arranger;
    arranger.setArrangement(song.doc);
    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    // Drops whatever attaching the player has recorded, so that the states checked below come from
    // the removal.
    player->soloMuteStates.clear();
    // Moves time on from the setup, so the modifiedAt check shows that the removal itself set the
    // timestamp.
    clock.advance(1);

    arranger.removeTracks({song.parent.id.string(), song.plainA.id.string(), song.audioB.id.string()});
    const auto& doc = arranger.arrangement();
    EXPECT_EQ(song.midiIDs(doc), std::vector<std::string>{song.plainB.id.string()});
    ASSERT_EQ(doc.audioTracks.size(), 1u);
    EXPECT_EQ(doc.audioTracks[0].id, song.audioA.id);
    EXPECT_EQ(doc.trackOrder, (std::vector<std::string>{song.plainB.id.string(), song.audioA.id.string()}));
    // Lanes exist for five rows: the parent, two plain tracks and two audio tracks. Removing three
    // of them leaves the lanes of plainB and audioA.
    EXPECT_EQ(doc.automation.size(), 2u);
    EXPECT_FALSE(doc.chordVoiceTrackID);
    // Sections stay because tracks remain; they are emptied only when the last track goes.
    EXPECT_EQ(doc.sections.size(), 1u);
    EXPECT_EQ(doc.modifiedAt, clock.now());
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"removeTracks(ids:)"});
    EXPECT_EQ(testing::logNames(arranger), (std::vector<std::string>{"removeTracks(ids:)", "removeTracks(ids:)"}));
    ASSERT_FALSE(player->soloMuteStates.empty());
    EXPECT_EQ(player->soloMuteStates.back().size(), 2u);

    // A single undo has to bring back everything the removal touched, including the order, the
    // lanes and the chord voice.
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tracks, song.doc.tracks);
    EXPECT_EQ(arranger.arrangement().trackOrder, song.doc.trackOrder);
    EXPECT_EQ(arranger.arrangement().automation, song.doc.automation);
    EXPECT_EQ(arranger.arrangement().chordVoiceTrackID, song.layerB.id.string());
}

TEST(ArrangerTrackOrder, TwoLayersOfOneParentBothLeaveItsList) {
    RemovalSong song;
    Arranger arranger;
    arranger.setArrangement(song.doc);
    // plainB is named as well, so the parent's list is updated for two layers in the middle of a
    // mixed batch. The parent itself stays as an aggregate without layers.
    arranger.removeTracks({song.layerA.id.string(), song.layerB.id.string(), song.plainB.id.string()});
    const auto& doc = arranger.arrangement();
    EXPECT_EQ(song.midiIDs(doc), (std::vector<std::string>{song.parent.id.string(), song.plainA.id.string()}));
    EXPECT_TRUE(doc.tracks[0].layerIDs.empty());
}

TEST(ArrangerTrackOrder, RemovingEveryTrackEmptiesSectionsAndChordsButClearingDoesNot) {
    RemovalSong song;
    std::vector<std::string> all = song.doc.trackOrder;
    Arranger arranger;
    arranger.setArrangement(song.doc);
    // Removing every track by identifier also empties sections and chords, whereas
    // clearProjectTracks below keeps both.
    arranger.removeTracks(all);
    EXPECT_TRUE(arranger.arrangement().tracks.empty());
    EXPECT_TRUE(arranger.arrangement().audioTracks.empty());
    EXPECT_TRUE(arranger.arrangement().sections.empty());
    EXPECT_TRUE(arranger.arrangement().chords.empty());

    Arranger clearing;
    clearing.setArrangement(song.doc);
    const auto counts = clearing.clearProjectTracks();
    // Five counts the parent, its two layers and the two plain tracks; two counts the audio
    // tracks.
    EXPECT_EQ(counts, (Arranger::RemovedTrackCounts{5, 2}));
    const auto& doc = clearing.arrangement();
    EXPECT_TRUE(doc.tracks.empty());
    EXPECT_TRUE(doc.trackOrder.empty());
    EXPECT_TRUE(doc.automation.empty());
    EXPECT_EQ(doc.sections.size(), 1u);
    EXPECT_EQ(doc.chords.size(), 1u);
    EXPECT_EQ(testing::undoLabels(clearing), std::vector<std::string>{"clearProjectTracks()"});
    // With nothing left to clear, the counts are zero and no second undo step is added.
    EXPECT_EQ(clearing.clearProjectTracks(), (Arranger::RemovedTrackCounts{0, 0}));
    EXPECT_EQ(clearing.undoStack().depth(), 1u);
}

TEST(ArrangerTrackOrder, UnknownIdentifiersAmongSeveralAreReportedAndSkipped) {
    testing::LogCapture log;
    RemovalSong song;
    Arranger arranger;
    arranger.setArrangement(song.doc);
    const std::string ghost = UUID::random().string();
    // One unknown identifier does not stop the batch: plainA is still removed. The message is
    // worded differently from the one for a single unknown identifier.
    arranger.removeTracks({ghost, song.plainA.id.string()});
    EXPECT_EQ(arranger.arrangement().tracks.size(), 4u);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[TD-1348] 批量删轨 no-op：目标不存在或悬空 " + ghost});

    const size_t depth = arranger.undoStack().depth();
    arranger.removeTracks({ghost, UUID::random().string()});
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    // The capture is not cleared in between, so this is the one earlier message plus one for each
    // of the two unknown identifiers.
    EXPECT_EQ(log.messages().size(), 3u);
}

TEST(ArrangerTrackOrder, AnOrphanedLayerCanBeRemoved) {
    Track orphan;
    orphan.aggregateID = UUID::random();
    Track other;
    Track another;
    // One identifier takes the single path and two take the batch path; each must remove a layer
    // whose parent does not exist, in one undo step.
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "with another track" : "alone");
        Arranger arranger;
        arranger.setArrangement(songHolding({orphan, other, another}));
        std::vector<std::string> ids{orphan.id.string()};
        if (batch) ids.push_back(another.id.string());
        arranger.removeTracks(ids);
        const auto& tracks = arranger.arrangement().tracks;
        EXPECT_TRUE(std::none_of(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == orphan.id; }));
        EXPECT_EQ(arranger.undoStack().depth(), 1u);
    }
}

TEST(ArrangerTrackOrder, DeletingALayerTakesItsWholeLayeredTrack) {
    RemovalSong song;
    Arranger arranger;
    arranger.setArrangement(song.doc);
    // deleteTracks replaces a layer by its parent and so removes the whole aggregate, while
    // removeTracks takes only the layer named.
    arranger.deleteTracks({song.layerA.id.string()});
    EXPECT_EQ(song.midiIDs(arranger.arrangement()),
              (std::vector<std::string>{song.plainA.id.string(), song.plainB.id.string()}));

    // A layer whose parent is gone stays; the missing parent is reported.
    testing::LogCapture log;
    Track orphan;
    const UUID missing = UUID::random();
    orphan.aggregateID = missing;
    Arranger orphaned;
    orphaned.setArrangement(songHolding({orphan}));
    const std::string ghost = UUID::random().string();
    // The orphan is replaced by its missing parent, so there is nothing to remove and the orphan
    // stays. The unknown identifier is reported first, while identifiers are being replaced, and
    // the missing parent afterwards, by the removal.
    orphaned.deleteTracks({orphan.id.string(), ghost});
    EXPECT_EQ(orphaned.arrangement().tracks.size(), 1u);
    EXPECT_EQ(orphaned.undoStack().depth(), 0u);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[TD-1499] 批量删轨 no-op：目标不存在或悬空 " + ghost,
                                                        "[TD-1348] 批量删轨 no-op：目标不存在 " + missing.string()}));
}

TEST(ArrangerTrackOrder, RemovingAnUnknownAudioTrackStillRecords) {
    ArrangerClock clock;
    RemovalSong song;
    song.doc.chordVoiceTrackID = song.audioA.id.string();
    Arranger arranger;
    arranger.setArrangement(song.doc);
    clock.advance(1);
    // Unlike removeTracks, this call does not check first that the track exists: an unknown
    // identifier still leaves an undo step, a log entry and a new timestamp.
    arranger.removeAudioTrack(UUID::random().string());
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"removeAudioTrack(byID:)"});
    EXPECT_EQ(testing::logNames(arranger), std::vector<std::string>{"removeAudioTrack(byID:)"});
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(arranger.arrangement().audioTracks.size(), 2u);

    arranger.removeAudioTrack(song.audioA.id.string());
    EXPECT_EQ(arranger.arrangement().audioTracks.size(), 1u);
    EXPECT_EQ(arranger.arrangement().automation.count(song.audioA.id.string()), 0u);
    EXPECT_EQ(std::count(arranger.arrangement().trackOrder.begin(), arranger.arrangement().trackOrder.end(),
                         song.audioA.id.string()),
              0);
    // The chord voice is left to the caller.
    EXPECT_EQ(arranger.arrangement().chordVoiceTrackID, song.audioA.id.string());
}

TEST(ArrangerTrackOrder, MovingATrackRewritesTheWholeDisplayOrder) {
    RemovalSong song;
    // The stored order names a layer and a stale identifier and misses plainB.
    song.doc.trackOrder = {song.audioA.id.string(), song.layerA.id.string(), "STALE", song.parent.id.string(),
                           song.plainA.id.string()};
    Arranger arranger;
    arranger.setArrangement(song.doc);
    // The display order is taken before the move, with the stored order's gaps and leftovers
    // already resolved, and serves as the basis for the expected result.
    const auto before = arranger.arrangement().userTrackDisplayOrder();
    const std::string moving = song.plainA.id.string();

    // A negative target is clamped to the first row. The stored order is then replaced by the full
    // display order, so the stale entry and the layer disappear and plainB gains a row.
    arranger.moveTrack(moving, -5);
    auto expected = before;
    expected.erase(std::find(expected.begin(), expected.end(), moving));
    expected.insert(expected.begin(), moving);
    EXPECT_EQ(arranger.arrangement().trackOrder, expected);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"moveTrack(id:toIndex:)"});
    EXPECT_EQ(testing::logNames(arranger),
              (std::vector<std::string>{"moveTrack(id:toIndex:)", "moveTrack(id:toIndex:)"}));

    arranger.moveTrack(moving, 1000);
    EXPECT_EQ(arranger.arrangement().trackOrder.back(), moving);

    const size_t depth = arranger.undoStack().depth();
    const auto current = arranger.arrangement().trackOrder;
    // The first call moves the track to the place it already has, the second names a layer, which
    // has no row, and the third an unknown track. None of them may add an undo step or touch the
    // order.
    arranger.moveTrack(moving, static_cast<int64_t>(current.size()) - 1);
    arranger.moveTrack(song.layerA.id.string(), 0);
    arranger.moveTrack(UUID::random().string(), 0);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    EXPECT_EQ(arranger.arrangement().trackOrder, current);
}

TEST(ArrangerTrackOrder, MasterLevelIsClampedAndRecordedWithoutUndo) {
    ArrangerClock clock;
    Arranger arranger;
    struct Case {
        float given;
        float stored;
        size_t logSize;
    };
    // Levels are clamped to -120 through 6, and the given value, not the clamped one, is compared
    // with the stored level. So 12 stores 6 and is logged again when repeated, because 12 differs
    // from 6, while a given 6 adds no entry. Not-a-number ends at the lower limit and infinity at
    // the upper one. The log sizes are running totals, as all cases share one arranger.
    for (const auto& c :
         {Case{12, 6, 1}, Case{12, 6, 2}, Case{6, 6, 2}, Case{-200, -120, 3}, Case{-3.5f, -3.5f, 4},
          Case{std::numeric_limits<float>::quiet_NaN(), -120, 5}, Case{std::numeric_limits<float>::infinity(), 6, 6}}) {
        clock.advance(1);
        arranger.setMasterVolume(c.given);
        EXPECT_EQ(arranger.arrangement().masterVolumeDb, c.stored) << c.given;
        EXPECT_EQ(arranger.mutationLog().size(), c.logSize) << c.given;
    }
    EXPECT_EQ(arranger.mutationLog().back().name, "setMasterVolume(_:)");
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());

    arranger.setMasterMuted(true);
    // The repeated call changes nothing and is not logged, so the six entries from the level
    // changes grow to seven and not eight.
    arranger.setMasterMuted(true);
    EXPECT_TRUE(arranger.arrangement().masterMuted);
    EXPECT_EQ(arranger.mutationLog().size(), 7u);
    EXPECT_EQ(arranger.mutationLog().back().name, "setMasterMuted(_:)");
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
}

}  // namespace
}  // namespace qarn
