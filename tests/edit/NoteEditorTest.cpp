/*
 * Checks how notes are added, changed, deleted and merged inside the blocks of a track, and what
 * an edit reports about itself. Tests build a Track with small helpers, run edits on it in place,
 * then compare the EditResult with counts() and the blocks with layout() or field by field. Note
 * starts are relative to their block, so expected starts shift whenever an edit moves the start of
 * a block. A later part holds addNotes and updateNotes against a plain one-note-at-a-time model in
 * the reference namespace, over hand-written and generated tracks, and compares both by shape().
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "EditFixtures.h"
#include "edit/NoteEditor.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using namespace NoteEditor;

// With an empty list a bar is 1920 ticks, and the expected lengths below rest on that.
const std::vector<TimeSignatureSlot> noSignatures;

// start counts from the start of the block that will hold the note, not from the start of the
// song: note(240, 480) in a block at 1920 sounds from tick 2160 to 2640.
MIDINote note(uint32_t start, uint32_t duration, uint8_t pitch = 60, uint8_t velocity = 100) {
    return MIDINote(pitch, velocity, start, duration);
}

// Sets just what most tests vary. Identifier, name, transposition and mute state keep the values
// of a new Block, so a test that needs others sets them afterwards.
Block block(double start, double length, std::vector<MIDINote> notes = {}, std::vector<MIDICCEvent> events = {}) {
    Block b;
    b.startTick = start;
    b.lengthTicks = length;
    b.notes = std::move(notes);
    b.ccEvents = std::move(events);
    return b;
}

using testing::trackWith;

// One number fills requested, matched and changed, so this fits results where the three agree. A
// test that cares about one of them alone reads that field instead.
EditResult counts(int64_t requested, int64_t created, int64_t removed) {
    EditResult r;
    r.requested = r.matched = r.changed = requested;
    r.createdBlocks = created;
    r.removedBlocks = removed;
    return r;
}

// (start, length) of every block, in order.
std::vector<std::pair<double, double>> layout(const Track& t) {
    // Exact comparison of these doubles works because the expected ticks are whole numbers.
    std::vector<std::pair<double, double>> out;
    for (const Block& b : t.blocks) out.emplace_back(b.startTick, b.lengthTicks);
    return out;
}

using Layout = std::vector<std::pair<double, double>>;

TEST(NoteEditorTest, BarEndRule) {
    struct Case {
        double start;
        double end;
        double length;
    };
    // A length runs to the first bar line at or after the end, but is at least one bar. For 1000
    // to 3000 that line is 3840, so 3840 - 1000 = 2840. For 500 to 600 the line at 1920 would give
    // 1420, less than a bar, so the result is 1920. An end exactly on a line adds no bar, while
    // 1921 runs on to 3840.
    const Case cases[] = {
        {0, 480, 1920},  {500, 600, 1920},  {1000, 3000, 2840}, {0, 1920, 1920},
        {0, 1921, 3840}, {960, 1000, 1920}, {960, 2000, 2880},  {0, 0, 1920},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(barEndLength(c.start, c.end, noSignatures), c.length) << c.start;
    // In 3/4 a bar is 1440 ticks.
    EXPECT_DOUBLE_EQ(barEndLength(0, 100, {TimeSignatureSlot(0, 3, 4)}), 1440);
}

TEST(NoteEditorTest, AddingPlacesNotes) {
    Track empty;
    // No block covers tick 0 yet, so one is created, and the song tick of the input becomes a
    // start inside that block.
    EXPECT_EQ(addNotes({NoteInput(0, 480, 60, 100)}, empty, noSignatures, false), counts(1, 1, 0));
    EXPECT_EQ(layout(empty), (Layout{{0, 1920}}));
    EXPECT_EQ(empty.blocks[0].notes[0].startTick, 0u);
    EXPECT_EQ(empty.blocks[0].notes[0].velocity, 100);

    Track a;
    // The new block starts at the note itself, not at the bar line before it.
    addNotes({NoteInput(500, 100, 60, 80)}, a, noSignatures, false);
    EXPECT_EQ(layout(a), (Layout{{500, 1920}}));
    Track b;
    addNotes({NoteInput(1000, 2000, 60, 80)}, b, noSignatures, false);
    EXPECT_EQ(layout(b), (Layout{{1000, 2840}}));

    // A note starting exactly at a block's end joins it; the block grows.
    Track grow = trackWith({block(0, 1920, {note(0, 480)})});
    // The added note ends at 2400, so the length is refitted to the bar line at 3840 and no block
    // is created.
    EXPECT_EQ(addNotes({NoteInput(1920, 480, 62, 80)}, grow, noSignatures, false), counts(1, 0, 0));
    EXPECT_EQ(layout(grow), (Layout{{0, 3840}}));
    EXPECT_EQ(grow.blocks[0].notes[1].startTick, 1920u);

    // Fitting may shrink: an eight-bar block whose notes end at 960 becomes two bars.
    Track shrink = trackWith({block(0, 15360, {note(0, 960)})});
    // The latest note end is now 2100, and the next bar line is 3840.
    addNotes({NoteInput(2000, 100, 60, 80)}, shrink, noSignatures, false);
    EXPECT_EQ(layout(shrink), (Layout{{0, 3840}}));

    // The earlier block in the list wins when two cover the tick.
    Track overlap = trackWith({block(960, 1920, {note(0, 10)}), block(0, 1920, {note(0, 10)})});
    // Tick 1000 lies in both blocks. The one at 960 is first in the list and takes the note;
    // sorting then moves it to index 1.
    addNotes({NoteInput(1000, 10, 70, 80)}, overlap, noSignatures, false);
    ASSERT_EQ(overlap.blocks.size(), 2u);
    EXPECT_EQ(overlap.blocks[1].startTick, 960);  // sorted after the block at 0
    EXPECT_EQ(overlap.blocks[1].notes.size(), 2u);
    EXPECT_EQ(overlap.blocks[0].notes.size(), 1u);
}

TEST(NoteEditorTest, AddingWithAndWithoutCoalescing) {
    // The notes lie too far apart for one to fall into the block of another: the first block ends
    // at 1920, the second spans 3840 to 5760.
    const std::vector<NoteInput> inputs{NoteInput(0, 480, 60, 80), NoteInput(3840, 480, 62, 80),
                                        NoteInput(9600, 480, 64, 80)};
    Track apart;
    EXPECT_EQ(addNotes(inputs, apart, noSignatures, false), counts(3, 3, 0));
    EXPECT_EQ(layout(apart), (Layout{{0, 1920}, {3840, 1920}, {9600, 1920}}));

    Track merged;
    // createdBlocks counts the blocks made while placing the notes. The merge that follows does
    // not alter it: three created and none removed are reported, though a single block remains.
    EXPECT_EQ(addNotes(inputs, merged, noSignatures, true), counts(3, 3, 0));
    // The last note ends at 10080, and the next bar line is 6 * 1920 = 11520.
    ASSERT_EQ(layout(merged), (Layout{{0, 11520}}));
    EXPECT_EQ(merged.blocks[0].notes[2].startTick, 9600u);

    Track none;
    EXPECT_EQ(addNotes({}, none, noSignatures, true), counts(0, 0, 0));
    EXPECT_TRUE(none.blocks.empty());
}

TEST(NoteEditorTest, CoalescingKeepsPedalNameAnnotationAndVoicing) {
    // A block with sustain pedal data and a name, and a block after it; a note added across
    // both with coalescing merges them.
    Block pedalled = block(1920, 1920, {note(240, 480)}, {MIDICCEvent(64, 127, 0), MIDICCEvent(64, 0, 1900)});
    pedalled.name = "Verse";
    Block chorus = block(3840, 1920, {note(0, 480)}, {MIDICCEvent(64, 127, 10)});
    chorus.name = "Chorus";
    Track t = trackWith({pedalled, chorus});
    // Tick 3000 falls in the block at 1920, so no block is created. The note runs to 4000, past
    // the start of the block at 3840, which brings both blocks into the merged region.
    EXPECT_EQ(addNotes({NoteInput(3000, 1000, 67, 90)}, t, noSignatures, true), counts(1, 0, 0));
    ASSERT_EQ(t.blocks.size(), 1u);
    const Block& m = t.blocks[0];
    // The merged block gets a new identifier, while its notes and events keep theirs, as the
    // checks below show.
    EXPECT_NE(m.id, pedalled.id);
    EXPECT_EQ(m.startTick, 1920);  // the pedal press at the old block start stays inside
    EXPECT_EQ(m.lengthTicks, 3840);
    // Of the two names, the one of the earlier block is kept.
    EXPECT_EQ(m.name, "Verse");
    ASSERT_EQ(m.ccEvents.size(), 3u);
    EXPECT_EQ(m.ccEvents[0].startTick, 0u);
    EXPECT_EQ(m.ccEvents[1].startTick, 1900u);
    // Events are rebased like notes: 3840 + 10 - 1920 = 1930.
    EXPECT_EQ(m.ccEvents[2].startTick, 1930u);
    EXPECT_EQ(m.ccEvents[0].id, pedalled.ccEvents[0].id);
    ASSERT_EQ(m.notes.size(), 3u);
    EXPECT_EQ(m.notes[0].startTick, 240u);
    EXPECT_EQ(m.notes[1].startTick, 1080u);
    EXPECT_EQ(m.notes[2].startTick, 1920u);
    EXPECT_EQ(m.notes[2].id, chorus.notes[0].id);

    // A single block is rebuilt the same way: its pedal data survives.
    Track single = trackWith({pedalled});
    addNotes({NoteInput(3000, 100, 67, 90)}, single, noSignatures, true);
    ASSERT_EQ(single.blocks.size(), 1u);
    // The earliest note is at 2160, but the pedal press at 1920 holds the block start there.
    EXPECT_EQ(single.blocks[0].startTick, 1920);
    EXPECT_EQ(single.blocks[0].ccEvents.size(), 2u);

    // A transposed block and a plain one are never merged; each keeps its state.
    Block up = block(0, 1920, {note(0, 480)});
    up.transpose = 12;
    Block muted = block(960, 1920, {note(0, 480)});
    muted.isMuted = true;
    Track mixed = trackWith({up, muted, block(480, 1920, {note(0, 100)})});
    // The blocks overlap in time but differ in transposition or mute state, so three remain. The
    // return value is 1 even so; do not read it as the number of blocks left.
    EXPECT_EQ(coalesceRegion(0, 3000, mixed, noSignatures), 1);
    ASSERT_EQ(mixed.blocks.size(), 3u);
    EXPECT_EQ(mixed.blocks[0].transpose, 12);
    EXPECT_FALSE(mixed.blocks[0].isMuted);
    EXPECT_EQ(mixed.blocks[1].startTick, 480);
    EXPECT_EQ(mixed.blocks[1].transpose, 0);
    EXPECT_TRUE(mixed.blocks[2].isMuted);
    EXPECT_EQ(mixed.blocks[2].notes.size(), 1u);

    // Two plain blocks with events after their notes: one block reaching past the last event.
    Track two = trackWith({block(0, 1920, {note(0, 100)}, {MIDICCEvent(11, 5, 1919)}),
                           block(1920, 1920, {note(0, 100)}, {MIDICCEvent(11, 9, 1800)})});
    // The region ends at 2000, inside the second block, yet that block is taken in whole: its
    // event at 1920 + 1800 = 3720 comes along.
    EXPECT_EQ(coalesceRegion(0, 2000, two, noSignatures), 1);
    ASSERT_EQ(two.blocks.size(), 1u);
    EXPECT_EQ(layout(two), (Layout{{0, 3840}}));
    ASSERT_EQ(two.blocks[0].ccEvents.size(), 2u);
    EXPECT_EQ(two.blocks[0].ccEvents[1].startTick, 3720u);
}

TEST(NoteEditorTest, CoalesceSelection) {
    // Blocks without notes are never selected, whatever events they hold.
    Track t = trackWith({block(0, 1920, {}, {MIDICCEvent(1, 1, 0)}), block(3840, 1920)});
    const Track before = t;
    EXPECT_EQ(coalesceRegion(0, 10000, t, noSignatures), 0);
    EXPECT_EQ(t, before);
    // Touching counts at both ends.
    Track touch = trackWith({block(0, 1920, {note(100, 10)}), block(3840, 1920, {note(0, 10)})});
    // The region starts where the first block ends and ends where the second begins. With no
    // events to hold the start, the merged block begins at its first note, 100, and runs to the
    // bar line after the last note end, 3850: 5760 - 100 = 5660.
    EXPECT_EQ(coalesceRegion(1920, 3840, touch, noSignatures), 1);
    EXPECT_EQ(layout(touch), (Layout{{100, 5660}}));
}

TEST(NoteEditorTest, UpdatingVelocityRebuildsTheBlock) {
    Track t = trackWith({block(0, 1920, {note(480, 240)})});
    const UUID noteID = t.blocks[0].notes[0].id;
    const UUID blockID = t.blocks[0].id;
    // Even a pure velocity change takes the note out and places it again. Its old block is left
    // empty and is removed, and a new one starts at the note's own tick, 480; hence one created
    // and one removed. A block identifier held across an update can therefore go stale, while the
    // note identifier lasts.
    const EditResult r = updateNotes(std::nullopt, std::nullopt,
                                     NoteChanges(std::nullopt, 90, std::nullopt, std::nullopt), t, noSignatures);
    EXPECT_EQ(r, counts(1, 1, 1));
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks[0].startTick, 480);
    EXPECT_NE(t.blocks[0].id, blockID);
    EXPECT_EQ(t.blocks[0].notes[0].id, noteID);
    EXPECT_EQ(t.blocks[0].notes[0].velocity, 90);
}

TEST(NoteEditorTest, UpdatingShiftsAndClamps) {
    Track t = trackWith({block(0, 1920, {note(480, 240, 60, 10)})});
    // tick is a shift, so 480 - 960 stops at 0, while note is an absolute pitch, capped at 127.
    updateNotes(std::nullopt, std::nullopt, NoteChanges::fromJson(json::parse(R"({"tick":-960,"note":300})")), t,
                noSignatures);
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks[0].startTick, 0);
    EXPECT_EQ(t.blocks[0].notes[0].startTick, 0u);
    EXPECT_EQ(t.blocks[0].notes[0].note, 127);

    // A shift never leaves the 32-bit tick range.
    Track far = trackWith({block(0, 1920, {note(0, 10)})});
    // The expected start is the largest 32-bit tick, so the shift has to be limited before it
    // becomes a tick.
    updateNotes(std::nullopt, std::nullopt, NoteChanges(std::nullopt, std::nullopt, INT64_MAX, std::nullopt), far,
                noSignatures);
    EXPECT_EQ(far.blocks[0].startTick, 4294967295.0);

    // Duration and lyrics; an empty change set is refused.
    Track words = trackWith({block(0, 1920, {note(0, 10)})});
    // A duration of 0 is raised to 1, so the update does not leave a note without length.
    updateNotes(std::nullopt, std::nullopt, NoteChanges(std::nullopt, std::nullopt, std::nullopt, 0, "la"), words,
                noSignatures);
    EXPECT_EQ(words.blocks[0].notes[0].durationTicks, 1u);
    EXPECT_EQ(words.blocks[0].notes[0].lyrics, "la");
    // A JSON null is a change of its own: it clears the lyrics, whereas the change set below,
    // which holds nothing, is refused.
    updateNotes(std::nullopt, std::nullopt, NoteChanges::fromJson(json::parse(R"({"lyrics":null})")), words,
                noSignatures);
    EXPECT_EQ(words.blocks[0].notes[0].lyrics, std::nullopt);
    const Track before = words;
    EXPECT_EQ(updateNotes(std::nullopt, std::nullopt, NoteChanges(), words, noSignatures),
              EditResult("updateNotes 未提供任何修改项"));
    EXPECT_EQ(words, before);
}

TEST(NoteEditorTest, UpdatingSelection) {
    Track t = trackWith({block(0, 1920, {note(0, 100, 60), note(480, 100, 64), note(960, 100, 67)})});
    const std::string id = t.blocks[0].notes[1].id.string();
    std::string lower = id;
    // tolower is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const NoteChanges louder(std::nullopt, 127, std::nullopt, std::nullopt);

    const Track before = t;
    // Identifiers are compared as exact text, so the lower-case form selects nothing.
    EXPECT_EQ(updateNotes(NoteIDs{lower}, std::nullopt, louder, t, noSignatures), counts(0, 0, 0));
    // An empty list selects no note, unlike nullopt, which sets no limit by identifier.
    EXPECT_EQ(updateNotes(NoteIDs{}, std::nullopt, louder, t, noSignatures), counts(0, 0, 0));
    EXPECT_EQ(t, before);  // not even reordered

    // The two other notes keep the block alive, so nothing is created or removed, unlike with the
    // one-note block in the velocity test.
    EXPECT_EQ(updateNotes(NoteIDs{id}, std::nullopt, louder, t, noSignatures), counts(1, 0, 0));
    EXPECT_EQ(t.blocks[0].notes[1].velocity, 127);
    EXPECT_EQ(t.blocks[0].notes[0].velocity, 100);

    // Identifiers and filter together must both pass.
    const auto highNotes = NoteFilter::fromJson(json::parse(R"({"note":{"min":65}})"));
    // The identifier names the note of pitch 64 and the filter asks for 65 or more, so no note
    // passes both. The filter alone then finds the note of pitch 67.
    EXPECT_EQ(updateNotes(NoteIDs{id}, highNotes, louder, t, noSignatures), counts(0, 0, 0));
    EXPECT_EQ(updateNotes(std::nullopt, highNotes, louder, t, noSignatures).changed, 1);
    EXPECT_EQ(t.blocks[0].notes[2].velocity, 127);
    // Neither selects every note.
    EXPECT_EQ(updateNotes(std::nullopt, std::nullopt, NoteChanges(50, std::nullopt, std::nullopt, std::nullopt), t,
                          noSignatures)
                  .changed,
              3);
    for (const MIDINote& n : t.blocks[0].notes) EXPECT_EQ(n.note, 50);
}

TEST(NoteEditorTest, UpdatingKeepsTranspositionAndMute) {
    // Two overlapping blocks: a changed note stays in a block that sounds it the same way.
    Block up = block(0, 1920, {note(480, 100)});
    up.transpose = 7;
    up.isMuted = true;
    Track t = trackWith({block(0, 1920, {note(0, 100, 50)}), up});
    const UUID moved = up.notes[0].id;
    // The plain block is first in the list and also covers tick 480. Placing by time alone would
    // put the changed note there, and it would lose its transposition and mute.
    updateNotes(NoteIDs{moved.string()}, std::nullopt, NoteChanges(std::nullopt, 1, std::nullopt, std::nullopt), t,
                noSignatures);
    ASSERT_EQ(t.blocks.size(), 2u);
    // Going by note identifier makes the check independent of the order in which the two blocks
    // come back.
    for (const Block& b : t.blocks) {
        for (const MIDINote& n : b.notes) {
            const bool isMoved = n.id == moved;
            EXPECT_EQ(b.transpose, isMoved ? 7 : 0);
            EXPECT_EQ(b.isMuted, isMoved);
        }
    }
}

TEST(NoteEditorTest, Deleting) {
    Track t = trackWith({block(0, 1920, {note(0, 100, 60)}),
                         block(1920, 1920, {note(0, 100, 62)}, {MIDICCEvent(1, 2, 3)}), block(3840, 1920)});
    const Track before = t;
    EXPECT_EQ(deleteNotes(std::nullopt, NoteFilter::fromJson(json::parse(R"({"note":99})")), t, noSignatures),
              counts(0, 0, 0));
    EXPECT_EQ(t, before);  // empty blocks stay when nothing matched
    // Deleting every note removes the empty blocks but keeps the one with controller data.
    EXPECT_EQ(deleteNotes(std::nullopt, std::nullopt, t, noSignatures), counts(2, 0, 2));
    EXPECT_EQ(layout(t), (Layout{{1920, 1920}}));
    EXPECT_TRUE(t.blocks[0].notes.empty());
}

TEST(NoteEditorTest, DeletingByValue) {
    MIDINote lyric = note(10, 20, 65, 70);
    lyric.lyrics = "";
    // The note in the block at 0.6 starts at 479.6 in song time, which rounds to 480.
    Track t = trackWith({block(0, 1920, {note(480, 240, 60, 100), note(480, 240, 60, 100), lyric}),
                         block(0.6, 1920, {note(479, 240, 60, 100)}), block(7680, 1920, {note(0, 1)})});
    EXPECT_EQ(deleteNotesMatching({}, t, noSignatures), counts(0, 0, 0));
    // One input deletes every equal note, also one whose start rounds to the input's tick.
    EXPECT_EQ(deleteNotesMatching({NoteInput(480, 240, 60, 100)}, t, noSignatures), counts(3, 0, 1));
    ASSERT_EQ(t.blocks.size(), 2u);
    EXPECT_EQ(deleteNotesMatching({NoteInput(10, 20, 65, 70)}, t, noSignatures), counts(1, 0, 1));
    // The note that remains starts at 7680 and lasts 1 tick, so neither start nor duration fits
    // this input.
    EXPECT_EQ(deleteNotesMatching({NoteInput(0, 2, 60, 100)}, t, noSignatures), counts(0, 0, 0));
    EXPECT_EQ(t.blocks.size(), 1u);
}

TEST(NoteEditorTest, ClearingAndOrdering) {
    Track t = trackWith({block(3840, 1920, {note(5, 1, 70), note(5, 1, 60), note(0, 1, 90)}), block(0, 1920)});
    // Blocks are ordered by start and the notes inside them by start, then pitch: 90 at tick 0
    // comes first, then 60 before 70 at tick 5.
    sortBlocks(t.blocks);
    EXPECT_EQ(t.blocks[0].startTick, 0);
    EXPECT_EQ(t.blocks[1].notes[0].note, 90);
    EXPECT_EQ(t.blocks[1].notes[1].note, 60);
    EXPECT_EQ(placingBlockIndex(100, t.blocks, noSignatures), 0u);
    // The end tick still belongs to a block, so 1920 and 5760 find one, while 2000 lies in the gap
    // before 3840.
    EXPECT_EQ(placingBlockIndex(1920, t.blocks, noSignatures), 0u);
    EXPECT_EQ(placingBlockIndex(2000, t.blocks, noSignatures), std::nullopt);
    EXPECT_EQ(placingBlockIndex(5760, t.blocks, noSignatures), 1u);
    // The track holds three notes in two blocks, so the expected 2 counts blocks, unlike in the
    // deleting calls, which count notes.
    EXPECT_EQ(clearNotes(t), counts(2, 0, 2));
    EXPECT_TRUE(t.blocks.empty());
}

// Placement one note at a time over every block, as the editor once placed them: a batch must
// give the same blocks and notes.
namespace reference {

// Last song tick at which a note of the block ends. Without notes it is -INFINITY, so the std::max
// in place() falls back to the block's own end.
double latestEnd(const Block& b) {
    double end = -INFINITY;
    for (const MIDINote& n : b.notes) end = std::max(end, b.startTick + n.startTick + double(n.durationTicks));
    return end;
}

uint32_t relative(double tick, double start) {
    const double d = tick - start;
    if (!(d > 0)) return 0;
    return d >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(d);
}

// Puts n into the first block in list order that covers tick, or appends a new block, and returns
// true only when it created one. keepVoicing limits the search to blocks of the same transposition
// and mute state; add() turns it off, so an added note may join a block of any voicing.
bool place(MIDINote n, double tick, std::vector<Block>& blocks, int64_t transpose, bool muted, bool keepVoicing,
           const std::vector<TimeSignatureSlot>& sigs) {
    for (Block& b : blocks) {
        if (keepVoicing && (b.transpose != transpose || b.isMuted != muted)) continue;
        // Both ends count, and a note that runs past its block widens the cover: a block from 4000
        // to 4100 with a 3000-tick note at its start covers up to 7000.
        if (b.startTick <= tick && tick <= std::max(b.endTick(), latestEnd(b))) {
            n.startTick = relative(tick, b.startTick);
            b.notes.mutate().push_back(std::move(n));
            // The length is refitted after each note, so the next note is tested against the
            // changed block, which may have shrunk. The order of placement therefore affects the
            // result.
            extendBlockToCoverNotes(b, sigs);
            return false;
        }
    }
    Block b;
    b.startTick = std::max(tick, 0.0);
    b.lengthTicks = barEndLength(b.startTick, tick + double(n.durationTicks), sigs);
    n.startTick = relative(tick, b.startTick);
    b.notes.mutate().push_back(std::move(n));
    b.transpose = transpose;
    b.isMuted = muted;
    // Appended rather than inserted by time. List order decides which block wins for later notes,
    // so sorting has to wait until the batch is done.
    blocks.push_back(std::move(b));
    return true;
}

// The model for addNotes: place in input order, then sort, then merge over the span of the inputs.
// It calls the editor's own sortBlocks and coalesceRegion, so the comparison is mainly about
// placement.
int64_t add(const std::vector<NoteInput>& inputs, Track& t, const std::vector<TimeSignatureSlot>& sigs, bool coalesce) {
    int64_t created = 0;
    for (const NoteInput& in : inputs) {
        MIDINote n(in.note, in.vel, 0, in.dur);
        n.lyrics = in.lyrics;
        created += place(std::move(n), in.tick, t.blocks, 0, false, false, sigs);
    }
    sortBlocks(t.blocks);
    if (coalesce && !inputs.empty()) {
        uint32_t lo = UINT32_MAX;
        uint64_t hi = 0;
        for (const NoteInput& in : inputs) {
            lo = std::min(lo, in.tick);
            // The sum is taken in 64 bits because tick plus duration can pass the 32-bit range; it
            // is capped before the call below.
            hi = std::max<uint64_t>(hi, uint64_t{in.tick} + in.dur);
        }
        coalesceRegion(lo, static_cast<uint32_t>(std::min<uint64_t>(hi, UINT32_MAX)), t, sigs);
    }
    return created;
}

// Every note shifted by `shift` ticks.
int64_t shiftAll(int64_t shift, Track& t, const std::vector<TimeSignatureSlot>& sigs) {
    // A note on its way to a new place, with its new song tick and the voicing of its old block,
    // which may be gone by the time the note is placed.
    struct Moving {
        MIDINote note;
        double start;
        int64_t transpose;
        bool muted;
    };
    std::vector<Moving> moving;
    // A note the shift leaves where it is (one at 0 shifted earlier) stays in its block.
    std::set<UUID> moved;
    // Walking backwards, together with the stable sort below, settles ties: of two moved notes
    // with the same new start, the one from the later block, or from later in the same block, is
    // placed first.
    for (auto b = t.blocks.rbegin(); b != t.blocks.rend(); ++b)
        for (auto n = b->notes.rbegin(); n != b->notes.rend(); ++n) {
            const double at = b->startTick + n->startTick;
            // Clamping makes such ties common: with a shift of -700, notes at 300 and 650 both
            // land on 0.
            const double start = std::clamp(at + double(shift), 0.0, 4294967295.0);
            if (start == at) continue;
            moving.push_back({*n, start, b->transpose, b->isMuted});
            moved.insert(n->id);
        }
    if (moving.empty()) return 0;
    for (Block& b : t.blocks)
        std::erase_if(b.notes.mutate(), [&](const MIDINote& n) { return moved.count(n.id) != 0; });
    // The moving notes have all left before the first is placed. Otherwise a block could still
    // cover a tick through a note that is itself leaving, or an emptied block could take a note
    // back.
    removeEmptyEditableBlocks(t.blocks);
    std::stable_sort(moving.begin(), moving.end(), [](const Moving& a, const Moving& b) { return a.start < b.start; });
    double lo = INFINITY, hi = -INFINITY;
    int64_t created = 0;
    for (Moving& m : moving) {
        lo = std::min(lo, m.start);
        // The duration has to be read here, before the note is moved into place().
        hi = std::max(hi, m.start + double(m.note.durationTicks));
        created += place(std::move(m.note), m.start, t.blocks, m.transpose, m.muted, true, sigs);
    }
    const auto tick = [](double v) { return v > 0 ? static_cast<uint32_t>(std::min(v, 4294967295.0)) : 0u; };
    // Sorting comes first so that the merge sees the blocks in time order. The merged span covers
    // the new positions of the notes, not the ones they left.
    sortBlocks(t.blocks);
    coalesceRegion(tick(lo), tick(hi), t, sigs);
    sortBlocks(t.blocks);
    return created;
}

}  // namespace reference

// Blocks and notes with everything but the fresh identifiers.
std::string shape(const Track& t) {
    // A block at 0 of 1920 ticks with note(0, 480) gives "[0+1920 t0 cc0: 0/480/60/100/-]", where
    // the dash stands for no lyrics. Events enter by number only, and block names are left out, so
    // differences there do not show.
    std::ostringstream out;
    for (const Block& b : t.blocks) {
        out << "[" << b.startTick << "+" << b.lengthTicks << " t" << b.transpose << (b.isMuted ? " m" : "") << " cc"
            << b.ccEvents.size() << ":";
        // The int casts print pitch and velocity as numbers, since a byte-sized integer would be
        // streamed as a character.
        for (const MIDINote& n : b.notes)
            out << " " << n.startTick << "/" << n.durationTicks << "/" << int(n.note) << "/" << int(n.velocity) << "/"
                << n.lyrics.value_or("-");
        out << "]";
    }
    return out.str();
}

// One starting track with a batch of inputs. The shifting check uses the same case but reads just
// its blocks and signatures.
struct PlacementCase {
    std::vector<Block> blocks;
    std::vector<NoteInput> inputs;
    std::vector<TimeSignatureSlot> signatures;
    bool coalesce;
};

std::vector<PlacementCase> placementCases() {
    std::vector<PlacementCase> cases{
        // Unsorted input: a later note first, then one whose block would have covered it.
        {{}, {NoteInput(3000, 10, 60, 80), NoteInput(0, 2900, 62, 80)}, {}, false},
        // Back to back, each starting where the last ended.
        {{}, {NoteInput(0, 480, 60, 80), NoteInput(480, 480, 61, 80), NoteInput(960, 5000, 62, 80)}, {}, false},
        // Overlapping blocks: the earlier in the list wins, also when it sorts later.
        {{block(960, 1920, {note(0, 10)}), block(0, 1920, {note(0, 10)})}, {NoteInput(1000, 10, 70, 80)}, {}, false},
        // A long block that shrinks once it takes a note, then no longer covers the next.
        {{block(0, 15360, {note(0, 960)})}, {NoteInput(2000, 100, 60, 80), NoteInput(9000, 10, 60, 80)}, {}, false},
        // Empty blocks, blocks with controller data only, notes running past a block's end.
        {{block(0, 1920), block(1920, 1920, {}, {MIDICCEvent(1, 2, 3)}), block(4000, 100, {note(0, 3000)})},
         {NoteInput(6500, 10, 60, 80), NoteInput(100, 10, 61, 80), NoteInput(7000, 1, 62, 80)},
         {},
         true},
        // A fractional block start, equal notes, lyrics, meters that change.
        {{block(0.6, 1920, {note(479, 240)})},
         {NoteInput(480, 240, 60, 100, "la"), NoteInput(480, 240, 60, 100), NoteInput(5000, 1, 60, 100)},
         {TimeSignatureSlot(0, 3, 4), TimeSignatureSlot(2880, 7, 8)},
         true},
    };
    // And many small generated ones.
    std::mt19937 random(119);
    // Gives 0 to n - 1, so n must not be 0. The seed is fixed, so a build produces the same cases
    // on each run and the index in a failure message leads back to its case: 0 to 5 are written
    // out above, 6 to 405 are generated.
    const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    const std::vector<std::vector<TimeSignatureSlot>> meters{
        {}, {TimeSignatureSlot(0, 3, 4)}, {TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(3840, 7, 8)}};
    // A length of 1 makes blocks that reach further only through their notes; 15360, eight bars,
    // makes blocks that can shrink when a note arrives.
    const double lengths[] = {1, 480, 1920, 15360};
    for (int i = 0; i < 400; ++i) {
        PlacementCase c;
        for (uint32_t b = below(5); b > 0; --b) {
            std::vector<MIDINote> notes;
            // Few pitches and narrow ranges make overlaps and ties likely, and the added 1 keeps
            // durations above zero.
            for (uint32_t n = below(4); n > 0; --n) notes.push_back(note(below(3000), 1 + below(3000), 60 + below(3)));
            Block made = block(below(9000), lengths[below(4)], notes);
            // Each trait is drawn separately, so a block can be transposed, muted and hold an
            // event all at once.
            if (below(4) == 0) made.transpose = 12;
            if (below(4) == 0) made.isMuted = true;
            if (below(4) == 0) made.ccEvents = std::vector<MIDICCEvent>{MIDICCEvent(64, 127, below(2000))};
            c.blocks.push_back(std::move(made));
        }
        for (uint32_t n = 1 + below(12); n > 0; --n)
            c.inputs.emplace_back(below(12000), 1 + below(3000), static_cast<uint8_t>(60 + below(3)), 80);
        c.signatures = meters[below(3)];
        c.coalesce = below(2) == 0;
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(NoteEditorTest, BatchPlacementMatchesPlacingOneNoteAtATime) {
    int index = 0;
    for (const PlacementCase& c : placementCases()) {
        // Edits work in place, so the model and the editor each need a track of their own, built
        // from the same blocks.
        Track expected = trackWith(c.blocks);
        const int64_t created = reference::add(c.inputs, expected, c.signatures, c.coalesce);
        Track actual = trackWith(c.blocks);
        const EditResult result = addNotes(c.inputs, actual, c.signatures, c.coalesce);
        EXPECT_EQ(shape(actual), shape(expected)) << "case " << index;
        EXPECT_EQ(result.createdBlocks, created) << "case " << index;

        // Moving every note keeps it in a block of its own transposition and mute state; a shift
        // of nothing leaves the notes and their blocks as they are.
        for (const int64_t shift : {-700, 0, 1500}) {
            Track shiftedExpected = trackWith(c.blocks);
            // For a shift of 0 the expected track stays exactly as built, unsorted. An updateNotes
            // that sorted or refitted blocks without moving a note would fail here.
            const int64_t movedCreated = shift == 0 ? 0 : reference::shiftAll(shift, shiftedExpected, c.signatures);
            Track shifted = trackWith(c.blocks);
            const EditResult moved = updateNotes(std::nullopt, std::nullopt,
                                                 NoteChanges(std::nullopt, std::nullopt, shift, std::nullopt), shifted,
                                                 c.signatures);
            EXPECT_EQ(shape(shifted), shape(shiftedExpected)) << "case " << index << " shift " << shift;
            EXPECT_EQ(moved.createdBlocks, movedCreated) << "case " << index << " shift " << shift;
            if (shift == 0) {
                EXPECT_EQ(moved.changed, 0) << "case " << index;
            }
        }
        ++index;
    }
}

TEST(NoteEditorTest, DeletingSeveralNotesOfOneBlockKeepsTheRestInOrder) {
    std::vector<MIDINote> notes;
    for (uint32_t i = 0; i < 6; ++i) notes.push_back(note(i * 10, 5, static_cast<uint8_t>(60 + i)));
    Track t = trackWith({block(0, 1920, notes)});
    // Every other note goes; the rest keep their order.
    const NoteIDs odd{notes[1].id.string(), notes[3].id.string(), notes[5].id.string()};
    // Erasing front to back by fixed positions would hit the wrong notes once the first is gone.
    // Pitches 60, 62 and 64 have to remain.
    EXPECT_EQ(deleteNotes(odd, std::nullopt, t, noSignatures).changed, 3);
    ASSERT_EQ(t.blocks[0].notes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t.blocks[0].notes[i].note, 60 + 2 * i);
}

}  // namespace
}  // namespace qarn
