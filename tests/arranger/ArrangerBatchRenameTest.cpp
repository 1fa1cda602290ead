/*
 * Checks renaming many blocks or tracks at once by a set of ids. Both calls answer with a receipt:
 * the number renamed, the number of ids skipped and, when nothing could be attempted, a message.
 * The tests compare whole receipts, then check that a call which renames nothing adds no undo step
 * and that one which does adds exactly one.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn::batch_rename_test {
namespace {

using testing::undoLabels;

class ArrangerBatchRename : public ::testing::Test {
protected:
    Arranger arranger;

    // The first MIDI track has one block already named "Intro", the second has no custom name, and
    // the audio track holds a clip whose id must not pass for a block's.
    void SetUp() override {
        Arrangement doc;
        Track track("gm-0");
        track.customName = "Piano";
        track.blocks = {testing::blockAt(0), testing::blockAt(1920)};
        track.blocks[0].name = "Intro";
        doc.tracks = {track, Track("gm-1")};
        AudioTrackItem audio = testing::makeAudioTrack("Vox");
        audio.clips = {AudioClip(ClipAssetRef::project("a"), 0, 1)};
        doc.audioTracks = {audio};
        arranger.setArrangement(doc);
    }
    const Arrangement& doc() const { return arranger.arrangement(); }
};

TEST_F(ArrangerBatchRename, RefusalsCarryTheirMessages) {
    EXPECT_EQ(arranger.renameBlocks({}, "X"), (BatchRenameReceipt{0, 0, "目标为空：未指定块"}));
    EXPECT_EQ(arranger.renameTracks({}, "X"), (BatchRenameReceipt{0, 0, "目标为空：未指定轨道"}));
    const std::set<std::string> ids{doc().tracks[0].id.string()};
    // The id belongs to a track, not a block, yet the message is about the name: the name is
    // checked before the ids are looked up, and none are counted as skipped.
    EXPECT_EQ(arranger.renameBlocks(ids, " \n "), (BatchRenameReceipt{0, 0, "名字为空或全为空白"}));
    // A missing name is refused just as a blank one is.
    EXPECT_EQ(arranger.renameTracks(ids, std::nullopt), (BatchRenameReceipt{0, 0, "名字为空或全为空白"}));
    EXPECT_EQ(arranger.renameTracks(ids, "\t"), (BatchRenameReceipt{0, 0, "名字为空或全为空白"}));
    EXPECT_EQ(arranger.renameTracks({"a", "b"}, "X"), (BatchRenameReceipt{0, 2, "目标不存在：2 项均未命中"}));
    // An audio clip is no block.
    EXPECT_EQ(arranger.renameBlocks({doc().audioTracks[0].clips[0].id.string()}, "X"),
              (BatchRenameReceipt{0, 1, "目标不存在：1 项均未命中"}));
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST_F(ArrangerBatchRename, BlocksAlreadyNamedAreSkipped) {
    const auto& blocks = doc().tracks[0].blocks;
    const std::set<std::string> ids{blocks[0].id.string(), blocks[1].id.string(), "missing"};
    // The name is trimmed first, so the first block already matches. One block is renamed; the
    // matching one and the missing id make two skipped.
    EXPECT_EQ(arranger.renameBlocks(ids, " Intro "), (BatchRenameReceipt{1, 2, std::nullopt}));
    EXPECT_EQ(doc().tracks[0].blocks[1].name, "Intro");
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"renameBlocks(ids:to:)"});
    EXPECT_EQ(arranger.mutationLog().back().name, "renameBlocks(ids:to:)");
    // All matched blocks carry the name: nothing pushed.
    EXPECT_EQ(arranger.renameBlocks(ids, "Intro"), (BatchRenameReceipt{0, 3, std::nullopt}));
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
}

TEST_F(ArrangerBatchRename, MidiAndAudioTracksTogetherInOneStep) {
    const std::string midi = doc().tracks[1].id.string();
    const std::string audio = doc().audioTracks[0].id.string();
    // One set may mix both kinds of track. Two are renamed and the missing id is skipped.
    EXPECT_EQ(arranger.renameTracks({midi, audio, "missing"}, " Lead "), (BatchRenameReceipt{2, 1, std::nullopt}));
    EXPECT_EQ(doc().tracks[1].customName, "Lead");
    EXPECT_EQ(doc().audioTracks[0].name, "Lead");
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"renameTracks(ids:to:)"});
    EXPECT_EQ(arranger.renameTracks({midi, audio}, "Lead"), (BatchRenameReceipt{0, 2, std::nullopt}));
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    arranger.undo();
    // Undo restores the absence of a custom name, not an empty one, and the audio track's name in
    // the same step.
    EXPECT_FALSE(doc().tracks[1].customName);
    EXPECT_EQ(doc().audioTracks[0].name, "Vox");
}

}  // namespace
}  // namespace qarn::batch_rename_test
