/*
 * Checks the round trip between a block stored in the Arranger and the model that edits it. A test
 * opens a model from a block, may change it, wraps the result in a commit and hands that to
 * setBlocksNotes under the block's identifier. The model works on its own data, so the arrangement
 * changes at the commit and not before.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "arranger/Arranger.h"
#include "arranger/BlockEditTestSupport.h"
#include "editors/pianoroll/RollTestSupport.h"

namespace qarn {
namespace {

using testing::blockHolding;
using testing::newCC;
using testing::rollNote;
using testing::songHolding;
using testing::trackHolding;

RollDocumentModel openBlock(const Arrangement& song, const Block& block) {
    return RollDocumentModel(block.notes, block.ccEvents, block.startTick, song.timeSignatures,
                             static_cast<uint32_t>(block.lengthTicks), 120, 12, block.transpose);
}

// Carries the notes and controller events alone. A caller that changed the block's length must set
// extendTo itself.
RollBlockCommit commitOf(const RollDocumentModel& model) {
    return RollBlockCommit{model.notes(), model.ccEvents, std::nullopt, 0, std::nullopt, {}, {}};
}

TEST(RollCommit, ABlockCommittedUnchangedGivesBackItsNotes) {
    // Lyrics and lap fields are filled in so that the comparison would catch a model that drops
    // them on the way through.
    MIDINote sung = rollNote(960, 240, 67, 55);
    sung.lyrics = "la";
    sung.lapIndex = 1;
    sung.lapGroupID = "take";
    const Block block = blockHolding(6720, 3840, {rollNote(0, 480), sung, rollNote(3000, 800, 40)},
                                     {newCC(0), newCC(1200, 30)});
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({block})}));
    // A copy by value; a reference would change along with the arranger and make the comparisons
    // below meaningless.
    const Arrangement before = arranger.arrangement();

    const RollDocumentModel model = openBlock(before, before.tracks[0].blocks[0]);
    EXPECT_EQ(model.notes(), block.notes);
    arranger.setBlocksNotes({{block.id.string(), commitOf(model)}});
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].notes, block.notes);
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].ccEvents, block.ccEvents);
    testing::expectUntouched(arranger, before);
}

TEST(RollCommit, EditsStayInTheModelUntilCommitted) {
    const Block block = blockHolding(0, 1920, {rollNote(0, 480), rollNote(480, 480)}, {});
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({block})}));
    const Arrangement before = arranger.arrangement();

    RollDocumentModel model = openBlock(before, block);
    model.selectAll();
    model.transposeSelected(5);
    // Moves the second note from tick 480 to 2400, where its 480 ticks end at 2880, past the
    // block's 1920. That makes the fit below answer true and gives the stored length at the end.
    model.moveNotesFromOriginals({{block.notes[1].id, {480, 65}}}, 1920, 0);
    model.addNote(100, 50);
    EXPECT_TRUE(model.fitBlockToNotesAtTail());
    EXPECT_EQ(arranger.arrangement(), before);

    RollBlockCommit commit = commitOf(model);
    commit.extendTo = model.blockTicks;
    arranger.setBlocksNotes({{block.id.string(), commit}});
    const Block& stored = arranger.arrangement().tracks[0].blocks[0];
    EXPECT_EQ(stored.lengthTicks, 2880);
    ASSERT_EQ(stored.notes.size(), 3u);
}

}  // namespace
}  // namespace qarn
