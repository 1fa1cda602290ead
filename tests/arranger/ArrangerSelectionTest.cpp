/*
 * Checks the edits that act on a mixed selection of blocks on tracks and clips on audio tracks:
 * duplicate, split, paste, move and remove. A test builds an Arrangement, hands it to an Arranger
 * with setArrangement, passes the selection as id strings, and reads the result from the document
 * and undo stack. Ids taken from the local values still name the same items inside the Arranger,
 * while copies must get new ones. Rows matter throughout: a block aimed at a layer goes to its
 * parent, and one aimed at a layer without a parent is dropped. Ticks count 1920 to a 4/4 bar and
 * 960 to a second of clip.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/BlockEditTestSupport.h"

namespace qarn {
namespace {

using testing::ArrangerClock;
using testing::blockAt;
using testing::blockHolding;
using testing::newCC;
using testing::newNote;
using testing::songHolding;
using testing::trackHolding;

// The units differ: the start is in ticks, the length in seconds. One second covers 960 ticks in
// these songs, so a clip of 2 seconds at tick 960 ends at tick 2880.
AudioClip selectionClip(double startTick, double durationSec) {
    return AudioClip(ClipAssetRef::project("take"), startTick, durationSec);
}

AudioTrackItem audioHolding(std::vector<AudioClip> clips) {
    AudioTrackItem item = testing::makeAudioTrack();
    item.clips = std::move(clips);
    return item;
}

// Rows: plain, layered parent, its layer, a layer whose parent is gone, last.
struct SelectionSong {
    // The links between parent and layer must be set before songHolding, since doc receives copies
    // of the tracks. Later changes to the members would not reach it, so the tests edit
    // song.doc.tracks by index: 0 plain, 1 parent, 2 layer, 3 orphan, 4 last.
    SelectionSong() {
        parent.isAggregate = true;
        layer.aggregateID = parent.id;
        parent.layerIDs = {layer.id};
        orphan.aggregateID = UUID::random();
        doc = songHolding({plain, parent, layer, orphan, last});
    }
    Track plain;
    Track parent;
    Track layer;
    Track orphan;
    Track last;
    Arrangement doc;
};

// Searches every track, so a test can find a copy without assuming where it landed. The pointer
// leads into the given document and has to be fetched again after an edit; null means that no
// block has the id.
const Block* blockNamed(const Arrangement& doc, const std::string& id) {
    for (const auto& track : doc.tracks)
        for (const auto& block : track.blocks)
            if (block.id.string() == id) return &block;
    return nullptr;
}

const AudioClip* clipNamed(const Arrangement& doc, const std::string& id) {
    for (const auto& track : doc.audioTracks)
        for (const auto& clip : track.clips)
            if (clip.id.string() == id) return &clip;
    return nullptr;
}

TEST(ArrangerSelection, DuplicateAfterSpanPlacesCopiesPastTheWholeSelection) {
    ArrangerClock clock;
    Block first = blockHolding(0, 1920, {newNote(0, 10)}, {newCC(3)});
    // Starts inside the first block and ends at 960 + 2880 = 3840. The selection thus spans 0 to
    // 3840, and both copies shift by that whole span: 0 becomes 3840 and 960 becomes 4800.
    // Shifting each by its own length would lose their spacing.
    Block second = blockAt(960, 2880);
    Arrangement doc = songHolding({trackHolding({first}), trackHolding({second})});
    Arranger arranger;
    arranger.setArrangement(doc);
    // Moves the time on after the document is set, so the modifiedAt check can be met only by the
    // duplication itself.
    clock.advance(1);

    const auto copies = arranger.duplicateSelectionAfterSpan({first.id.string(), second.id.string()}, {});
    ASSERT_EQ(copies.blockIDs.size(), 2u);
    EXPECT_TRUE(copies.clipIDs.empty());
    const Block* firstCopy = blockNamed(arranger.arrangement(), copies.blockIDs[0]);
    const Block* secondCopy = blockNamed(arranger.arrangement(), copies.blockIDs[1]);
    ASSERT_TRUE(firstCopy && secondCopy);
    EXPECT_EQ(firstCopy->startTick, 3840);
    EXPECT_EQ(secondCopy->startTick, 4800);
    // The returned ids match their sources here, and the copy sits on the track of its original,
    // right behind it.
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[1].id.string(), copies.blockIDs[0]);
    // Content of a copy is its own.
    EXPECT_NE(firstCopy->notes[0].id, first.notes[0].id);
    EXPECT_NE(firstCopy->ccEvents[0].id, first.ccEvents[0].id);
    EXPECT_EQ(firstCopy->notes[0].startTick, first.notes[0].startTick);
    EXPECT_EQ(testing::undoLabels(arranger),
              std::vector<std::string>{"duplicateSelectionAfterSpan(blockIDs:clipIDs:)"});
    // One log entry for the edit, where the section edits write two. setArrangement shows up
    // neither here nor among the undo labels.
    EXPECT_EQ(testing::logNames(arranger), std::vector<std::string>{"duplicateSelectionAfterSpan(blockIDs:clipIDs:)"});
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
}

TEST(ArrangerSelection, DuplicateAfterSpanCountsClipsByTheirPlayedLength) {
    struct Case {
        const char* name;
        bool withBlock;
        double clipStart;
        double durationSec;
        double rate;
        double expectedSpan;
    };
    // The span runs from the earliest start to the latest end. In the first case the clip ends at
    // 960 + 2 * 960 = 2880, past the block's 1920. In the second, 4 seconds at rate 2 play for 2
    // seconds, or 1920 ticks. In the third nothing plays, and the span is held at 1 tick so that
    // the copy does not fall on its original.
    const Case cases[] = {
        {"block and clip reaching 2880", true, 960, 2, 1, 2880},
        {"twice as fast", false, 0, 4, 2, 1920},
        {"nothing played", false, 500, 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Block block = blockAt(0, 1920);
        AudioClip clip = selectionClip(c.clipStart, c.durationSec);
        clip.playbackRate = c.rate;
        Arrangement doc = songHolding({trackHolding({block})});
        doc.audioTracks = {audioHolding({clip})};
        Arranger arranger;
        arranger.setArrangement(doc);
        std::set<std::string> blocks;
        // The block is in the song in each case but counts only when selected. If it were measured
        // regardless, the silent clip at 500 would be copied to 2420 and not to 501.
        if (c.withBlock) blocks.insert(block.id.string());
        const auto copies = arranger.duplicateSelectionAfterSpan(blocks, {clip.id.string()});
        ASSERT_EQ(copies.clipIDs.size(), 1u);
        const AudioClip* copy = clipNamed(arranger.arrangement(), copies.clipIDs[0]);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->startTick, c.clipStart + c.expectedSpan);
        EXPECT_EQ(copy->playbackRate, c.rate);
        if (c.withBlock) {
            ASSERT_EQ(copies.blockIDs.size(), 1u);
            EXPECT_EQ(blockNamed(arranger.arrangement(), copies.blockIDs[0])->startTick, c.expectedSpan);
        }
    }
}

TEST(ArrangerSelection, DuplicateAfterSpanRedirectsLayersAndIgnoresStrangers) {
    SelectionSong song;
    song.doc.tracks[2].blocks = {blockAt(0)};
    // Deliberately long: were this block measured, the span would be 9600 and the copy below would
    // start there instead of at 1920.
    song.doc.tracks[3].blocks = {blockAt(0, 9600)};
    Arranger arranger;
    arranger.setArrangement(song.doc);
    const Arrangement before = arranger.arrangement();
    EXPECT_EQ(arranger.duplicateSelectionAfterSpan({}, {}), Arranger::SelectionCopies{});
    EXPECT_EQ(arranger.duplicateSelectionAfterSpan({UUID::random().string()}, {UUID::random().string()}),
              Arranger::SelectionCopies{});
    // A block on the orphaned layer alone is neither copied nor measured.
    EXPECT_EQ(arranger.duplicateSelectionAfterSpan({song.doc.tracks[3].blocks[0].id.string()}, {}),
              Arranger::SelectionCopies{});
    testing::expectUntouched(arranger, before);

    const auto copies = arranger.duplicateSelectionAfterSpan(
        {song.doc.tracks[2].blocks[0].id.string(), song.doc.tracks[3].blocks[0].id.string()}, {});
    ASSERT_EQ(copies.blockIDs.size(), 1u);
    // The copy of the layer's block arrives on the parent row, while the layer keeps its single
    // original.
    ASSERT_EQ(arranger.arrangement().tracks[1].blocks.size(), 1u);
    EXPECT_EQ(arranger.arrangement().tracks[1].blocks[0].startTick, 1920);
    EXPECT_EQ(arranger.arrangement().tracks[2].blocks.size(), 1u);
}

TEST(ArrangerSelection, SplitCutsBlocksAndClipsStrictlyInside) {
    Block block = blockHolding(0, 3840, {newNote(0, 3840)});
    AudioClip clip = selectionClip(0, 4);
    // A clip that plays nothing has no inside, so no bar can cut it, even though it is selected.
    AudioClip silent = selectionClip(0, 0);
    silent.trimLength = 0;
    Arrangement doc = songHolding({trackHolding({block, blockAt(1920)})});
    doc.audioTracks = {audioHolding({clip, silent})};
    Arranger arranger;
    arranger.setArrangement(doc);
    const Arrangement before = arranger.arrangement();
    const std::set<std::string> blocks{block.id.string(), doc.tracks[0].blocks[1].id.string()};
    const std::set<std::string> clips{clip.id.string(), silent.id.string()};

    // At bar 0 (every start) and bar 2 (the block's and clip's end) nothing is inside.
    EXPECT_EQ(arranger.splitSelectionBlocksAndClips(blocks, clips, 0), Arranger::SelectionSplitCounts{});
    EXPECT_EQ(arranger.splitSelectionBlocksAndClips({block.id.string()}, {clip.id.string()}, 2),
              Arranger::SelectionSplitCounts{});
    testing::expectUntouched(arranger, before);

    // Bar 0.5 is tick 960. It falls inside the long block and the 4-second clip, but before the
    // block at 1920, so one of each is cut and both lists grow from two to three.
    const auto counts = arranger.splitSelectionBlocksAndClips(blocks, clips, 0.5);
    EXPECT_EQ(counts, (Arranger::SelectionSplitCounts{1, 1}));
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks.size(), 3u);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips.size(), 3u);
    EXPECT_EQ(testing::undoLabels(arranger),
              std::vector<std::string>{"splitSelectionBlocksAndClips(blockIDs:clipIDs:atBar:)"});
}

TEST(ArrangerSelection, PasteAnchorsOnTheSourceTrackAndClampsRows) {
    SelectionSong song;
    AudioTrackItem firstAudio = audioHolding({});
    AudioTrackItem secondAudio = audioHolding({});
    song.doc.audioTracks = {firstAudio, secondAudio};
    Arranger arranger;
    arranger.setArrangement(song.doc);
    Block source = blockHolding(0, 960, {newNote(0, 5)}, {newCC(1)});

    // Anchor on the plain row; +1 is the parent, +2 the layer (redirected), +3 the orphan (dropped),
    // +9 past the last row.
    const std::vector<PasteboardBlock> records{
        {song.plain.id.string(), source, 5, 0},      {song.plain.id.string(), source, 6, 480},
        {song.plain.id.string(), source, 7, 0},      {song.plain.id.string(), source, 8, 0},
        {song.plain.id.string(), source, 14, -9999},
    };
    const std::vector<PasteboardClip> clipRecords{{UUID::random().string(), selectionClip(0, 1), 0, 0},
                                                  {UUID::random().string(), selectionClip(0, 1), 9, 100}};
    const auto placed = arranger.pasteSelection(1920, records, clipRecords);
    // Five records yield four blocks, as the one for the orphaned layer is dropped without
    // stopping the others.
    ASSERT_EQ(placed.blockIDs.size(), 4u);
    const auto& tracks = arranger.arrangement().tracks;
    EXPECT_EQ(testing::blockStarts(tracks[0]), std::vector<double>{1920});
    // The block at 1920 was aimed at the layer and redirected; the one at 2400 was aimed here and
    // adds its offset of 480 to the paste position.
    EXPECT_EQ(testing::blockStarts(tracks[1]), (std::vector<double>{1920, 2400}));
    EXPECT_TRUE(tracks[2].blocks.empty());
    EXPECT_TRUE(tracks[3].blocks.empty());
    // Row 14 is clamped to the last track. Its start would be 1920 - 9999, which is below zero, so
    // it is clamped to 0.
    EXPECT_EQ(testing::blockStarts(tracks[4]), std::vector<double>{0});
    const Block* pasted = blockNamed(arranger.arrangement(), placed.blockIDs[0]);
    ASSERT_TRUE(pasted);
    EXPECT_NE(pasted->id, source.id);
    EXPECT_NE(pasted->notes[0].id, source.notes[0].id);
    EXPECT_NE(pasted->ccEvents[0].id, source.ccEvents[0].id);

    // The clip anchor's track is gone: offsets count from the first audio track, clamped at the last.
    ASSERT_EQ(placed.clipIDs.size(), 2u);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips.size(), 1u);
    ASSERT_EQ(arranger.arrangement().audioTracks[1].clips.size(), 1u);
    EXPECT_EQ(arranger.arrangement().audioTracks[1].clips[0].startTick, 2020);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"pasteSelection(atTick:blocks:clips:)"});
}

TEST(ArrangerSelection, PasteWithNothingPlaceableRecordsNothing) {
    SelectionSong song;
    Arranger arranger;
    arranger.setArrangement(song.doc);
    const Arrangement before = arranger.arrangement();
    const std::vector<PasteboardBlock> orphaned{{song.orphan.id.string(), blockAt(0), 0, 0}};
    // The test gives this song no audio track, so the clip has no row to land on, just as the
    // block has none on the orphaned layer.
    const std::vector<PasteboardClip> clips{{"A", selectionClip(0, 1), 0, 0}};
    EXPECT_EQ(arranger.pasteSelection(0, orphaned, clips), Arranger::SelectionCopies{});
    EXPECT_EQ(arranger.pasteSelection(0, {}, {}), Arranger::SelectionCopies{});
    // The plain track could take this block; the NaN position alone makes the paste do nothing.
    EXPECT_EQ(arranger.pasteSelection(std::numeric_limits<double>::quiet_NaN(),
                                      {{song.plain.id.string(), blockAt(0), 0, 0}}, {}),
              Arranger::SelectionCopies{});
    testing::expectUntouched(arranger, before);
}

TEST(ArrangerSelection, DuplicateByDeltasStacksOrShiftsCopies) {
    SelectionSong song;
    Block onLayer = blockHolding(960, 960, {newNote(0, 5)});
    song.doc.tracks[2].blocks = {onLayer};
    song.doc.tracks[0].blocks = {blockAt(0)};
    AudioClip clip = selectionClip(1920, 1);
    song.doc.audioTracks = {audioHolding({clip}), audioHolding({})};
    Arranger arranger;
    arranger.setArrangement(song.doc);
    const Arrangement before = arranger.arrangement();
    EXPECT_EQ(arranger.duplicateSelectionBlocksAndClips({UUID::random().string()}, 0, 0, {}, 0),
              Arranger::SelectionCopies{});
    // The only selected block would go to the orphaned layer.
    EXPECT_EQ(arranger.duplicateSelectionBlocksAndClips({song.doc.tracks[0].blocks[0].id.string()}, 0, 3, {}, 0),
              Arranger::SelectionCopies{});
    testing::expectUntouched(arranger, before);

    // All deltas 0: the layer's block is copied onto its parent, the clip over itself.
    const auto copies = arranger.duplicateSelectionBlocksAndClips({onLayer.id.string()}, 0, 0, {clip.id.string()}, 0);
    ASSERT_EQ(copies.blockIDs.size(), 1u);
    ASSERT_EQ(copies.clipIDs.size(), 1u);
    ASSERT_EQ(arranger.arrangement().tracks[1].blocks.size(), 1u);
    EXPECT_EQ(arranger.arrangement().tracks[1].blocks[0].startTick, 960);
    EXPECT_NE(arranger.arrangement().tracks[1].blocks[0].notes[0].id, onLayer.notes[0].id);
    ASSERT_EQ(arranger.arrangement().audioTracks[0].clips.size(), 2u);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips[1].startTick, 1920);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips[1].id.string(), copies.clipIDs[0]);

    // A bar later and far below: the clip copy lands on the last audio track.
    const auto shifted = arranger.duplicateSelectionBlocksAndClips({}, 1, 0, {clip.id.string()}, 50);
    ASSERT_EQ(shifted.clipIDs.size(), 1u);
    ASSERT_EQ(arranger.arrangement().audioTracks[1].clips.size(), 1u);
    EXPECT_EQ(arranger.arrangement().audioTracks[1].clips[0].startTick, 3840);
    // Two calls placed something, so there are two steps; the two calls with empty results added
    // none.
    EXPECT_EQ(arranger.undoStack().depth(), 2u);
}

TEST(ArrangerSelection, MoveKeepsBarFractionsAndRecordsOnceADeltaIsGiven) {
    SelectionSong song;
    // 4/4 for two bars, then 3/4.
    song.doc.timeSignatures = {TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(3840, 3, 4)};
    Block halfway = blockAt(2880, 480);
    // Bar 2 starts at 3840 and the bars from there on are 1440 ticks long, so this block is at the
    // start of bar 4. The other one, at 2880, is at bar 1.5.
    Block late = blockAt(3840 + 2 * 1440, 480);
    song.doc.tracks[0].blocks = {halfway, late};
    song.doc.tracks[2].blocks = {blockAt(0, 480)};
    AudioClip clip = selectionClip(3840, 1);
    song.doc.audioTracks = {audioHolding({clip}), audioHolding({})};
    Arranger arranger;
    arranger.setArrangement(song.doc);
    const Arrangement before = arranger.arrangement();
    // No step if the deltas are all 0, nor, in the next call, if both id sets are empty.
    arranger.moveSelectionBlocksAndClips({halfway.id.string()}, 0, 0, {clip.id.string()}, 0);
    arranger.moveSelectionBlocksAndClips({}, 1, 1, {}, 1);
    testing::expectUntouched(arranger, before);

    // The delta is added to the position in bars and only then turned back into ticks. Bar 1.5
    // becomes 2.5, which is 3840 + 720, and bar 4 becomes 5. Adding a fixed 1920 ticks would put
    // the first block at 4800, off the middle of its bar.
    arranger.moveSelectionBlocksAndClips({halfway.id.string(), late.id.string()}, 1, 0, {clip.id.string()}, 5);
    const auto& tracks = arranger.arrangement().tracks;
    // Half-way through bar 1 (4/4) becomes half-way through bar 2 (3/4).
    EXPECT_EQ(testing::blockStarts(tracks[0]), (std::vector<double>{3840 + 720, 3840 + 3 * 1440}));
    ASSERT_EQ(arranger.arrangement().audioTracks[1].clips.size(), 1u);
    // The same id on the new track shows that the clip was moved and not copied.
    EXPECT_EQ(arranger.arrangement().audioTracks[1].clips[0].id, clip.id);
    EXPECT_EQ(arranger.arrangement().audioTracks[1].clips[0].startTick, 3840 + 1440);

    // Bar 5 minus 10 is clamped to bar 0. The block then comes first in the list, ahead of the one
    // at 4560, so the track is kept in start order.
    arranger.moveSelectionBlocksAndClips({late.id.string()}, -10, 0, {}, 0);
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].startTick, 0);
    // A layer's block goes to its parent even without a row delta.
    arranger.moveSelectionBlocksAndClips({song.doc.tracks[2].blocks[0].id.string()}, 1, 0, {}, 0);
    EXPECT_TRUE(arranger.arrangement().tracks[2].blocks.empty());
    EXPECT_EQ(testing::blockStarts(arranger.arrangement().tracks[1]), std::vector<double>{1920});

    // A delta but no match: one step all the same.
    const size_t depth = arranger.undoStack().depth();
    // Duplicating unknown ids records nothing, but moving them does: the check looks at the id
    // sets and the deltas, not at whether a block was found.
    arranger.moveSelectionBlocksAndClips({UUID::random().string()}, 1, 0, {}, 0);
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
    EXPECT_EQ(
        testing::logNames(arranger).back(),
        "moveSelectionBlocksAndClips(blockIDs:byDeltaBars:midiDeltaTrackIndices:clipIDs:audioDeltaTrackIndices:)");
}

TEST(ArrangerSelection, RemoveTakesBothKindsAndRecordsEvenWithoutMatch) {
    Block kept = blockAt(0);
    Block gone = blockAt(1920);
    AudioClip clip = selectionClip(0, 1);
    AudioClip other = selectionClip(960, 1);
    Arrangement doc = songHolding({trackHolding({kept, gone})});
    doc.audioTracks = {audioHolding({clip, other})};
    Arranger arranger;
    arranger.setArrangement(doc);
    // Two empty sets end the call before a step is recorded, unlike the unknown id at the end of
    // this test, which still costs one.
    arranger.removeSelectionBlocksAndClips({}, {});
    EXPECT_EQ(arranger.undoStack().depth(), 0u);

    arranger.removeSelectionBlocksAndClips({gone.id.string()}, {clip.id.string()});
    ASSERT_EQ(arranger.arrangement().tracks[0].blocks.size(), 1u);
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].id, kept.id);
    ASSERT_EQ(arranger.arrangement().audioTracks[0].clips.size(), 1u);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips[0].id, other.id);

    arranger.removeSelectionBlocksAndClips({UUID::random().string()}, {});
    EXPECT_EQ(testing::undoLabels(arranger),
              (std::vector<std::string>{"removeSelectionBlocksAndClips(blockIDs:clipIDs:)",
                                        "removeSelectionBlocksAndClips(blockIDs:clipIDs:)"}));
}

}  // namespace
}  // namespace qarn
