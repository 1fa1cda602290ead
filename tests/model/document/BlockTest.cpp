/*
 * Checks blocks with the notes and controller events they hold, and the controller choices offered
 * for them. JSON cases separate keys that must be present from those with defaults, then compare
 * the written keys. Blocks share their note and event lists between copies until mutate() is
 * called. Other tests cover derived values such as note names, bar positions and the text of a
 * pitch bend.
 */
#include <gtest/gtest.h>

#include "model/document/Block.h"
#include "model/document/MIDIControllerOption.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

using testing::keysOf;
using testing::readRecord;

// The two naming schemes are an octave apart: for note 60, 60 / 12 = 5 gives C3 in one and C4 in
// the other.
TEST(MIDINote, NamesAndKeyboard) {
    struct Case {
        uint8_t note;
        const char* name;
        const char* pitchName;
    };
    for (const auto& c : std::vector<Case>{{0, "C-2", "C-1"},
                                           {11, "B-2", "B-1"},
                                           {12, "C-1", "C0"},
                                           {59, "B2", "B3"},
                                           {60, "C3", "C4"},
                                           {127, "G8", "G9"}}) {
        EXPECT_EQ(MIDINote::name(c.note), c.name);
        EXPECT_EQ(MIDINote::pitchName(c.note), c.pitchName);
    }
    // A black key has no white index.
    EXPECT_FALSE(MIDINote::whiteKeyIndex(61, 24, 96));
    // Counts from 0 at the low end of the range: 24 to 60 is three octaves of seven white keys, so
    // 21.
    EXPECT_EQ(MIDINote::whiteKeyIndex(60, 24, 96), 21);
    // A range starting on the black key 25 counts as if it started at 24, so the index does not
    // change.
    EXPECT_EQ(MIDINote::whiteKeyIndex(60, 25, 96), 21);
    EXPECT_EQ(MIDINote::whiteKeyIndex(26, 24, 96), 1);
    // The end is a 32-bit sum and wraps: the largest start plus 1 gives 0.
    EXPECT_EQ(MIDINote(60, 100, 4294967295u, 1).endTick(), 0u);
}

TEST(MIDINote, JsonRequiredAndOptionalKeys) {
    // The identifier may be missing, but a malformed one fails, as the last bad text shows.
    auto note = readRecord<MIDINote>(R"({"note": 60, "velocity": 90, "startTick": 0, "durationTicks": 480})");
    EXPECT_FALSE(note.isMuted);
    EXPECT_FALSE(note.lyrics || note.lapIndex || note.lapGroupID);
    EXPECT_EQ(keysOf(note.toJson()),
              (std::vector<std::string>{"durationTicks", "id", "isMuted", "note", "startTick", "velocity"}));
    // In order: no velocity, a note too large for a byte, a negative start and an identifier that
    // cannot be read.
    for (const char* bad : {R"({"note": 60, "startTick": 0, "durationTicks": 480})",
                            R"({"note": 300, "velocity": 90, "startTick": 0, "durationTicks": 480})",
                            R"({"note": 60, "velocity": 90, "startTick": -1, "durationTicks": 480})",
                            R"({"note": 60, "velocity": 90, "startTick": 0, "durationTicks": 480, "id": "nope"})"})
        EXPECT_THROW(readRecord<MIDINote>(bad), JsonError) << bad;
    MIDINote full(61, 1, 2, 3, "la", true, 4, "g");
    EXPECT_EQ(MIDINote::fromJson(full.toJson()), full);
}

TEST(Block, JsonForm) {
    // Both lists must be present, even if empty; the start, length and transposition have
    // defaults.
    EXPECT_THROW(readRecord<Block>(R"({"notes": []})"), JsonError);
    auto block = readRecord<Block>(R"({"notes": [], "ccEvents": []})");
    EXPECT_EQ(block.startTick, 0);
    EXPECT_EQ(block.lengthTicks, 1920);
    EXPECT_EQ(block.transpose, 0);
    EXPECT_FALSE(block.name);
    EXPECT_EQ(keysOf(block.toJson()), (std::vector<std::string>{"ccEvents", "id", "isMuted", "lengthTicks", "notes",
                                                                "startTick", "transpose"}));

    // A bad note deep inside fails the block, and the error names where.
    try {
        readRecord<Block>(R"({"notes": [{"note": 1, "velocity": 1, "startTick": 0}], "ccEvents": []})");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_NE(e.path().find("notes[0]"), std::string::npos) << e.path();
    }

    // An empty name is not the same as none, and the difference has to come through the JSON text.
    block.name = "";
    block.notes.mutate().push_back(MIDINote(60, 100, 0, 480));
    block.ccEvents.mutate().push_back(MIDICCEvent(64, 127, 10, 2, "lap"));
    block.annotation = BlockAnnotation{BlockAnnotation::Texture::arpeggio, std::nullopt, std::nullopt, std::nullopt,
                                       BlockAnnotation::Range::high,       std::nullopt, true};
    block.transpose = -12;
    auto back = Block::fromJson(json::parse(json::write(block.toJson())));
    EXPECT_EQ(back, block);
    EXPECT_EQ(back.name, std::optional<std::string>(""));
}

TEST(Block, CopiesShareNotesAndEventsUntilOneWrites) {
    Block original(0, 1920, {MIDINote(60, 100, 0, 480), MIDINote(64, 90, 480, 480)}, {MIDICCEvent(7, 100, 0)});
    // Taken before the copy is edited, so the later comparison shows that nothing in the original
    // moved.
    const std::string written = json::write(original.toJson());
    Block copy = original;
    EXPECT_TRUE(copy.notes.sharesStorageWith(original.notes));
    EXPECT_TRUE(copy.ccEvents.sharesStorageWith(original.ccEvents));
    EXPECT_EQ(copy, original);

    // Notes and events are separate lists, so each needs its own write to detach from the
    // original.
    copy.notes.mutate()[1].velocity = 1;
    copy.ccEvents.mutate().clear();
    EXPECT_NE(copy, original);
    EXPECT_EQ(json::write(original.toJson()), written);
    EXPECT_EQ(original.notes[1].velocity, 90);
    EXPECT_EQ(original.ccEvents.size(), 1u);

    // Equal contents in separate lists still compare equal, and read back the same.
    Block rebuilt = Block::fromJson(json::parse(written));
    EXPECT_FALSE(rebuilt.notes.sharesStorageWith(original.notes));
    EXPECT_EQ(rebuilt, original);
}

TEST(Block, PlacedByBars) {
    // Bars count from 0, so bar 2 in 4/4 starts at 2 x 1920 = 3840.
    auto block = Block::placedByBars(2, 1, {TimeSignatureSlot(0, 4, 4)});
    EXPECT_EQ(block.startTick, 3840);
    EXPECT_EQ(block.lengthTicks, 1920);
    // A length of zero bars is raised to one tick, so a block is never placed empty. Without time
    // signatures 4/4 is assumed, which makes 1920 ticks one bar below.
    EXPECT_EQ(Block::placedByBars(2, 0, {}).lengthTicks, 1);
    EXPECT_DOUBLE_EQ(block.lengthBars({}), 1);
    Block a(0, 10), b = a;
    // Two blocks alike in all but the identifier are different blocks.
    b.id = UUID::random();
    EXPECT_NE(a, b);
}

// An event without an identifier fails, whereas a note gets by without one. Controller numbers
// above 127 are accepted, as 224 shows.
TEST(MIDICCEvent, RequiresIdentifier) {
    EXPECT_THROW(readRecord<MIDICCEvent>(R"({"controller": 64, "value": 0, "startTick": 0})"), JsonError);
    auto event = readRecord<MIDICCEvent>(
        R"({"id": "6b1c0a1e-8f0e-4d57-9a3c-1f2e3d4c5b6a", "controller": 224, "value": 64, "startTick": 5})");
    EXPECT_EQ(event.id.string(), "6B1C0A1E-8F0E-4D57-9A3C-1F2E3D4C5B6A");
    EXPECT_EQ(keysOf(event.toJson()), (std::vector<std::string>{"controller", "id", "startTick", "value"}));
}

TEST(MIDIControllerOption, TextsAndLists) {
    auto bend = MIDIControllerOption::pitchBend();
    struct Case {
        uint8_t value;
        const char* text;
    };
    // 64 is the centre and 0 lies two semitones below, so a step is about 0.03. At 65 that rounds
    // to zero and is shown without a sign; 66 is about 0.06 and shows as +0.1.
    for (const auto& c :
         std::vector<Case>{{64, "0 半音"}, {65, "0 半音"}, {66, "+0.1 半音"}, {96, "+1.0 半音"}, {0, "-2.0 半音"}})
        EXPECT_EQ(bend.valueText(c.value), c.text);
    EXPECT_EQ(MIDIControllerOption::cc(64, "x").id(), "cc64");
    // The label takes part in equality although both options have the identifier "cc64".
    EXPECT_NE(MIDIControllerOption::cc(64, "x"), MIDIControllerOption::cc(64, "y"));
    const auto& all = MIDIControllerOption::allOptions();
    EXPECT_EQ(all.size(), 20u);
    EXPECT_EQ(all.front(), MIDIControllerOption::velocity());
    // Pitch bend can be built but is not in the list of all options.
    EXPECT_EQ(std::count(all.begin(), all.end(), bend), 0);
    EXPECT_EQ(MIDIControllerOption::commonCCs().back().displayName(), "合唱 (CC93)");
    // The lane height is held between 60 and 320.
    EXPECT_EQ(RollLaneSlot(bend, 40).height, 60);
    EXPECT_EQ(RollLaneSlot(bend, 500).height, 320);
    EXPECT_EQ(RollLaneSlot(bend, 100).height, 100);
}

}  // namespace
}  // namespace qarn
