/*
 * Checks Arranger's edits of single blocks: splitting, merging, moving, muting, adding and
 * sorting. Most tests load a small song, call an edit by block or track id and then compare the
 * blocks, the undo labels and the mutation log. The rule running through them is that a call that
 * is refused or changes nothing makes no undo step. splitBlock and splitBlocks take a bar, while
 * splitBlockCore takes a track index, a block index and a tick and leaves the recording to its
 * caller. One bar is 1920 ticks, so bar 0.5 is tick 960.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
using testing::PublicationProbe;
using testing::songHolding;
using testing::trackHolding;

// One track holding one block from tick 0 to 1920 with notes and events around tick 960.
struct SplitSong {
    SplitSong() {
        // The notes probe the cut at 960 from different sides: 900 to 1000 crosses it, 800 to 960
        // ends on it, 960 starts on it, and 0 to 10 lies clear of it. The events sit one tick
        // before the cut and right on it. The notes are not in start order, so a split can be seen
        // to keep the order they are stored in.
        Block block = blockHolding(
            0, 1920, {newNote(900, 100, 60), newNote(800, 160, 62), newNote(960, 10, 64), newNote(0, 10, 65)},
            {newCC(959, 1), newCC(960, 2)});
        // Settings other than the defaults make it visible which of them the right half takes
        // over.
        block.name = "Verse";
        block.transpose = 3;
        block.isMuted = true;
        block.annotation = BlockAnnotation();
        blockID = block.id;
        doc = songHolding({trackHolding({block})});
    }
    UUID blockID;
    Arrangement doc;
};

TEST(ArrangerBlocks, SplitDividesContentAtTheSplitAndRecordsOneStep) {
    ArrangerClock clock;
    Arranger arranger;
    SplitSong song;
    arranger.setArrangement(song.doc);
    // The clock moves past the time of loading, so modifiedAt can match the present time at the
    // end only if the split stamped it.
    clock.advance(5);

    const auto rightID = arranger.splitBlock(song.blockID.string(), 0.5);
    ASSERT_TRUE(rightID);
    const auto& doc = arranger.arrangement();
    ASSERT_EQ(doc.tracks[0].blocks.size(), 2u);
    const Block& left = doc.tracks[0].blocks[0];
    const Block& right = doc.tracks[0].blocks[1];
    EXPECT_EQ(left.id, song.blockID);
    EXPECT_EQ(right.id, *rightID);
    EXPECT_EQ(left.lengthTicks, 960);
    // The left half is the old block cut short, so it keeps its annotation, transpose and mute.
    // The right half is a new block that takes over the name but has the defaults for the other
    // three.
    EXPECT_TRUE(left.annotation);
    EXPECT_EQ(left.transpose, 3);
    EXPECT_TRUE(left.isMuted);
    EXPECT_EQ(right.startTick, 960);
    EXPECT_EQ(right.lengthTicks, 960);
    EXPECT_FALSE(right.annotation);
    EXPECT_EQ(right.transpose, 0);
    EXPECT_FALSE(right.isMuted);
    EXPECT_EQ(right.name, "Verse");

    // The indexes follow the order in SplitSong: 0 crosses the cut, 1 ends on it, 2 starts on it
    // and 3 is the early note.
    const auto& original = song.doc.tracks[0].blocks[0].notes;
    // Left: the cut note's left copy (same id, 900-960), the note ending at 960, the first note.
    ASSERT_EQ(left.notes.size(), 3u);
    EXPECT_EQ(left.notes[0].id, original[0].id);
    EXPECT_EQ(left.notes[0].startTick, 900u);
    // The note lasts from 900 to 1000, so the cut at 960 leaves 60 ticks here and 40 in the right
    // half.
    EXPECT_EQ(left.notes[0].durationTicks, 60u);
    EXPECT_EQ(left.notes[1].id, original[1].id);
    EXPECT_EQ(left.notes[1].durationTicks, 160u);
    EXPECT_EQ(left.notes[2].id, original[3].id);
    // Right: the cut note's right copy (new id, 0-40), then the note that started at 960.
    ASSERT_EQ(right.notes.size(), 2u);
    EXPECT_NE(right.notes[0].id, original[0].id);
    EXPECT_EQ(right.notes[0].startTick, 0u);
    EXPECT_EQ(right.notes[0].durationTicks, 40u);
    EXPECT_EQ(right.notes[0].note, 60);
    // A note that moves over whole keeps its id, since there is still just one of it. Its start
    // changes from 960 to 0 because note positions count from the start of their block.
    EXPECT_EQ(right.notes[1].id, original[2].id);
    EXPECT_EQ(right.notes[1].startTick, 0u);
    ASSERT_EQ(left.ccEvents.size(), 1u);
    EXPECT_EQ(left.ccEvents[0].startTick, 959u);
    ASSERT_EQ(right.ccEvents.size(), 1u);
    EXPECT_EQ(right.ccEvents[0].startTick, 0u);
    // An event exactly on the cut belongs to the right half and keeps its id, the same rule as for
    // notes.
    EXPECT_EQ(right.ccEvents[0].id, song.doc.tracks[0].blocks[0].ccEvents[1].id);

    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"splitBlock(blockID:atBar:)"});
    EXPECT_EQ(testing::logNames(arranger), std::vector<std::string>{"splitBlock(blockID:atBar:)"});
    EXPECT_EQ(doc.modifiedAt, clock.now());
}

TEST(ArrangerBlocks, SplitRefusalsRecordNothing) {
    struct Case {
        const char* what;
        double blockStart;
        double bar;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Bars are turned into ticks before the check: for a block from 0 to 1920, bar 0 is its start,
    // bar 1 its end and bar 2 lies beyond it at 3840. In the case starting at 959.5 the cut at 960
    // does fall inside the block, but it would leave a left half of only half a tick.
    for (const auto& c :
         {Case{"at the start", 0, 0}, Case{"at the end", 0, 1}, Case{"outside", 0, 2}, Case{"before bar 0", 0, -1},
          Case{"less than a tick after the start", 959.5, 0.5}, Case{"not a number", 0, nan}}) {
        SCOPED_TRACE(c.what);
        Arranger arranger;
        Block block = blockAt(c.blockStart, 1920);
        arranger.setArrangement(songHolding({trackHolding({block})}));
        const Arrangement before = arranger.arrangement();
        EXPECT_FALSE(arranger.splitBlock(block.id.string(), c.bar));
        testing::expectUntouched(arranger, before);
    }
    Arranger arranger;
    EXPECT_FALSE(arranger.splitBlock(UUID::random().string(), 0.5));
    // This arranger holds no song, so track index 0 is already out of range, and the core has to
    // refuse it rather than read past the list.
    EXPECT_FALSE(arranger.splitBlockCore(0, 0, 10));
}

TEST(ArrangerBlocks, FractionalSplitKeepsTheExactTickForExtentsAndTheWholeTickForContent) {
    Arranger arranger;
    Block block = blockHolding(0, 1920, {newNote(959, 1), newNote(960, 5)}, {newCC(960)});
    arranger.setArrangement(songHolding({trackHolding({block})}));

    // Content is cut at 960, the whole part of 960.25. The note from 960 to 965 therefore goes
    // over in one piece and starts at 0; a cut at the fractional position would fall inside it.
    const auto rightID = arranger.splitBlockCore(0, 0, 960.25);
    ASSERT_TRUE(rightID);
    const auto& blocks = arranger.arrangement().tracks[0].blocks;
    EXPECT_EQ(blocks[0].lengthTicks, 960.25);
    EXPECT_EQ(blocks[1].startTick, 960.25);
    // 1920 - 960.25 is 959.75, so the two lengths still add up to the old one. These fractions are
    // exact in binary, which is why they can be compared without a tolerance.
    EXPECT_EQ(blocks[1].lengthTicks, 959.75);
    ASSERT_EQ(blocks[0].notes.size(), 1u);
    ASSERT_EQ(blocks[1].notes.size(), 1u);
    EXPECT_EQ(blocks[1].notes[0].startTick, 0u);
    EXPECT_EQ(blocks[1].ccEvents[0].startTick, 0u);
    // The core records nothing of its own.
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST(ArrangerBlocks, SplitReportsTheNewBlockEvenWhenAnotherStartsAtTheSplit) {
    Arranger arranger;
    Block first = blockAt(0, 1920);
    // This block starts where the right half will start, so the new block cannot be told by its
    // position. The id returned has to come from the split itself.
    Block other = blockAt(960, 480);
    arranger.setArrangement(songHolding({trackHolding({first, other})}));

    const auto rightID = arranger.splitBlock(first.id.string(), 0.5);
    ASSERT_TRUE(rightID);
    EXPECT_NE(*rightID, other.id);
    const auto& blocks = arranger.arrangement().tracks[0].blocks;
    ASSERT_EQ(blocks.size(), 3u);
    // Stable order: the new block lands after the one already starting at 960.
    EXPECT_EQ(blocks[1].id, other.id);
    EXPECT_EQ(blocks[2].id, *rightID);
    // The length confirms which block is which: the right half runs for 960 ticks, the other block
    // for 480.
    EXPECT_EQ(blocks[2].lengthTicks, 960);
}

TEST(ArrangerBlocks, SplitBlocksCountsTheSplitsMade) {
    Arranger arranger;
    Block a = blockAt(0, 1920);
    Block b = blockAt(480, 960);
    Block far = blockAt(3840, 1920);
    Block nearStart = blockAt(959.5, 1000);
    arranger.setArrangement(songHolding({trackHolding({a, b, nearStart}), trackHolding({far})}));

    // The repeated identifier finds its left half the second time, which ends at the split.
    EXPECT_EQ(arranger.splitBlocks(
                  {a.id.string(), a.id.string(), b.id.string(), far.id.string(), UUID::random().string()}, 0.5),
              2);
    // Three blocks plus one new right half for each of the two splits make five. Both splits share
    // one undo step, so a single undo takes back the whole call.
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks.size(), 5u);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"splitBlocks(blockIDs:atBar:)"});
    EXPECT_EQ(testing::logNames(arranger), std::vector<std::string>{"splitBlocks(blockIDs:atBar:)"});

    // Nothing splittable (outside, or less than a tick after the start): no undo step.
    Arranger untouched;
    untouched.setArrangement(songHolding({trackHolding({far, nearStart})}));
    const Arrangement before = untouched.arrangement();
    EXPECT_EQ(untouched.splitBlocks({far.id.string(), nearStart.id.string()}, 0.5), 0);
    testing::expectUntouched(untouched, before);
}

TEST(ArrangerBlocks, MoveBlockClampsToBarZeroAndReordersItsTrack) {
    ArrangerClock clock;
    Arranger arranger;
    Block a = blockAt(1920, 960);
    Block b = blockAt(3840, 960);
    arranger.setArrangement(songHolding({trackHolding({a, b})}));

    // Bar -3 is held at tick 0, which puts the block ahead of the one at 1920. The track has to be
    // sorted again after the move, or the block would keep its old place at the end of the list.
    arranger.moveBlock(b.id.string(), -3);
    const auto& blocks = arranger.arrangement().tracks[0].blocks;
    EXPECT_EQ(blocks[0].id, b.id);
    EXPECT_EQ(blocks[0].startTick, 0);
    EXPECT_EQ(blocks[0].lengthTicks, 960);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"moveBlock(blockID:toBar:)"});

    // To its present bar, to a bar that is not finite, or an unknown block: nothing recorded.
    arranger.moveBlock(b.id.string(), 0);
    arranger.moveBlock(b.id.string(), std::numeric_limits<double>::quiet_NaN());
    arranger.moveBlock(b.id.string(), std::numeric_limits<double>::infinity());
    // 1e308 is a finite bar but overflows to infinity once it is turned into ticks, so the product
    // has to be checked as well as the argument.
    arranger.moveBlock(b.id.string(), 1e308);
    arranger.moveBlock(UUID::random().string(), 2);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    EXPECT_EQ(arranger.mutationLog().size(), 1u);
}

TEST(ArrangerBlocks, MergeJoinsWithTheNextBlockElseThePreviousOne) {
    Block a = blockHolding(0, 1920, {newNote(0, 100)}, {newCC(10)});
    // One empty bar lies between the blocks, from 1920 to 3840. Merging bridges it, so the result
    // runs from 0 to the end of this block at 4800.
    Block b = blockHolding(3840, 960, {newNote(5, 100, 70)}, {newCC(20)});
    b.name = "B";
    const auto doc = songHolding({trackHolding({a, b})});

    Arranger arranger;
    arranger.setArrangement(doc);
    EXPECT_EQ(arranger.mergeBlock(a.id.string()), a.id);
    const auto& blocks = arranger.arrangement().tracks[0].blocks;
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].id, a.id);
    EXPECT_EQ(blocks[0].startTick, 0);
    EXPECT_EQ(blocks[0].lengthTicks, 4800);
    // The left block's name counts even when it has none, so B is not carried over.
    EXPECT_FALSE(blocks[0].name);
    ASSERT_EQ(blocks[0].notes.size(), 2u);
    EXPECT_EQ(blocks[0].notes[0].id, a.notes[0].id);
    // Content from the right block is shifted by the distance between the two starts, 3840: the
    // note at 5 lands on 3845 and the event at 20 on 3860. It gets new ids, while the left block's
    // note keeps its own.
    EXPECT_EQ(blocks[0].notes[1].startTick, 3845u);
    EXPECT_NE(blocks[0].notes[1].id, b.notes[0].id);
    ASSERT_EQ(blocks[0].ccEvents.size(), 2u);
    EXPECT_EQ(blocks[0].ccEvents[1].startTick, 3860u);
    EXPECT_NE(blocks[0].ccEvents[1].id, b.ccEvents[0].id);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"mergeBlock(blockID:)"});

    Arranger fromRight;
    fromRight.setArrangement(doc);
    // The last block has no next one, so it joins with the previous. The result carries the left
    // block's id here too, so a caller must go on with the returned id and not the one it passed
    // in.
    EXPECT_EQ(fromRight.mergeBlock(b.id.string()), a.id);
    EXPECT_EQ(fromRight.arrangement().tracks[0].blocks.size(), 1u);
}

TEST(ArrangerBlocks, MergeWithoutAPartnerRecordsNothing) {
    Block only = blockAt(0);
    Block twinA = blockAt(960);
    Block twinB = blockAt(960);
    // A partner has to start at a different tick. Two blocks that both start at 960 are neither
    // next nor previous to each other, so they are refused just like a block that is alone on its
    // track.
    for (const auto& doc : {songHolding({trackHolding({only})}), songHolding({trackHolding({twinA, twinB})})}) {
        Arranger arranger;
        arranger.setArrangement(doc);
        EXPECT_FALSE(arranger.mergeBlock(doc.tracks[0].blocks[0].id.string()));
        testing::expectUntouched(arranger, doc);
    }
}

TEST(ArrangerBlocks, MergedPositionsStopAtTheLargestTick) {
    Arranger arranger;
    Block a = blockAt(0, 10);
    // The shift is 4294967000, so the note at 500 would come to 4294967500, past the largest
    // 32-bit value of 4294967295. Without the stop it would wrap round to tick 204, near the front
    // of the merged block.
    Block b = blockHolding(4294967000.0, 960, {newNote(500, 10)}, {newCC(4294967295u)});
    arranger.setArrangement(songHolding({trackHolding({a, b})}));
    ASSERT_TRUE(arranger.mergeBlock(a.id.string()));
    const Block& merged = arranger.arrangement().tracks[0].blocks[0];
    EXPECT_EQ(merged.notes[0].startTick, 4294967295u);
    EXPECT_EQ(merged.ccEvents[0].startTick, 4294967295u);
}

TEST(ArrangerBlocks, MuteChangesCountOnlyBlocksThatChange) {
    ArrangerClock clock;
    Arranger arranger;
    Block a = blockAt(0);
    Block b = blockAt(1920);
    b.isMuted = true;
    arranger.setArrangement(songHolding({trackHolding({a, b})}));
    const Arrangement before = arranger.arrangement();

    EXPECT_EQ(arranger.setBlocksMuted({}, true), 0);
    // Block b is muted already, so this request changes nothing and counts 0, just like the empty
    // list.
    EXPECT_EQ(arranger.setBlocksMuted({b.id.string()}, true), 0);
    testing::expectUntouched(arranger, before);

    // The count covers blocks whose state changes: a becomes muted, b was muted before, and the
    // unknown id is passed over.
    EXPECT_EQ(arranger.setBlocksMuted({a.id.string(), b.id.string(), UUID::random().string()}, true), 1);
    EXPECT_TRUE(arranger.arrangement().tracks[0].blocks[0].isMuted);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"setBlocksMuted(ids:to:)"});

    // The result is the state after the toggle. Block a was muted above, so the first call gives
    // false and the second true. An unknown block also tests as false, but the labels below show
    // no undo step for it.
    EXPECT_EQ(arranger.toggleBlockMuted(a.id.string()), false);
    EXPECT_EQ(arranger.toggleBlockMuted(a.id.string()), true);
    EXPECT_FALSE(arranger.toggleBlockMuted(UUID::random().string()));
    EXPECT_EQ(testing::undoLabels(arranger),
              (std::vector<std::string>{"setBlocksMuted(ids:to:)", "toggleBlockMuted(blockID:)",
                                        "toggleBlockMuted(blockID:)"}));
    EXPECT_EQ(arranger.mutationLog().size(), 3u);
}

TEST(ArrangerBlocks, AddBlockPlacesAnEmptyBlockOfAtLeastAQuarterBar) {
    ArrangerClock clock;
    Track parent;
    parent.isAggregate = true;
    Track layer;
    layer.aggregateID = parent.id;
    parent.layerIDs = {layer.id};
    Track orphan;
    orphan.aggregateID = UUID::random();
    Track plain = trackHolding({blockAt(3840)});
    Arranger arranger;
    // The rows are parent 0, layer 1, orphan 2 and plain 3, which the indexes below rely on.
    arranger.setArrangement(songHolding({parent, layer, orphan, plain}));

    // A length of 0 bars is raised to a quarter bar, 480 ticks. The new block starts at 1920 and
    // is therefore placed ahead of the one at 3840.
    const auto quarter = arranger.addBlockToCustomTrack(plain.id.string(), 1, 0);
    ASSERT_TRUE(quarter);
    const auto& blocks = arranger.arrangement().tracks[3].blocks;
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].id, *quarter);
    EXPECT_EQ(blocks[0].startTick, 1920);
    EXPECT_EQ(blocks[0].lengthTicks, 480);
    EXPECT_TRUE(blocks[0].notes.empty());
    EXPECT_FALSE(blocks[0].name);

    // A layer's block lands on its parent; a start before bar 0 is clamped to tick 0.
    const auto onParent = arranger.addBlockToCustomTrack(layer.id.string(), -2, 1.5);
    ASSERT_TRUE(onParent);
    ASSERT_EQ(arranger.arrangement().tracks[0].blocks.size(), 1u);
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].startTick, 0);
    // The clamped start does not shorten the block: 1.5 bars stay 2880 ticks, although the block
    // was asked to begin two bars before bar 0.
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].lengthTicks, 2880);
    EXPECT_EQ(testing::undoLabels(arranger).back(), "addBlockToCustomTrack(trackID:atBar:lengthBars:)");

    const Arrangement before = arranger.arrangement();
    const size_t depth = arranger.undoStack().depth();
    // With no parent to take the block, an orphaned layer does not take it itself; the call is
    // refused like one for an unknown track.
    EXPECT_FALSE(arranger.addBlockToCustomTrack(orphan.id.string(), 0, 1));
    EXPECT_FALSE(arranger.addBlockToCustomTrack(UUID::random().string(), 0, 1));
    // Length and start both have to be finite. The quarter-bar minimum does not rescue a bad
    // length, and the clamp to tick 0 does not rescue a bad start.
    EXPECT_FALSE(arranger.addBlockToCustomTrack(plain.id.string(), 0, std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(arranger.addBlockToCustomTrack(plain.id.string(), std::nan(""), 1));
    EXPECT_EQ(arranger.arrangement(), before);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
}

TEST(ArrangerBlocks, SortingEverywhereAssignsOncePerTrackAndRecordsNothing) {
    ArrangerClock clock;
    Arranger arranger;
    Block late = blockAt(3840);
    Block early = blockAt(0);
    // The first track is out of order and the second holds a single block, yet both are assigned
    // back, so the count below is two and not one.
    Arrangement doc = songHolding({trackHolding({late, early}), trackHolding({blockAt(0)})});
    AudioTrackItem audio = testing::makeAudioTrack();
    audio.clips = {AudioClip(ClipAssetRef::project("b"), 960.0, 1.0), AudioClip(ClipAssetRef::project("a"), 0.0, 1.0)};
    doc.audioTracks = {audio};
    arranger.setArrangement(doc);
    const Date stamped = arranger.arrangement().modifiedAt;
    clock.advance(3);

    // The probe is attached after the song is set, so loading the song does not add to its count.
    PublicationProbe probe(arranger);
    arranger.sortAllBlocksByStartTick();
    EXPECT_EQ(probe.count(), 2u);
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].id, early.id);
    arranger.sortAllAudioClipsByStartTick();
    // The one audio track adds one publication to the two from the block tracks.
    EXPECT_EQ(probe.count(), 3u);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips[0].asset().value, "a");
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
    // The clock was moved on by 3 before the sorts, so an unchanged date shows that sorting does
    // not count as an edit, in line with the empty undo stack and log.
    EXPECT_EQ(arranger.arrangement().modifiedAt, stamped);
}

}  // namespace
}  // namespace qarn
