/*
 * Checks how Arranger edits the lists of tracks, blocks and audio clips in an arrangement, and
 * what bookkeeping each edit leaves behind. Most tests build a song, hand it to setArrangement,
 * run edits and read back the document, the undo labels, the mutation log and the tracks marked
 * for audition. The edits differ in whether a call that matches nothing still adds an undo step,
 * so the counts matter as much as the content. One bar is 1920 ticks. The clock is moved forward
 * where a new modifiedAt must be told from the old one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/BlockEditTestSupport.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AudioFileFace.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::ArrangerClock;
using testing::blockAt;
using testing::blockHolding;
using testing::newCC;
using testing::newNote;
using testing::songHolding;
using testing::trackHolding;

// The removal leaves one undo step but two log entries, and the step is labelled init() while the
// log names removeTrack, so neither list can be derived from the other. That single step is enough
// for undo to bring the track back.
TEST(ArrangerBlockLists, RemovingATrackGoesThroughTheEditorAndClearsTheChordVoice) {
    Track kept;
    Track removed;
    Arrangement doc = songHolding({kept, removed});
    doc.chordVoiceTrackID = removed.id.string();
    Arranger arranger;
    arranger.setArrangement(doc);
    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    // Whatever the player recorded while it was being attached is dropped here, so the state
    // checked below has to come from the removal itself.
    player->soloMuteStates.clear();

    arranger.removeTrack(removed.id.string());
    EXPECT_EQ(arranger.arrangement().tracks.size(), 1u);
    EXPECT_FALSE(arranger.arrangement().chordVoiceTrackID);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"init()"});
    EXPECT_EQ(testing::logNames(arranger), (std::vector<std::string>{"removeTrack(byID:)", "removeTrack(byID:)"}));
    ASSERT_FALSE(player->soloMuteStates.empty());
    // The state pushed to the player covers the tracks that are left: two minus one gives one
    // entry.
    EXPECT_EQ(player->soloMuteStates.back().size(), 1u);
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tracks.size(), 2u);
}

TEST(ArrangerBlockLists, RemovingAnUnknownTrackChangesNothingButAChordVoiceOfThatName) {
    testing::LogCapture log;
    const std::string ghost = UUID::random().string();
    Arrangement doc = songHolding({Track()});
    // The chord voice names a track the song does not hold, so the removal has nothing to take
    // from the list but still has a reference to clear.
    doc.chordVoiceTrackID = ghost;
    Arranger arranger;
    arranger.setArrangement(doc);

    arranger.removeTrack(ghost);
    EXPECT_FALSE(arranger.arrangement().chordVoiceTrackID);
    EXPECT_EQ(arranger.arrangement().tracks, doc.tracks);
    // Clearing the dangling reference writes two log entries, as a real removal does, yet makes no
    // undo step, so undo has nothing to bring it back from.
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_EQ(arranger.mutationLog().size(), 2u);
    EXPECT_TRUE(log.contains("[TD-1348] 删轨 no-op：目标不存在或悬空 " + ghost));
}

TEST(ArrangerBlockLists, RemovingByBarRangeGoesByStartAndAlwaysRecords) {
    // Bars 4 to 8 span ticks 7680 to 15360. The starts lie on each bound and one tick before it:
    // 7680 and 15359 go, 7679 and 15360 stay, so the range includes its start and excludes its
    // end.
    Track track = trackHolding({blockAt(7679), blockAt(7680), blockAt(15359), blockAt(15360)});
    Arranger arranger;
    arranger.setArrangement(songHolding({track}));
    arranger.auditionBlocksOverride.emplace();

    arranger.removeBlocksInRange(track.id.string(), 4, 8);
    EXPECT_EQ(testing::blockStarts(arranger.arrangement().tracks[0]), (std::vector<double>{7679, 15360}));
    EXPECT_EQ(arranger.auditionInvalidatedTrackIDs, std::set<std::string>{track.id.string()});

    // A track id that matches nothing still costs an undo step and two log entries, which brings
    // the totals to two and four.
    arranger.removeBlocksInRange(UUID::random().string(), 0, 100);
    EXPECT_EQ(testing::undoLabels(arranger), (std::vector<std::string>{"init()", "init()"}));
    EXPECT_EQ(arranger.mutationLog().size(), 4u);

    // Bars that are not finite are refused outright.
    arranger.removeBlocksInRange(track.id.string(), 0, std::numeric_limits<double>::infinity());
    // NaN compares false with every number, so a plain range test would match no block and the
    // call would still be recorded, as the one for the unknown track was. The unchanged depth
    // shows that the refusal comes before the undo step.
    arranger.removeBlocksInRange(track.id.string(), std::numeric_limits<double>::quiet_NaN(), 8);
    EXPECT_EQ(arranger.undoStack().depth(), 2u);
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks.size(), 2u);
}

TEST(ArrangerBlockLists, RemovingBlocksRecordsEvenWhenNothingMatches) {
    ArrangerClock clock;
    Block a = blockAt(0);
    Block b = blockAt(1920);
    Track track = trackHolding({a, b});
    Arranger arranger;
    arranger.setArrangement(songHolding({track}));
    arranger.auditionBlocksOverride.emplace();
    const Date stamped = arranger.arrangement().modifiedAt;
    // Time moves on after the stamp is read, so a stamp made by the next call would show up as a
    // different date.
    clock.advance(1);

    arranger.removeBlock(UUID::random().string());
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    EXPECT_EQ(arranger.arrangement().modifiedAt, stamped);
    EXPECT_TRUE(arranger.auditionInvalidatedTrackIDs.empty());

    arranger.removeBlock(a.id.string());
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks.size(), 1u);
    EXPECT_EQ(arranger.auditionInvalidatedTrackIDs, std::set<std::string>{track.id.string()});

    // An empty list leaves no undo step. A list with an unknown id, below, adds one and also
    // stamps the date, which removeBlock with an unknown id does not do.
    arranger.removeBlocks({});
    EXPECT_EQ(arranger.undoStack().depth(), 2u);
    clock.advance(1);
    arranger.removeBlocks({UUID::random().string()});
    EXPECT_EQ(arranger.undoStack().depth(), 3u);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    arranger.removeBlocks({b.id.string()});
    EXPECT_TRUE(arranger.arrangement().tracks[0].blocks.empty());
    // Each recorded call writes two entries: two removeBlock calls give four, and the two
    // removeBlocks calls with a filled list give four more. The call with the empty list adds
    // none.
    EXPECT_EQ(testing::logNames(arranger),
              (std::vector<std::string>{"removeBlock(blockID:)", "removeBlock(blockID:)", "removeBlock(blockID:)",
                                        "removeBlock(blockID:)", "removeBlocks(ids:)", "removeBlocks(ids:)",
                                        "removeBlocks(ids:)", "removeBlocks(ids:)"}));
}

TEST(ArrangerBlockLists, LengthAndNameChangesGoThroughTheTrackMutation) {
    // The note starts at 1800, so it lies outside the block once the length drops to 960. That
    // makes it visible whether shortening trims content.
    Block block = blockHolding(0, 1920, {newNote(1800, 100)});
    block.name = "Old";
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({block})}));
    const std::string id = block.id.string();

    // A length must be finite and above zero. Bad lengths and an unknown id leave the log empty,
    // so they are turned away before the mutation is recorded.
    for (double bad : {0.0, -5.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(arranger.updateBlockLength(id, bad, true)) << bad;
    }
    EXPECT_FALSE(arranger.updateBlockLength(UUID::random().string(), 100, true));
    EXPECT_TRUE(arranger.mutationLog().empty());

    // The last argument decides whether an undo step is made. With false the length changes and
    // the log grows, but the undo depth stays 0.
    EXPECT_TRUE(arranger.updateBlockLength(id, 960, false));
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].lengthTicks, 960);
    // Content past the new end stays.
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].notes.size(), 1u);
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.updateBlockLength(id, 480, true));

    // Surrounding spaces, tabs and line breaks are trimmed from a name. If nothing is left, the
    // block ends up without a name.
    EXPECT_TRUE(arranger.renameBlock(id, "  \n Chorus \t"));
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].name, "Chorus");
    EXPECT_TRUE(arranger.renameBlock(id, " \n "));
    EXPECT_FALSE(arranger.arrangement().tracks[0].blocks[0].name);
    EXPECT_FALSE(arranger.renameBlock(UUID::random().string(), "x"));
    // Three undo steps stand against four log entries, because the length change made without undo
    // is logged all the same. The rename of an unknown block appears in neither list.
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>(3, "mutateTrack(_:undo:_:)"));
    EXPECT_EQ(testing::logNames(arranger), std::vector<std::string>(4, "mutateTrack(_:undo:_:)"));
}

// Rows: a plain track, a layered parent, its layer, a layer whose parent is gone, a last track.
struct RowSong {
    RowSong() {
        parent.isAggregate = true;
        // Parent and layer point at each other through aggregateID and layerIDs, while the
        // orphan's aggregateID is a random id that matches no track here.
        layer.aggregateID = parent.id;
        parent.layerIDs = {layer.id};
        orphan.aggregateID = UUID::random();
        plain.blocks = {blockAt(1920)};
        last.blocks = {blockAt(3840)};
        // This order fixes the row numbers used by the tests: plain 0, parent 1, layer 2, orphan
        // 3, last 4. The song takes copies of the tracks, so it has to be put together last; a
        // later change to a member would not reach doc.
        doc = songHolding({plain, parent, layer, orphan, last});
    }
    Track plain;
    Track parent;
    Track layer;
    Track orphan;
    Track last;
    Arrangement doc;
};

TEST(ArrangerBlockLists, MovingBlocksShiftsBarsAndRowsWithinBounds) {
    RowSong song;
    Arranger arranger;
    arranger.setArrangement(song.doc);
    arranger.auditionBlocksOverride.emplace();
    const std::string moving = song.plain.blocks[0].id.string();

    // Three bars back from tick 1920 would be -3840, so the start is held at 0.
    arranger.moveBlocks({moving}, -3, 0);
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].startTick, 0);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"init()"});

    // Onto the layer row: the parent takes it.
    arranger.moveBlocks({moving}, 1, 2);
    EXPECT_EQ(arranger.arrangement().tracks[1].blocks.size(), 1u);
    EXPECT_EQ(arranger.arrangement().tracks[1].blocks[0].startTick, 1920);
    // The set names the row the block came from and the parent that took it. The layer row that
    // was aimed at is absent.
    EXPECT_EQ(arranger.auditionInvalidatedTrackIDs,
              (std::set<std::string>{song.plain.id.string(), song.parent.id.string()}));

    // Onto the orphaned layer: it stays on its source row with its new start.
    arranger.moveBlocks({moving}, 1, 2);
    EXPECT_EQ(arranger.arrangement().tracks[1].blocks[0].startTick, 3840);
    EXPECT_TRUE(arranger.arrangement().tracks[3].blocks.empty());

    // Past the last row, even by the largest shift, it lands on the last row.
    arranger.moveBlocks({moving}, 0, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(arranger.arrangement().tracks[4].blocks.size(), 2u);
    arranger.moveBlocks({moving}, 0, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks.size(), 1u);

    const size_t depth = arranger.undoStack().depth();
    const Arrangement before = arranger.arrangement();
    arranger.moveBlocks({moving}, 0, 0);
    arranger.moveBlocks({}, 1, 1);
    arranger.moveBlocks({moving}, std::numeric_limits<double>::infinity(), 0);
    // 1e308 is finite by itself, but multiplied by 1920 it leaves the range of a double and
    // becomes infinite. Checking the argument alone would not catch it.
    arranger.moveBlocks({moving}, 1e308, 0);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    EXPECT_EQ(arranger.arrangement(), before);
}

TEST(ArrangerBlockLists, DuplicatingMakesCopiesWithIdentifiersOfTheirOwn) {
    ArrangerClock clock;
    RowSong song;
    Block full = blockHolding(0, 960, {newNote(0, 10), newNote(20, 10)}, {newCC(5)});
    // The block goes into the document directly, because the song was already assembled from
    // copies. It is appended behind the block at 1920 although it starts at 0, yet the starts
    // checked below are in order.
    song.doc.tracks[0].blocks.push_back(full);
    Arranger arranger;
    arranger.setArrangement(song.doc);
    arranger.auditionBlocksOverride.emplace();
    clock.advance(1);

    const auto copies = arranger.duplicateBlocks({full.id.string(), song.plain.blocks[0].id.string()}, 0, 0);
    ASSERT_EQ(copies.size(), 2u);
    const auto& blocks = arranger.arrangement().tracks[0].blocks;
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(testing::blockStarts(arranger.arrangement().tracks[0]), (std::vector<double>{0, 0, 1920, 1920}));
    const Block* copy = nullptr;
    for (const auto& block : blocks) {
        // The order of the returned ids is not assumed. Either may belong to the copy of the full
        // block, which is picked out by its start at 0.
        if (block.id.string() == copies[0] || block.id.string() == copies[1]) {
            EXPECT_NE(block.id, full.id);
            EXPECT_NE(block.id, song.plain.blocks[0].id);
            if (block.startTick == 0) copy = &block;
        }
    }
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->notes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Notes and events inside a copy need ids of their own too, or an id would no longer point
        // at one item.
        EXPECT_NE(copy->notes[i].id, full.notes[i].id);
        EXPECT_EQ(copy->notes[i].startTick, full.notes[i].startTick);
    }
    EXPECT_NE(copy->ccEvents[0].id, full.ccEvents[0].id);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    EXPECT_EQ(testing::logNames(arranger),
              std::vector<std::string>{"duplicateBlocks(ids:deltaBars:deltaTrackIndices:)"});
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    // Moving a block marks the tracks involved for audition; duplicating leaves the set empty,
    // even with an override in place.
    EXPECT_TRUE(arranger.auditionInvalidatedTrackIDs.empty());

    // Shifted by a bar and a row onto the layer row: copies go to the parent.
    const auto shifted = arranger.duplicateBlocks({full.id.string()}, 1, 2);
    ASSERT_EQ(shifted.size(), 1u);
    ASSERT_EQ(arranger.arrangement().tracks[1].blocks.size(), 1u);
    EXPECT_EQ(arranger.arrangement().tracks[1].blocks[0].startTick, 1920);
}

TEST(ArrangerBlockLists, DuplicatingOntoANowhereRowRecordsNothing) {
    RowSong song;
    Arranger arranger;
    arranger.setArrangement(song.doc);
    const Arrangement before = arranger.arrangement();
    const std::string id = song.plain.blocks[0].id.string();
    // Three rows down from row 0 is the orphan. A move keeps the block on its source row in that
    // case, but a copy is simply not made, and without a copy there is no undo step.
    EXPECT_TRUE(arranger.duplicateBlocks({id}, 0, 3).empty());
    EXPECT_TRUE(arranger.duplicateBlocks({}, 0, 0).empty());
    EXPECT_TRUE(arranger.duplicateBlocks({UUID::random().string()}, 0, 0).empty());
    EXPECT_TRUE(arranger.duplicateBlocks({id}, std::numeric_limits<double>::quiet_NaN(), 0).empty());
    EXPECT_TRUE(arranger.duplicateBlocks({id}, 1e308, 0).empty());
    testing::expectUntouched(arranger, before);
    // An arranger that was given no song has no rows to search and has to answer with an empty
    // list as well.
    Arranger empty;
    EXPECT_TRUE(empty.duplicateBlocks({id}, 0, 0).empty());
}

TEST(ArrangerBlockLists, ImportingAnAudioFileMakesATrackWithOneClip) {
    ArrangerClock clock;
    testing::TempDir dir;
    // 96000 samples at 48000 per second last 2 seconds, which is the clip length expected below.
    PCMSampleBuffer buffer({std::vector<float>(96000, 0.1f)}, 48000);
    AudioFileFace::writeWAV(buffer, dir / "Take 3.wav", 16);
    Arranger arranger;
    arranger.setArrangement(songHolding({Track()}));
    clock.advance(1);

    const auto track = arranger.importAudioFile(dir / "Take 3.wav", 2);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->name, "Take 3");
    ASSERT_EQ(track->clips.size(), 1u);
    const AudioClip& clip = track->clips[0];
    EXPECT_EQ(clip.durationSec, 2.0);
    EXPECT_EQ(clip.startTick, 3840);
    EXPECT_EQ(clip.name, "Take 3");
    EXPECT_EQ(clip.asset(), ClipAssetRef::external((dir / "Take 3.wav").string()));
    EXPECT_EQ(clip.gain, 1.0f);
    EXPECT_EQ(clip.playbackRate, 1.0);
    // No peaks are filled in by the time the call returns, so a caller cannot count on finding a
    // waveform in the new clip.
    EXPECT_TRUE(clip.waveformMax.empty());
    EXPECT_EQ(track->monitorMode, "off");
    const auto& doc = arranger.arrangement();
    ASSERT_EQ(doc.audioTracks.size(), 1u);
    EXPECT_EQ(doc.audioTracks[0], *track);
    EXPECT_EQ(doc.trackOrder.back(), track->id.string());
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"importAudioFile(_:atBar:)"});
    EXPECT_EQ(doc.modifiedAt, clock.now());

    const size_t depth = arranger.undoStack().depth();
    // A missing file and an infinite bar are both refused without an undo step.
    EXPECT_FALSE(arranger.importAudioFile(dir / "missing.wav", 0));
    EXPECT_FALSE(arranger.importAudioFile(dir / "Take 3.wav", std::numeric_limits<double>::infinity()));
    EXPECT_EQ(arranger.undoStack().depth(), depth);
}

// A file's name may hold line breaks, control and invisible characters; the track and clip named
// after it are named as a name given by hand is.
TEST(ArrangerBlockLists, AnImportedFileNamesItsTrackAsAGivenNameWould) {
    testing::TempDir dir;
    // In the second name a zero-width space and a line separator stand between the words and
    // together leave one plain space. In the third, the direction mark in front and the word
    // joiner at the end vanish, and the line break becomes a space.
    const struct {
        std::string file;
        std::string name;
    } cases[] = {
        {"Take 3.wav", "Take 3"},
        {"Vox\u200B\u2028Lead.wav", "Vox Lead"},
        {"\u202ELine\nOne\u2060.wav", "Line One"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFileFace::writeWAV(PCMSampleBuffer({std::vector<float>(480, 0.1f)}, 48000), dir / c.file, 16);
        Arranger arranger;
        const auto track = arranger.importAudioFile(dir / c.file, 0);
        ASSERT_TRUE(track);
        EXPECT_EQ(track->name, c.name);
        ASSERT_EQ(track->clips.size(), 1u);
        EXPECT_EQ(track->clips[0].name, c.name);
    }
}

TEST(ArrangerBlockLists, WaveformBucketsSplitAtTheSameIndex) {
    struct Case {
        int64_t count;
        double fraction;
        int64_t index;
    };
    // The index is count times fraction, rounded with halves going up: 10 at 0.25 gives 2.5 and so
    // 3. With two or more buckets it is kept between 1 and count - 1, so that neither half is
    // empty: 0.4 becomes 1, and 9.7 becomes 9. A single bucket cannot be shared and goes to one
    // side, hence 0 or 1. NaN ends at the lower bound and infinity at the upper.
    for (const auto& c : {Case{10, 0.25, 3}, Case{10, 0.04, 1}, Case{10, 0.97, 9}, Case{2, 0.5, 1}, Case{1, 0.4, 0},
                          Case{1, 0.5, 1}, Case{0, 0.5, 0}, Case{4, std::numeric_limits<double>::quiet_NaN(), 1},
                          Case{4, std::numeric_limits<double>::infinity(), 3}}) {
        EXPECT_EQ(Arranger::splitIndex(c.count, c.fraction), c.index) << c.count << " " << c.fraction;
    }
    const std::vector<float> one{0.5f};
    // At 0.4 the index for one bucket is 0, so the left half stays empty and the right half takes
    // the bucket.
    EXPECT_TRUE(Arranger::leftBuckets(one, 0.4).empty());
    EXPECT_EQ(Arranger::rightBuckets(one, 0.4), one);
    EXPECT_TRUE(Arranger::leftBuckets({}, 0.5).empty());
    EXPECT_TRUE(Arranger::rightBuckets({}, 0.5).empty());
    const std::vector<float> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Both halves are cut at the same index 3, so together they give back the ten buckets with
    // none lost or doubled.
    EXPECT_EQ(Arranger::leftBuckets(ten, 0.25), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(Arranger::rightBuckets(ten, 0.25), (std::vector<float>{3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace qarn
