/*
 * Checks how several blocks are edited together in one roll and handed back separately. A context
 * orders the blocks and fixes a shared origin; assembling shifts their events onto that axis,
 * shows the pitches transposed and records owners and stored pitches; decomposing uses those
 * records to build a commit for each block. The owner and pitch maps must therefore travel with
 * the edited notes, because neither position nor shown pitch is enough to restore a block. The
 * last test runs the whole path from an arrangement through a RollDocumentModel and back.
 */
#include <gtest/gtest.h>

#include "arranger/Arranger.h"
#include "arranger/BlockEditTestSupport.h"
#include "editors/pianoroll/RollMultiSession.h"
#include "editors/pianoroll/RollTestSupport.h"

namespace qarn {
namespace {

using testing::blockHolding;
using testing::rollNote;
using testing::songHolding;
using testing::trackHolding;

RollMultiBlockRef refAt(std::string id, double start, double length = 960, int64_t transpose = 0) {
    return RollMultiBlockRef{std::move(id), "T", start, length, transpose, "piano"};
}

TEST(RollMultiSession, ContextSortsByStartThenIdentifierAndSpansTheBlocks) {
    // A and C share a start, so the identifier decides between them. The span runs from 960 to the
    // end of B at 2880, which makes 1920 ticks. The requested active block "Z" is not in the list,
    // so the first block takes its place.
    const auto context = RollMultiSession::context({refAt("B", 1920), refAt("A", 960), refAt("C", 960, -5)},
                                                   std::string("Z"), {}, {});
    ASSERT_TRUE(context);
    EXPECT_EQ(context->blockIDs(), (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_EQ(context->originTick, 960);
    EXPECT_EQ(context->totalTicks, 1920);  // a negative length counts as 0
    EXPECT_EQ(context->activeBlockID, "A");
    EXPECT_EQ(context->count(), 3u);
    ASSERT_NE(context->ref("B"), nullptr);
    EXPECT_EQ(context->ref("B")->startTick, 1920);
    EXPECT_EQ(context->ref("Q"), nullptr);
    // A requested block that is in the list stays active even when it does not sort first.
    EXPECT_EQ(RollMultiSession::context({refAt("B", 0), refAt("A", 0)}, std::string("B"), {}, {})->activeBlockID, "B");
    // Without blocks there is no origin and no active block, so no context is returned.
    EXPECT_FALSE(RollMultiSession::context({}, std::nullopt, {}, {}));
}

TEST(RollMultiSession, AssemblingPlacesEachBlockOnTheSharedAxisAndDecomposingGivesItBack) {
    const auto context = RollMultiSession::context({refAt("B", 1920), refAt("A", 960)}, std::nullopt, {}, {});
    RollBlockContent a{{rollNote(0, 240, 60), rollNote(480, 240, 62)}, {MIDICCEvent(7, 10, 100)}};
    RollBlockContent b{{rollNote(0, 120, 64)}, {}};
    // B starts 960 ticks after the origin, so its note at 0 moves to 960, while A's events keep
    // their ticks. "X" is not part of the context, so its content is left out.
    const auto copy = RollMultiSession::assemble(*context, {{"A", a}, {"B", b}, {"X", b}});
    ASSERT_EQ(copy.notes.size(), 3u);
    EXPECT_EQ(copy.notes[0].id, a.notes[0].id);
    EXPECT_EQ(copy.notes[2].startTick, 960u);
    EXPECT_EQ(copy.ccEvents[0].startTick, 100u);
    EXPECT_EQ(copy.noteOwners.at(b.notes[0].id), "B");
    EXPECT_EQ(copy.ccOwners.at(a.ccEvents[0].id), "A");
    EXPECT_EQ(copy.blockTicks, 1920u);

    // Nothing was edited, so the commits must return the original ticks, with 960 as the length of
    // both blocks and no request to move or extend them.
    const auto commits = RollMultiSession::decompose(*context, copy.notes, copy.ccEvents, copy.noteOwners,
                                                     copy.ccOwners, std::nullopt, copy.storedPitches);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits.at("A"), (RollBlockCommit{a.notes, a.ccEvents, 960.0, 0, std::nullopt, {}, {}}));
    EXPECT_EQ(commits.at("B"), (RollBlockCommit{b.notes, {}, 960.0, 0, std::nullopt, {}, {}}));

    // A block of length 0 still gives a working length of 1 tick.
    const auto empty = RollMultiSession::assemble(*RollMultiSession::context({refAt("A", 0, 0)}, {}, {}, {}), {});
    EXPECT_EQ(empty.blockTicks, 1u);
}

TEST(RollMultiSession, PitchesRoundTripThroughTransposition) {
    // One trip of a pitch from storage to the screen and back, with an optional edit between.
    struct Case {
        int64_t transpose;
        uint8_t stored;
        uint8_t shown;
        std::optional<uint8_t> editedTo;  // a new shown pitch
        uint8_t storedBack;
    };
    // Shown pitches are stored + transpose, limited to 0...255. Stored 5 with -12 shows as 0; left
    // alone it comes back as 5, though 0 + 12 would give 12. Once edited to 1, it is computed from
    // what is shown: 1 + 12 = 13.
    const std::vector<Case> cases{
        {12, 120, 132, std::nullopt, 120},
        {-12, 5, 0, std::nullopt, 5},
        {-12, 5, 0, 1, 13},
        {-12, 30, 18, 0, 12},
        {12, 0, 12, 13, 1},
        {0, 127, 127, std::nullopt, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.transpose) + " " + std::to_string(c.stored));
        const auto context = RollMultiSession::context({refAt("A", 0, 960, c.transpose)}, {}, {}, {});
        const RollBlockContent content{{rollNote(0, 240, c.stored)}, {}};
        auto copy = RollMultiSession::assemble(*context, {{"A", content}});
        EXPECT_EQ(copy.notes[0].note, c.shown);
        if (c.editedTo) copy.notes[0].note = *c.editedTo;
        // The stored pitches let decompose tell an untouched note from an edited one where the
        // limit has hidden the original value.
        const auto commits = RollMultiSession::decompose(*context, copy.notes, {}, copy.noteOwners, {}, std::nullopt,
                                                         copy.storedPitches);
        EXPECT_EQ(commits.at("A").notes[0].note, c.storedBack);
    }
    // Showing stops at 255, but storing stops at 127: 250 + 12 = 262 becomes 127, and 0 - 12
    // becomes 0.
    EXPECT_EQ(RollMultiSession::displayPitch(120, 200), 255);
    EXPECT_EQ(RollMultiSession::storagePitch(0, 12), 0);
    EXPECT_EQ(RollMultiSession::storagePitch(250, -12), 127);
}

TEST(RollMultiSession, MaterialMovedBeforeABlockGrowsItToTheLeft) {
    const auto context = RollMultiSession::context({refAt("A", 0), refAt("B", 960)}, {}, {}, {});
    MIDINote early = rollNote(0, 240);
    MIDINote late = rollNote(600, 480);
    RollBlockContent b{{early, late}, {MIDICCEvent(7, 1, 0)}};
    auto copy = RollMultiSession::assemble(*context, {{"B", b}});
    // Working tick 720 is 240 before B's start at 960, which a note inside the block cannot
    // express with its unsigned tick.
    copy.notes[0].startTick = 720;  // relative -240
    const auto commits = RollMultiSession::decompose(*context, copy.notes, copy.ccEvents, copy.noteOwners,
                                                     copy.ccOwners, {});
    const RollBlockCommit& commit = commits.at("B");
    EXPECT_EQ(commit.notes[0].startTick, 0u);
    // The block start moves back by 240 to 720, so the other events move forward by 240 to keep
    // their place in the song: 600 becomes 840 and the controller event at 0 becomes 240. The late
    // note then ends at 840 + 480 = 1320, past the length of 960, so the block is extended to
    // there.
    EXPECT_EQ(commit.notes[1].startTick, 840u);
    EXPECT_EQ(commit.ccEvents[0].startTick, 240u);
    EXPECT_EQ(commit.startTickOverride, 720.0);
    EXPECT_EQ(commit.extendTo, 1320.0);
    // A kept nothing and still gets its commit.
    EXPECT_EQ(commits.at("A"), (RollBlockCommit{{}, {}, 960.0, 0, std::nullopt, {}, {}}));
}

TEST(RollMultiSession, NotesGoToTheirOwnersNeverByPosition) {
    const auto context = RollMultiSession::context({refAt("A", 0), refAt("B", 960)}, std::string("B"), {}, {});
    const MIDINote ownedByA = rollNote(1200, 100);  // dragged into B's time range
    const MIDINote unowned = rollNote(100, 100);
    const MIDINote stranger = rollNote(200, 100);
    const std::vector<MIDINote> notes{ownedByA, unowned, stranger};
    // Three kinds of owner: a block of the context, none at all, and "Q", which the context does
    // not contain.
    const OwnerMap owners{{ownedByA.id, "A"}, {stranger.id, "Q"}};
    struct Case {
        std::optional<std::string> fallback;
        std::string receives;
    };
    // Notes without an owner go to the fallback block. With no fallback, or with the unknown "Q",
    // they go to the active block B.
    for (const Case& c : {Case{std::nullopt, "B"}, Case{std::string("A"), "A"}, Case{std::string("Q"), "B"}}) {
        const auto commits = RollMultiSession::decompose(*context, notes, {}, owners, {}, c.fallback);
        const auto& into = commits.at(c.receives).notes;
        EXPECT_TRUE(std::any_of(into.begin(), into.end(), [&](const MIDINote& n) { return n.id == unowned.id; }));
        size_t total = commits.at("A").notes.size() + commits.at("B").notes.size();
        EXPECT_EQ(total, 2u);  // the note of a block outside the context is dropped
        EXPECT_EQ(commits.at("A").notes.front().id, ownedByA.id);
        // The note stays with A although 1200 is past A's length of 960. Its tick counts from A's
        // start at 0, so it is unchanged.
        EXPECT_EQ(commits.at("A").notes.front().startTick, 1200u);
    }
}

TEST(RollMultiSession, ColoursCycleThroughThePalette) {
    std::vector<RollMultiBlockRef> refs;
    // Nine blocks against eight colours, so the last one has to start the palette again.
    for (int i = 0; i < 9; ++i) refs.push_back(refAt("B" + std::to_string(i), i * 960.0));
    const auto context = RollMultiSession::context(refs, {}, {}, {});
    ASSERT_EQ(RollMultiSession::palette().size(), 8u);
    EXPECT_EQ(RollMultiSession::palette()[1], RollBlockColor(0.95, 0.55, 0.2, 1.0));
    // The index is the plain position in the context; wrapping happens when the colour is looked
    // up, so B8 has index 8 and colour 0.
    EXPECT_EQ(RollMultiSession::colorIndex("B8", *context), 8u);
    EXPECT_EQ(RollMultiSession::color("B8", *context), RollMultiSession::palette()[0]);
    EXPECT_EQ(RollMultiSession::color("B3", *context), RollMultiSession::palette()[3]);
    EXPECT_FALSE(RollMultiSession::color("X", *context));
    EXPECT_FALSE(RollMultiSession::colorIndex("X", *context));
}

TEST(RollMultiSession, PitchEditsStayWhereTheOwningBlockCanStoreThem) {
    RollDocumentModel model = testing::modelAtBar(0,
                                                  {rollNote(0, 100, 132), rollNote(0, 100, 50), rollNote(0, 100, 50)});
    const auto& notes = model.notes();
    // The third note gets no owner, so it has the plain range 0...127.
    model.noteOwners = {{notes[0].id, "UP"}, {notes[1].id, "DOWN"}};
    // With +12 the pitches from 12 up to 127 are allowed, since stored pitches start at 0. With
    // -12 the range is 0...115, since 115 + 12 = 127.
    model.ownerTransposes = {{"UP", 12}, {"DOWN", -12}};
    struct Case {
        size_t note;
        uint8_t from;
        int64_t byNote;
        uint8_t expected;
    };
    // A pitch of 132 survives a move in time, but a shift by -1 leads to 131 and is then limited
    // to 127. Shifting 20 by -30 stops at 12 for UP, and 50 + 100 stops at 115 for DOWN and at 127
    // without an owner.
    const std::vector<Case> cases{
        {0, 132, 0, 132},  // a drag in time only
        {0, 132, -1, 127}, {0, 20, -30, 12}, {1, 50, 100, 115}, {1, 50, -100, 0}, {2, 50, 100, 127},
    };
    for (const Case& c : cases) {
        // The start and pitch to move from are passed in, so a case does not depend on where the
        // previous one left the note.
        model.moveNotesFromOriginals({{notes[c.note].id, {0, c.from}}}, 10, c.byNote);
        EXPECT_EQ(model.notes()[c.note].note, c.expected) << c.note << " " << c.byNote;
    }
    model.setNotePitch(notes[0].id, 5);
    EXPECT_EQ(model.notes()[0].note, 12);
    model.selectedNoteIDs = {notes[1].id};
    // The last case for this note left it at 0, so the result is 24. Adding 120 more gives 144,
    // which stops at 115.
    model.transposeSelected(24);
    EXPECT_EQ(model.notes()[1].note, 24);
    model.transposeSelected(120);
    EXPECT_EQ(model.notes()[1].note, 115);
}

// Two tracks, three blocks overlapping in time, transposes +12 and -12, and controller events of
// different blocks at the same working tick.
TEST(RollMultiSession, AnEditingPassCommitsOnlyWhatWasEdited) {
    // With transposes of +12 and -12, this note and the low one below are shown at pitches from
    // which the stored value may not follow: 132 lies above 127, and 0 hides the stored 5.
    MIDINote high = rollNote(0, 240, 120);  // shows 132
    MIDINote aSecond = rollNote(480, 240, 60);
    Block a = blockHolding(1920, 1920, {high, aSecond}, {MIDICCEvent(7, 10, 240), MIDICCEvent(7, 11, 960)});
    a.transpose = 12;
    MIDINote low = rollNote(0, 240, 5);  // shows 0
    MIDINote moved = rollNote(480, 240, 70);
    Block b = blockHolding(960, 1920, {low, moved}, {MIDICCEvent(7, 20, 1200)});
    b.transpose = -12;
    Block c = blockHolding(2880, 960, {rollNote(120, 120, 40)}, {MIDICCEvent(7, 30, 0)});
    Arranger arranger;
    arranger.setArrangement(songHolding({trackHolding({a}), trackHolding({b, c})}));
    // A copy, so that it still holds the old state after the commits are applied.
    const Arrangement before = arranger.arrangement();
    const std::string aID = a.id.string(), bID = b.id.string(), cID = c.id.string();

    const std::vector<std::string> ids{aID, bID, cID};
    // Blocks are requested as A, B, C but sorted by start as B, A, C. The shared origin is
    // therefore B's start at 960, and A's events move by 960 and C's by 1920.
    const auto context = RollMultiSession::context(ids, before, bID);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->blockIDs(), (std::vector<std::string>{bID, aID, cID}));
    EXPECT_EQ(context->blocks[1],
              (RollMultiBlockRef{aID, before.tracks[0].id.string(), 1920, 1920, 12, before.tracks[0].soundID}));
    const auto copy = RollMultiSession::assemble(*context, RollMultiSession::contents(ids, before));
    // The shortcut from the arrangement must give the same working copy as collecting the contents
    // first.
    EXPECT_EQ(RollMultiSession::assembleFromArrangement(*context, before), copy);

    // The model's own transpose is 0 because the copy already holds shown pitches; another value
    // would shift them twice.
    RollDocumentModel model(copy.notes, copy.ccEvents, context->originTick, before.timeSignatures, copy.blockTicks, 120,
                            12, 0);
    // B is also the owner of new material, so the events drawn below belong to it.
    model.setOwnership(copy.noteOwners, copy.ccOwners, bID);
    model.ownerTransposes = RollMultiSession::transposes(*context);
    model.snapTicks = 120;
    // A time-only drag of two notes (one shown above 127) and a ramp stroke over B's first bar; A's
    // events at 240 and 960 share working ticks 1200 and 1920 with B's and C's.
    model.moveNotesFromOriginals({{high.id, {960, 132}}, {moved.id, {480, 58}}}, 240, 0);
    model.mergeCCDraw(7, {AutomationPoint{0, 0.0f}, AutomationPoint{480, 1.0f}}, true);
    // Passing the stored pitches brings the high note back as 120 and the untouched low one as 5.
    arranger.setBlocksNotes(RollMultiSession::decompose(*context, model.notes(), model.ccEvents, model.noteOwners,
                                                        model.ccOwners, std::nullopt, copy.storedPitches));

    const Arrangement& after = arranger.arrangement();
    const Block& aAfter = after.tracks[0].blocks[0];
    const Block& bAfter = after.tracks[1].blocks[0];
    const Block& cAfter = after.tracks[1].blocks[1];
    MIDINote highMoved = high;
    // 960 + 240 on the shared axis is 240 inside A, and the pitch stays as stored.
    highMoved.startTick = 240;
    EXPECT_EQ(aAfter.notes.items(), (std::vector<MIDINote>{highMoved, aSecond}));
    // A's controller events share ticks 1200 and 1920 with those of B and C, so this would fail if
    // events were assigned by position.
    EXPECT_EQ(aAfter.ccEvents.items(), a.ccEvents.items());
    EXPECT_EQ(aAfter.startTick, 1920);
    EXPECT_EQ(aAfter.transpose, 12);

    MIDINote movedAfter = moved;
    movedAfter.startTick = 720;
    EXPECT_EQ(bAfter.notes.items(), (std::vector<MIDINote>{low, movedAfter}));
    // The stroke over 0...480 gives nine events at half the snap step of 120, and B's own event at
    // 1200 is the tenth.
    ASSERT_EQ(bAfter.ccEvents.size(), 10u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(bAfter.ccEvents[i].startTick, i * 60) << i;
    EXPECT_EQ(bAfter.ccEvents[8].value, 127);
    EXPECT_EQ(bAfter.ccEvents[9], b.ccEvents[0]);
    EXPECT_EQ(bAfter.startTick, 960);

    // C was not edited, so the whole block has to equal its earlier state, not just its notes.
    EXPECT_EQ(cAfter, before.tracks[1].blocks[1]);
    EXPECT_EQ(cAfter.ccEvents.items(), c.ccEvents.items());
}

}  // namespace
}  // namespace qarn
