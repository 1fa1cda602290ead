#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EditFixtures.h"
#include "edit/NoteEditor.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using namespace NoteEditor;

const std::vector<TimeSignatureSlot> noSignatures;

MIDINote note(uint32_t start, uint32_t duration, uint8_t pitch = 60, uint8_t velocity = 100) {
    return MIDINote(pitch, velocity, start, duration);
}

Block block(double start, double length, std::vector<MIDINote> notes = {}, std::vector<MIDICCEvent> events = {}) {
    Block b;
    b.startTick = start;
    b.lengthTicks = length;
    b.notes = std::move(notes);
    b.ccEvents = std::move(events);
    return b;
}

using testing::trackWith;

EditResult counts(int64_t requested, int64_t created, int64_t removed) {
    EditResult r;
    r.requested = r.matched = r.changed = requested;
    r.createdBlocks = created;
    r.removedBlocks = removed;
    return r;
}

// (start, length) of every block, in order.
std::vector<std::pair<double, double>> layout(const Track& t) {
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
    EXPECT_EQ(addNotes({NoteInput(0, 480, 60, 100)}, empty, noSignatures, false), counts(1, 1, 0));
    EXPECT_EQ(layout(empty), (Layout{{0, 1920}}));
    EXPECT_EQ(empty.blocks[0].notes[0].startTick, 0u);
    EXPECT_EQ(empty.blocks[0].notes[0].velocity, 100);

    Track a;
    addNotes({NoteInput(500, 100, 60, 80)}, a, noSignatures, false);
    EXPECT_EQ(layout(a), (Layout{{500, 1920}}));
    Track b;
    addNotes({NoteInput(1000, 2000, 60, 80)}, b, noSignatures, false);
    EXPECT_EQ(layout(b), (Layout{{1000, 2840}}));

    // A note starting exactly at a block's end joins it; the block grows.
    Track grow = trackWith({block(0, 1920, {note(0, 480)})});
    EXPECT_EQ(addNotes({NoteInput(1920, 480, 62, 80)}, grow, noSignatures, false), counts(1, 0, 0));
    EXPECT_EQ(layout(grow), (Layout{{0, 3840}}));
    EXPECT_EQ(grow.blocks[0].notes[1].startTick, 1920u);

    // Fitting may shrink: an eight-bar block whose notes end at 960 becomes two bars.
    Track shrink = trackWith({block(0, 15360, {note(0, 960)})});
    addNotes({NoteInput(2000, 100, 60, 80)}, shrink, noSignatures, false);
    EXPECT_EQ(layout(shrink), (Layout{{0, 3840}}));

    // The earlier block in the list wins when two cover the tick.
    Track overlap = trackWith({block(960, 1920, {note(0, 10)}), block(0, 1920, {note(0, 10)})});
    addNotes({NoteInput(1000, 10, 70, 80)}, overlap, noSignatures, false);
    ASSERT_EQ(overlap.blocks.size(), 2u);
    EXPECT_EQ(overlap.blocks[1].startTick, 960);  // sorted after the block at 0
    EXPECT_EQ(overlap.blocks[1].notes.size(), 2u);
    EXPECT_EQ(overlap.blocks[0].notes.size(), 1u);
}

TEST(NoteEditorTest, AddingWithAndWithoutCoalescing) {
    const std::vector<NoteInput> inputs{NoteInput(0, 480, 60, 80), NoteInput(3840, 480, 62, 80),
                                        NoteInput(9600, 480, 64, 80)};
    Track apart;
    EXPECT_EQ(addNotes(inputs, apart, noSignatures, false), counts(3, 3, 0));
    EXPECT_EQ(layout(apart), (Layout{{0, 1920}, {3840, 1920}, {9600, 1920}}));

    Track merged;
    EXPECT_EQ(addNotes(inputs, merged, noSignatures, true), counts(3, 3, 0));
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
    EXPECT_EQ(addNotes({NoteInput(3000, 1000, 67, 90)}, t, noSignatures, true), counts(1, 0, 0));
    ASSERT_EQ(t.blocks.size(), 1u);
    const Block& m = t.blocks[0];
    EXPECT_NE(m.id, pedalled.id);
    EXPECT_EQ(m.startTick, 1920);  // the pedal press at the old block start stays inside
    EXPECT_EQ(m.lengthTicks, 3840);
    EXPECT_EQ(m.name, "Verse");
    ASSERT_EQ(m.ccEvents.size(), 3u);
    EXPECT_EQ(m.ccEvents[0].startTick, 0u);
    EXPECT_EQ(m.ccEvents[1].startTick, 1900u);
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
    EXPECT_EQ(single.blocks[0].startTick, 1920);
    EXPECT_EQ(single.blocks[0].ccEvents.size(), 2u);

    // A transposed block and a plain one are never merged; each keeps its state.
    Block up = block(0, 1920, {note(0, 480)});
    up.transpose = 12;
    Block muted = block(960, 1920, {note(0, 480)});
    muted.isMuted = true;
    Track mixed = trackWith({up, muted, block(480, 1920, {note(0, 100)})});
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
    EXPECT_EQ(coalesceRegion(1920, 3840, touch, noSignatures), 1);
    EXPECT_EQ(layout(touch), (Layout{{100, 5660}}));
}

TEST(NoteEditorTest, UpdatingVelocityRebuildsTheBlock) {
    Track t = trackWith({block(0, 1920, {note(480, 240)})});
    const UUID noteID = t.blocks[0].notes[0].id;
    const UUID blockID = t.blocks[0].id;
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
    updateNotes(std::nullopt, std::nullopt, NoteChanges::fromJson(json::parse(R"({"tick":-960,"note":300})")), t,
                noSignatures);
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks[0].startTick, 0);
    EXPECT_EQ(t.blocks[0].notes[0].startTick, 0u);
    EXPECT_EQ(t.blocks[0].notes[0].note, 127);

    // A shift never leaves the 32-bit tick range.
    Track far = trackWith({block(0, 1920, {note(0, 10)})});
    updateNotes(std::nullopt, std::nullopt, NoteChanges(std::nullopt, std::nullopt, INT64_MAX, std::nullopt), far,
                noSignatures);
    EXPECT_EQ(far.blocks[0].startTick, 4294967295.0);

    // Duration and lyrics; an empty change set is refused.
    Track words = trackWith({block(0, 1920, {note(0, 10)})});
    updateNotes(std::nullopt, std::nullopt, NoteChanges(std::nullopt, std::nullopt, std::nullopt, 0, "la"), words,
                noSignatures);
    EXPECT_EQ(words.blocks[0].notes[0].durationTicks, 1u);
    EXPECT_EQ(words.blocks[0].notes[0].lyrics, "la");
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
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const NoteChanges louder(std::nullopt, 127, std::nullopt, std::nullopt);

    const Track before = t;
    EXPECT_EQ(updateNotes(NoteIDs{lower}, std::nullopt, louder, t, noSignatures), counts(0, 0, 0));
    EXPECT_EQ(updateNotes(NoteIDs{}, std::nullopt, louder, t, noSignatures), counts(0, 0, 0));
    EXPECT_EQ(t, before);  // not even reordered

    EXPECT_EQ(updateNotes(NoteIDs{id}, std::nullopt, louder, t, noSignatures), counts(1, 0, 0));
    EXPECT_EQ(t.blocks[0].notes[1].velocity, 127);
    EXPECT_EQ(t.blocks[0].notes[0].velocity, 100);

    // Identifiers and filter together must both pass.
    const auto highNotes = NoteFilter::fromJson(json::parse(R"({"note":{"min":65}})"));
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
    updateNotes(NoteIDs{moved.string()}, std::nullopt, NoteChanges(std::nullopt, 1, std::nullopt, std::nullopt), t,
                noSignatures);
    ASSERT_EQ(t.blocks.size(), 2u);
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
    Track t = trackWith({block(0, 1920, {note(480, 240, 60, 100), note(480, 240, 60, 100), lyric}),
                         block(0.6, 1920, {note(479, 240, 60, 100)}), block(7680, 1920, {note(0, 1)})});
    EXPECT_EQ(deleteNotesMatching({}, t, noSignatures), counts(0, 0, 0));
    // One input deletes every equal note, also one whose start rounds to the input's tick.
    EXPECT_EQ(deleteNotesMatching({NoteInput(480, 240, 60, 100)}, t, noSignatures), counts(3, 0, 1));
    ASSERT_EQ(t.blocks.size(), 2u);
    EXPECT_EQ(deleteNotesMatching({NoteInput(10, 20, 65, 70)}, t, noSignatures), counts(1, 0, 1));
    EXPECT_EQ(deleteNotesMatching({NoteInput(0, 2, 60, 100)}, t, noSignatures), counts(0, 0, 0));
    EXPECT_EQ(t.blocks.size(), 1u);
}

TEST(NoteEditorTest, ClearingAndOrdering) {
    Track t = trackWith({block(3840, 1920, {note(5, 1, 70), note(5, 1, 60), note(0, 1, 90)}), block(0, 1920)});
    sortBlocks(t.blocks);
    EXPECT_EQ(t.blocks[0].startTick, 0);
    EXPECT_EQ(t.blocks[1].notes[0].note, 90);
    EXPECT_EQ(t.blocks[1].notes[1].note, 60);
    EXPECT_EQ(placingBlockIndex(100, t.blocks, noSignatures), 0u);
    EXPECT_EQ(placingBlockIndex(1920, t.blocks, noSignatures), 0u);
    EXPECT_EQ(placingBlockIndex(2000, t.blocks, noSignatures), std::nullopt);
    EXPECT_EQ(placingBlockIndex(5760, t.blocks, noSignatures), 1u);
    EXPECT_EQ(clearNotes(t), counts(2, 0, 2));
    EXPECT_TRUE(t.blocks.empty());
}

}  // namespace
}  // namespace qarn
