/*
 * Checks how edited notes and events are written back into blocks, one at a time or several
 * together. A plan is worked out first: new start, length, shift and notes, limited by the
 * neighbouring blocks, or no plan when nothing would change. Many tests look at the plan alone and
 * leave the document untouched; the others commit and read back the blocks, undo labels, log and
 * stamp. They also follow the audition state, where a commit can mark a block's track as out of
 * date.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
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

// Undo step and log entry share this text, so one constant serves both checks.
const char* const setBlockNotesLabel =
    "setBlockNotes(blockID:notes:ccEvents:extendTo:extendLeftTicks:startTickOverride:)";

// A block's notes and events as a commit would hand them back.
std::vector<MIDINote> commitNotes(const Block& block) { return block.notes; }
// Returned as a copy, so the lists passed in are independent of the block they came from.
std::vector<MIDICCEvent> commitEvents(const Block& block) { return block.ccEvents; }

TEST(ArrangerBlockCommit, AnUnchangedCommitRecordsNothingButMarksTheAudition) {
    Block block = blockHolding(0, 1920, {newNote(0, 100)}, {newCC(10)});
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({block})}));
    // Sets the override so that there is an audition for the commit to mark.
    arranger.auditionBlocksOverride.emplace();
    const Arrangement before = arranger.arrangement();

    arranger.setBlockNotes(block.id.string(), commitNotes(block), commitEvents(block));
    testing::expectUntouched(arranger, before);
    // The track is marked even though the document stays the same. A commit of several blocks
    // behaves differently and marks nothing when nothing changes.
    EXPECT_EQ(arranger.auditionInvalidatedTrackIDs, std::set<std::string>{before.tracks[0].id.string()});
    // A requested end of 1000 lies inside the 1920 ticks the block already has, and a block is not
    // shortened by it, so no plan results.
    EXPECT_FALSE(
        arranger.blockCommitPlan(block.id.string(), commitNotes(block), commitEvents(block), 1000, 0, std::nullopt));

    // An unknown block: nothing at all.
    arranger.setBlockNotes(UUID::random().string(), {}, {});
    testing::expectUntouched(arranger, before);
}

TEST(ArrangerBlockCommit, GrowingLeftMovesTheStartAndKeepsContentInPlace) {
    ArrangerClock clock;
    Block block = blockHolding(240, 960, {newNote(0, 100)}, {newCC(10)});
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({block})}));
    clock.advance(1);

    // Asks for 480 ticks, but the start at 240 can move back by 240 at most. The length grows from
    // 960 to 1200, and positions count from the block's start, so the note goes from 0 to 240 and
    // the event from 10 to 250 to stay where they sound.
    arranger.setBlockNotes(block.id.string(), commitNotes(block), commitEvents(block), std::nullopt, 480);
    const Block& grown = arranger.arrangement().tracks[0].blocks[0];
    EXPECT_EQ(grown.id, block.id);
    EXPECT_EQ(grown.startTick, 0);
    EXPECT_EQ(grown.lengthTicks, 1200);
    EXPECT_EQ(grown.notes[0].startTick, 240u);
    EXPECT_EQ(grown.ccEvents[0].startTick, 250u);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{setBlockNotesLabel});
    EXPECT_EQ(testing::logNames(arranger), std::vector<std::string>{setBlockNotesLabel});
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
}

TEST(ArrangerBlockCommit, GrowingLeftStopsOneTickClearOfThePreviousBlock) {
    struct Case {
        const char* what;
        double previousEnd;
        double expectedStart;
    };
    for (const auto& c :
         {Case{"a gap of 100", 1000, 1001}, Case{"one tick apart", 1099, 1100}, Case{"overlapping", 1500, 1100}}) {
        SCOPED_TRACE(c.what);
        // Starts at 0, so its length is also its end.
        Block previous = blockAt(0, c.previousEnd);
        Block block = blockHolding(1100, 500, {newNote(0, 10)});
        Arranger arranger;
        arranger.setArrangement(songHolding({trackHolding({previous, block})}));
        const auto plan = arranger.blockCommitPlan(block.id.string(), commitNotes(block), {}, std::nullopt, 500,
                                                   std::nullopt);
        // With the earlier block ending at 1000, the wanted start of 600 is held back to 1001: a
        // shift of 99, a length of 599 and a note at 99. In the other two cases there is no room
        // and the shift is 0.
        const double shift = 1100 - c.expectedStart;
        if (shift == 0) {
            // The notes are unchanged too, so without a shift there is nothing to plan.
            EXPECT_FALSE(plan);
            continue;
        }
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->newStart, c.expectedStart);
        EXPECT_EQ(plan->shift, shift);
        EXPECT_EQ(plan->newLength, 500 + shift);
        EXPECT_EQ(plan->notes[0].startTick, static_cast<uint32_t>(shift));
    }
}

TEST(ArrangerBlockCommit, ExtentFollowsContentAndTheRequestedEnd) {
    Block block = blockAt(0, 1920);
    Block next = blockAt(2400, 480);
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({block, next})}));
    const std::string id = block.id.string();
    // Holds the left growth at 0 and passes no override, so the cases below differ just in notes
    // and requested end.
    const auto plan = [&](std::vector<MIDINote> notes, std::optional<double> extendTo) {
        return arranger.blockCommitPlan(id, notes, {}, extendTo, 0, std::nullopt);
    };

    // A shorter requested end keeps the length; content alone changes the block.
    auto shorter = plan({newNote(0, 10)}, 1000);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->newLength, 1920);
    // The requested growth stops at the next block's start...
    auto limited = plan({newNote(0, 10)}, 4000);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->newLength, 2400);
    // ...but notes reaching further are covered, overlapping the next block.
    auto covering = plan({newNote(2000, 1000)}, 4000);
    ASSERT_TRUE(covering);
    // The note runs from 2000 to 3000, past the next block's start at 2400. Content is covered
    // even where a mere request would stop.
    EXPECT_EQ(covering->newLength, 3000);
    // Notes past the end grow the block without any requested end.
    auto byNotes = plan({newNote(1900, 200)}, std::nullopt);
    ASSERT_TRUE(byNotes);
    // The note from 1900 to 2100 sets the new length.
    EXPECT_EQ(byNotes->newLength, 2100);
    // An end that is not finite is refused rather than making an endless block.
    EXPECT_FALSE(plan({newNote(0, 10)}, std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(plan({newNote(0, 10)}, std::numeric_limits<double>::quiet_NaN()));
}

TEST(ArrangerBlockCommit, EmptyListsEmptyTheBlockAndKeepItsExtent) {
    Block block = blockHolding(960, 1920, {newNote(0, 100)}, {newCC(10)});
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({block})}));
    // Empty lists mean that the content is removed, not that it is left alone. The length does not
    // shrink to fit.
    arranger.setBlockNotes(block.id.string(), {}, {});
    const Block& emptied = arranger.arrangement().tracks[0].blocks[0];
    EXPECT_TRUE(emptied.notes.empty());
    EXPECT_TRUE(emptied.ccEvents.empty());
    EXPECT_EQ(emptied.startTick, 960);
    EXPECT_EQ(emptied.lengthTicks, 1920);
}

TEST(ArrangerBlockCommit, AStartOverrideOnlyActsBeforeTheStartAndStoresPositionsAsGiven) {
    Block block = blockHolding(960, 960, {newNote(0, 10)});
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({block})}));
    const std::string id = block.id.string();

    // The new start is 480 ticks earlier, so the length grows from 960 to 1440. The note stays at
    // 0 because, with an override, positions are taken to count from the new start already.
    auto moved = arranger.blockCommitPlan(id, {newNote(0, 10)}, {}, std::nullopt, 0, 480.0);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->newStart, 480);
    EXPECT_EQ(moved->notes[0].startTick, 0u);
    EXPECT_EQ(moved->newLength, 1440);

    // At or after the start the override moves nothing and `extendLeftTicks` is used; positions
    // still count as given, since an override was passed.
    auto ignored = arranger.blockCommitPlan(id, commitNotes(block), {}, std::nullopt, 100, 960.0);
    ASSERT_TRUE(ignored);
    // The override equals the current start, so the 100 ticks of left growth apply: 960 becomes
    // 860.
    EXPECT_EQ(ignored->newStart, 860);
    EXPECT_EQ(ignored->notes[0].startTick, 0u);
    // An override past the start, with no left growth and the same content, leaves nothing to
    // change.
    EXPECT_FALSE(arranger.blockCommitPlan(id, commitNotes(block), {}, std::nullopt, 0, 2000.0));
}

TEST(ArrangerBlockCommit, ShiftedPositionsStopAtTheLargestTick) {
    Block block = blockHolding(240, 1920, {newNote(4294967200u, 10)});
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({block})}));
    // Moving the start from 240 to 0 shifts the note by 240, to 4294967440, beyond what 32 bits
    // hold. It has to stop at the largest value; wrapping round would put it at 144.
    auto plan = arranger.blockCommitPlan(block.id.string(), commitNotes(block), {}, std::nullopt, 240, std::nullopt);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->notes[0].startTick, 4294967295u);
}

TEST(ArrangerBlockCommit, SeveralBlocksCommitInOneStepAgainstTheDocumentAsItWas) {
    ArrangerClock clock;
    Block a = blockAt(1000, 100);
    Block b = blockAt(1200, 100);
    Block c = blockAt(0, 400);
    Track first = trackHolding({a, b});
    Track second = trackHolding({c});
    Arranger arranger;
    arranger.setArrangement(songHolding({first, second}));
    arranger.auditionBlocksOverride.emplace();

    std::map<std::string, RollBlockCommit> commits;
    // `a` grows right up to `b`; `b` grows left as far as `a`'s old end allows: they overlap.
    commits[a.id.string()] = RollBlockCommit{{newNote(0, 10)}, {}, 1000.0, 0, std::nullopt, {}, {}};
    // Growing left by 500 would reach 700. The limit is one tick past 1100, where `a` ended before
    // this commit, so `b` starts at 1101 although `a` now runs to 1200.
    commits[b.id.string()] = RollBlockCommit{{newNote(0, 10)}, {}, std::nullopt, 500, std::nullopt, {}, {}};
    // A note of 500 ticks stretches the 400-tick block on the other track.
    commits[c.id.string()] = RollBlockCommit{{newNote(0, 500)}, {}, std::nullopt, 0, std::nullopt, {}, {}};
    // An id without a block is passed over and does not stop the other commits.
    commits[UUID::random().string()] = RollBlockCommit{};
    arranger.setBlocksNotes(commits);

    const auto& doc = arranger.arrangement();
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"setBlocksNotes(_:)"});
    EXPECT_EQ(testing::logNames(arranger), std::vector<std::string>{"setBlocksNotes(_:)"});
    ASSERT_EQ(doc.tracks[0].blocks.size(), 2u);
    EXPECT_EQ(doc.tracks[0].blocks[0].lengthTicks, 200);
    EXPECT_EQ(doc.tracks[0].blocks[1].startTick, 1101);
    EXPECT_EQ(doc.tracks[1].blocks[0].lengthTicks, 500);
    // Tracks are marked by their own ids, here both, since each had a block changed.
    EXPECT_EQ(arranger.auditionInvalidatedTrackIDs, (std::set<std::string>{first.id.string(), second.id.string()}));
    EXPECT_EQ(doc.modifiedAt, clock.now());
}

TEST(ArrangerBlockCommit, SeveralBlocksThatChangeNothingRecordNothing) {
    Block a = blockHolding(0, 480, {newNote(0, 10)});
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({a})}));
    arranger.auditionBlocksOverride.emplace();
    const Arrangement before = arranger.arrangement();

    // An empty map is accepted and does nothing.
    arranger.setBlocksNotes({});
    std::map<std::string, RollBlockCommit> commits;
    commits[a.id.string()] = RollBlockCommit{commitNotes(a), {}, std::nullopt, 0, std::nullopt, {}, {}};
    // Carries a real note, but for a block that does not exist, so it must not count as a change.
    commits[UUID::random().string()] = RollBlockCommit{{newNote(0, 10)}, {}, std::nullopt, 0, std::nullopt, {}, {}};
    arranger.setBlocksNotes(commits);
    testing::expectUntouched(arranger, before);
    // No track is marked although the override is set, in contrast to the unchanged commit of a
    // single block.
    EXPECT_TRUE(arranger.auditionInvalidatedTrackIDs.empty());
}

TEST(ArrangerBlockCommit, AMultiBlockCommitLeavesEveryTrackSorted) {
    Block a = blockAt(960, 480);
    Block b = blockAt(480, 100);  // stored out of order
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({a, b})}));
    std::map<std::string, RollBlockCommit> commits;
    // Only `a` is committed, and its start does not move. The order changes because the whole
    // track is sorted afterwards, which brings `b` at 480 ahead of `a` at 960.
    commits[a.id.string()] = RollBlockCommit{{newNote(0, 10)}, {}, std::nullopt, 0, std::nullopt, {}, {}};
    arranger.setBlocksNotes(commits);
    EXPECT_EQ(testing::blockStarts(arranger.arrangement().tracks[0]), (std::vector<double>{480, 960}));
}

}  // namespace
}  // namespace qarn
