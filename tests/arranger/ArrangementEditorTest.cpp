/*
 * Checks the edits that remove tracks and blocks or move blocks within an arrangement. The editor
 * changes the document passed to it and calls an undo hook; most tests count those calls, and the
 * last one runs the hook an Arranger installs. Besides the direct result, the tests pin down the
 * repairs that follow an edit: layer lists, track order, automation, the chord voice, and the
 * change time. They also fix which edits without effect still cost an undo step.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "arranger/ArrangementEditor.h"
#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "platform/Unicode.h"
#include "support/LogCapture.h"

namespace qarn {
namespace {

using testing::ArrangerClock;
using testing::blockAt;

// An editor whose undo hook counts its calls.
struct CountingEditor {
    CountingEditor() {
        editor.pushUndo = [this] { ++pushes; };
    }
    ArrangementEditor editor;
    int pushes = 0;
};

std::vector<std::string> ids(const std::vector<Track>& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks) out.push_back(t.id.string());
    return out;
}

std::vector<double> starts(const Track& track) {
    std::vector<double> out;
    for (const auto& b : track.blocks) out.push_back(b.startTick);
    return out;
}

// A layered parent with two layers, a plain track and an audio track, all in the track order,
// each with an automation lane.
struct LayeredSong {
    LayeredSong() {
        parent.isAggregate = true;
        layerA.aggregateID = parent.id;
        layerB.aggregateID = parent.id;
        parent.layerIDs = {layerA.id, layerB.id};
        doc.tracks = {parent, layerA, layerB, plain};
        audio = testing::makeAudioTrack();
        doc.audioTracks = {audio};
        doc.trackOrder = {parent.id.string(), plain.id.string(), audio.id.string()};
        for (const auto& id : {parent.id, layerA.id, layerB.id, plain.id, audio.id}) {
            doc.automation[id.string()] = {AutomationLane()};
        }
        doc.sections.resize(1);
        doc.chords = {ChordSlot()};
    }
    Track parent;
    Track layerA;
    Track layerB;
    Track plain;
    AudioTrackItem audio;
    Arrangement doc;
};

TEST(ArrangementEditor, RemovingALayeredParentTakesItsLayersInOneStep) {
    ArrangerClock clock;
    CountingEditor e;
    LayeredSong song;
    // The chord voice points at a layer, not at the removed track itself, to show that references
    // to layers removed along with the parent are cleared as well.
    song.doc.chordVoiceTrackID = song.layerB.id.string();
    // Another parent that lists the removed parent among its layers is repaired.
    Track outer;
    outer.isAggregate = true;
    outer.layerIDs = {song.parent.id, song.plain.id};
    song.doc.tracks.push_back(outer);
    // Moves the clock on so that the change time checked at the end can come from this edit alone.
    clock.advance(4);

    e.editor.removeTrack(song.parent.id.string(), song.doc);
    EXPECT_EQ(e.pushes, 1);
    // Three of the five tracks go in a single undo step. The other parent stays, and its layer
    // list loses just the removed identifier.
    EXPECT_EQ(ids(song.doc.tracks), (std::vector<std::string>{song.plain.id.string(), outer.id.string()}));
    EXPECT_EQ(song.doc.tracks[1].layerIDs, std::vector<UUID>{song.plain.id});
    EXPECT_EQ(song.doc.trackOrder, (std::vector<std::string>{song.plain.id.string(), song.audio.id.string()}));
    // Of five automation entries, those of the plain track and the audio track remain.
    EXPECT_EQ(song.doc.automation.size(), 2u);
    EXPECT_TRUE(song.doc.automation.count(song.plain.id.string()));
    EXPECT_FALSE(song.doc.chordVoiceTrackID);
    EXPECT_EQ(song.doc.sections.size(), 1u);
    EXPECT_EQ(song.doc.chords.size(), 1u);
    EXPECT_EQ(song.doc.modifiedAt, clock.now());
}

TEST(ArrangementEditor, RemovingALayerRepairsItsParent) {
    CountingEditor e;
    LayeredSong song;
    Track layerC;
    layerC.aggregateID = song.parent.id;
    // The layer to be removed stands in the middle, so the check also shows that the remaining
    // layers keep their order.
    song.doc.tracks[0].layerIDs = {song.layerB.id, layerC.id, song.layerA.id};
    song.doc.tracks.push_back(layerC);

    e.editor.removeTrack(layerC.id.string(), song.doc);
    EXPECT_EQ(e.pushes, 1);
    EXPECT_EQ(song.doc.tracks[0].layerIDs, (std::vector<UUID>{song.layerB.id, song.layerA.id}));
    EXPECT_EQ(song.doc.tracks.size(), 4u);
}

TEST(ArrangementEditor, IdentifiersThatNameNoTrackChangeNothingAndWarn) {
    LayeredSong song;
    // Identifiers are matched with regard to case: a lowercased identifier of an existing track
    // finds nothing, just like a random one.
    for (const std::string& id : {unicode::lowercased(song.plain.id.string()),
                                  unicode::lowercased(song.audio.id.string()), UUID::random().string()}) {
        SCOPED_TRACE(id);
        CountingEditor e;
        testing::LogCapture log;
        Arrangement doc = song.doc;
        e.editor.removeTrack(id, doc);
        EXPECT_EQ(e.pushes, 0);
        // The whole document is compared, so a lookup that fails must leave it untouched, with no
        // undo step and exactly one warning.
        EXPECT_EQ(doc, song.doc);
        EXPECT_EQ(log.messages(LogLevel::warn),
                  std::vector<std::string>{"[TD-1348] 删轨 no-op：目标不存在或悬空 " + id});
    }
}

TEST(ArrangementEditor, ALayerWhoseParentIsGoneIsRemovedAlone) {
    // The removal planner lets such a layer go on its own rather than leaving it undeletable.
    CountingEditor e;
    LayeredSong song;
    // The layer's parent identifier matches no track, so there is no layer list to repair.
    Track orphan;
    orphan.aggregateID = UUID::random();
    song.doc.tracks.push_back(orphan);
    e.editor.removeTrack(orphan.id.string(), song.doc);
    EXPECT_EQ(e.pushes, 1);
    EXPECT_EQ(song.doc.tracks.size(), 4u);
    EXPECT_FALSE(song.doc.track(orphan.id.string()));
}

TEST(ArrangementEditor, RemovingAnAudioTrackKeepsTheChordVoice) {
    CountingEditor e;
    LayeredSong song;
    song.doc.chordVoiceTrackID = song.audio.id.string();
    e.editor.removeTrack(song.audio.id.string(), song.doc);
    EXPECT_EQ(e.pushes, 1);
    EXPECT_TRUE(song.doc.audioTracks.empty());
    EXPECT_EQ(song.doc.trackOrder, (std::vector<std::string>{song.parent.id.string(), song.plain.id.string()}));
    EXPECT_FALSE(song.doc.automation.count(song.audio.id.string()));
    // The reference stays even though its audio track is gone, unlike a reference to a removed
    // layer, which is cleared.
    EXPECT_EQ(song.doc.chordVoiceTrackID, song.audio.id.string());
}

// Sections and chords are cleared when neither tracks nor audio tracks are left, so the order of
// the two removals matters to what each check sees.
TEST(ArrangementEditor, RemovingTheLastTrackClearsSectionsAndChords) {
    CountingEditor e;
    Arrangement doc;
    Track only;
    doc.tracks = {only};
    AudioTrackItem audio = testing::makeAudioTrack();
    doc.audioTracks = {audio};
    doc.sections.resize(2);
    doc.chords = {ChordSlot()};

    e.editor.removeTrack(only.id.string(), doc);
    EXPECT_EQ(doc.sections.size(), 2u);  // the audio track remains
    EXPECT_EQ(doc.chords.size(), 1u);
    e.editor.removeTrack(audio.id.string(), doc);
    EXPECT_TRUE(doc.sections.empty());
    EXPECT_TRUE(doc.chords.empty());
    EXPECT_EQ(e.pushes, 2);
}

TEST(ArrangementEditor, RangeRemovalTestsOnlyBlockStarts) {
    ArrangerClock clock;
    CountingEditor e;
    Arrangement doc;
    Track track;
    // Bars 1 to 2 cover ticks [1920, 3840). The first block starts at 960 and reaches to 2880, yet
    // stays because its start lies outside; 3839 is the last start that is removed and 3840 the
    // first that is kept.
    track.blocks = {blockAt(960, 1920), blockAt(1920), blockAt(3839), blockAt(3840)};
    doc.tracks = {track};
    clock.advance(1);

    e.editor.removeBlocksInRange(track.id.string(), 1, 2, doc);
    EXPECT_EQ(starts(doc.tracks[0]), (std::vector<double>{960, 3840}));
    EXPECT_EQ(doc.modifiedAt, clock.now());

    // A reversed range removes nothing but stamps; a missing track still costs an undo step.
    clock.advance(1);
    e.editor.removeBlocksInRange(track.id.string(), 2, 1, doc);
    EXPECT_EQ(starts(doc.tracks[0]).size(), 2u);
    const Arrangement before = doc;
    e.editor.removeBlocksInRange(UUID::random().string(), 0, 100, doc);
    EXPECT_EQ(doc, before);
    // All three calls pushed, including the reversed range and the unknown track.
    EXPECT_EQ(e.pushes, 3);
}

TEST(ArrangementEditor, RemoveBlockRemovesTheFirstMatchAndAlwaysPushes) {
    CountingEditor e;
    Arrangement doc;
    Track first;
    Track second;
    // The same block, with one identifier, is placed in two tracks; the removal stops at the first
    // track that holds it.
    Block shared = blockAt(0);
    first.blocks = {blockAt(100), shared};
    second.blocks = {shared};
    doc.tracks = {first, second};

    e.editor.removeBlock(shared.id.string(), doc);
    EXPECT_EQ(starts(doc.tracks[0]), std::vector<double>{100});
    EXPECT_EQ(doc.tracks[1].blocks.size(), 1u);

    const Arrangement before = doc;
    e.editor.removeBlock(UUID::random().string(), doc);
    EXPECT_EQ(doc, before);
    // The second push comes from an identifier that matched nothing, so the hook runs whether or
    // not a block is found.
    EXPECT_EQ(e.pushes, 2);
}

// In contrast to the single removal, a block found in several tracks is taken out of all of them,
// and one call makes one undo step.
TEST(ArrangementEditor, RemoveBlocksTakesEveryMatch) {
    ArrangerClock clock;
    CountingEditor e;
    Arrangement doc;
    Track first;
    Track second;
    Block a = blockAt(0);
    Block b = blockAt(1920);
    first.blocks = {a, blockAt(960), b};
    second.blocks = {b};
    doc.tracks = {first, second};

    const Arrangement untouched = doc;
    // An empty set returns early without an undo step. A set whose identifiers match nothing does
    // not: below, it still pushes and stamps the change time.
    e.editor.removeBlocks({}, doc);
    EXPECT_EQ(doc, untouched);
    EXPECT_EQ(e.pushes, 0);

    e.editor.removeBlocks({a.id.string(), b.id.string()}, doc);
    EXPECT_EQ(starts(doc.tracks[0]), std::vector<double>{960});
    EXPECT_TRUE(doc.tracks[1].blocks.empty());

    clock.advance(7);
    e.editor.removeBlocks({UUID::random().string()}, doc);
    EXPECT_EQ(e.pushes, 2);
    EXPECT_EQ(doc.modifiedAt, clock.now());
}

TEST(ArrangementEditor, MoveBlocksShiftsInBarsAndClampsRows) {
    // Source and target are row indexes into the document's tracks, with layers counted as rows of
    // their own.
    struct Case {
        const char* name;
        size_t sourceTrack;
        double startTick;
        double deltaBars;
        int64_t deltaTracks;
        size_t targetTrack;
        double newStart;
    };
    // Rows: 0 plain, 1 layered parent, 2 its layer, 3 plain.
    const Case cases[] = {
        {"earlier than bar 0", 0, 2 * 1920, -10, 0, 0, 0},
        {"past the last row", 3, 0, 0, 3, 3, 0},
        {"before the first row", 0, 0, 1, -1, 0, 1920},
        {"onto a layer lands on its parent", 0, 0, 0, 2, 1, 0},
        {"fraction of a bar kept", 3, 960, 1.5, -2, 1, 960 + 1.5 * 1920},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingEditor e;
        Arrangement doc;
        Track plain;
        Track parent;
        parent.isAggregate = true;
        Track layer;
        layer.aggregateID = parent.id;
        parent.layerIDs = {layer.id};
        Track last;
        doc.tracks = {plain, parent, layer, last};
        Block moved = blockAt(c.startTick);
        // The block is added to the document's own copy of the track, after the tracks have been
        // copied in.
        doc.tracks[c.sourceTrack].blocks.push_back(moved);

        e.editor.moveBlocks({moved.id.string()}, c.deltaBars, c.deltaTracks, doc);
        EXPECT_EQ(e.pushes, 1);
        ASSERT_EQ(doc.tracks[c.targetTrack].blocks.size(), 1u);
        EXPECT_EQ(doc.tracks[c.targetTrack].blocks[0].id, moved.id);
        EXPECT_EQ(doc.tracks[c.targetTrack].blocks[0].startTick, c.newStart);
        EXPECT_EQ(doc.tracks[c.targetTrack].blocks[0].lengthTicks, moved.lengthTicks);
    }
}

TEST(ArrangementEditor, MoveBlocksAcrossATimeSignatureChangeCountsBars) {
    CountingEditor e;
    Arrangement doc;
    // Bar 0 lasts 1920 ticks and the 3/4 bars after it 1440.
    doc.timeSignatures = {TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(1920, 3, 4)};
    Track track;
    Block block = blockAt(0);
    track.blocks = {block};
    doc.tracks = {track};
    e.editor.moveBlocks({block.id.string()}, 2, 0, doc);
    // Bar 2 begins after one bar of each kind, at 3360. A fixed 1920 ticks per bar would give
    // 3840.
    EXPECT_EQ(doc.tracks[0].blocks[0].startTick, 1920 + 1440);
}

TEST(ArrangementEditor, MoveBlocksSortsEveryTrackStably) {
    CountingEditor e;
    Arrangement doc;
    Track first;
    Track second;
    Block moved = blockAt(0);
    Block late = blockAt(3840);
    Block sameStartA = blockAt(1920);
    Block sameStartB = blockAt(1920);
    first.blocks = {moved};
    // The target track starts out of order, so blocks that were not moved must be sorted too.
    second.blocks = {late, sameStartA, sameStartB};
    doc.tracks = {first, second};

    e.editor.moveBlocks({moved.id.string()}, 1, 1, doc);
    const auto& blocks = doc.tracks[1].blocks;
    ASSERT_EQ(blocks.size(), 4u);
    // Three blocks now start at 1920. The two that were there keep their order and the newcomer
    // follows them, which holds if it is appended before a stable sort.
    EXPECT_EQ(blocks[0].id, sameStartA.id);
    EXPECT_EQ(blocks[1].id, sameStartB.id);
    EXPECT_EQ(blocks[2].id, moved.id);
    EXPECT_EQ(blocks[3].id, late.id);
    EXPECT_TRUE(doc.tracks[0].blocks.empty());
}

TEST(ArrangementEditor, MoveBlocksWithNothingToDoRecordsNothing) {
    CountingEditor e;
    Arrangement doc;
    Track track;
    Block block = blockAt(0);
    track.blocks = {block};
    doc.tracks = {track};
    const Arrangement before = doc;
    // Either condition is enough to stop early: no movement in bars or rows, or no identifiers.
    e.editor.moveBlocks({block.id.string()}, 0, 0, doc);
    e.editor.moveBlocks({}, 3, 1, doc);
    EXPECT_EQ(doc, before);
    EXPECT_EQ(e.pushes, 0);
}

// The hook may be left unset; the edit then runs as usual and calls nothing.
TEST(ArrangementEditor, WithoutAHookEditsRunWithoutUndo) {
    ArrangementEditor editor;
    Arrangement doc;
    Track track;
    track.blocks = {blockAt(0)};
    doc.tracks = {track};
    editor.removeBlocksInRange(track.id.string(), 0, 1, doc);
    EXPECT_TRUE(doc.tracks[0].blocks.empty());
}

TEST(ArrangementEditor, TheArrangersHookRecordsTheDocumentItStillPublishes) {
    Arranger arranger;
    Arrangement doc;
    Track track;
    doc.tracks = {track};
    arranger.setArrangement(doc);
    // The edit works on a copy while the arranger still publishes the old document, which is what
    // its hook records. Publishing the copy first would put the document without the track on the
    // undo stack.
    Arrangement copy = arranger.arrangement();
    arranger.arrangementEditor().removeTrack(track.id.string(), copy);
    arranger.setArrangement(copy);
    EXPECT_EQ(arranger.undoReportingAction(), "init()");
    // Undo brings the track back, which shows that the state from before the removal was recorded.
    EXPECT_EQ(arranger.arrangement().tracks.size(), 1u);
}

}  // namespace
}  // namespace qarn
