/*
 * Checks the text listing of one track's notes, from the header with its shown and total counts to
 * the line that tells how to continue a capped listing. Small builders make blocks, notes and a
 * one-track arrangement, and a wrapper runs the query with a fixed sound name so that whole
 * strings can be compared. Note starts are relative to their block, and positions are printed in
 * bars of 1920 ticks.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "edit/NoteQuery.h"

namespace qarn {
namespace {

// Gives the same name for any track, so the expected headers do not depend on real sound tables. A
// custom track name takes precedence over it.
class FixedNaming final : public TrackSoundNaming {
public:
    std::string soundName(const Track&) const override { return "Grand Piano"; }
};

const FixedNaming queryNaming;

Block blockAt(double start, std::vector<MIDINote> notes) {
    Block b;
    b.startTick = start;
    b.lengthTicks = 1920;
    b.notes = std::move(notes);
    return b;
}

// Takes start and duration before velocity, unlike the MIDINote constructor, so that tests can
// leave the velocity at 80, the value the listing does not print.
MIDINote queryNote(uint8_t pitch, uint32_t start, uint32_t duration, uint8_t velocity = 80) {
    return MIDINote(pitch, velocity, start, duration);
}

Arrangement song(std::vector<Block> blocks, std::optional<std::string> name = std::nullopt) {
    Track t;
    t.blocks = std::move(blocks);
    t.customName = std::move(name);
    Arrangement a;
    a.tracks = {t};
    return a;
}

std::string list(const Arrangement& a, std::optional<double> from = std::nullopt,
                 std::optional<double> to = std::nullopt, int64_t limit = NoteQuery::defaultLimit, int64_t index = 0) {
    return NoteQuery::notesResult(index, a, from, to, limit, queryNaming).value_or("<none>");
}

TEST(NoteQueryTest, HeaderAndLines) {
    MIDINote sung = queryNote(61, 0, 240, 100);
    sung.lyrics = "啊";
    MIDINote emptyLyrics = queryNote(48, 480, 120, 79);
    emptyLyrics.lyrics = "";
    // The later block is given first, so the lines must be sorted across blocks. The note at 480
    // in the block at 1920 starts at tick 2400, and 2400 / 1920 prints as 1.25. Velocities 79 and
    // 81 are printed because they differ from 80, and empty lyrics add nothing to the line.
    const Arrangement a = song(
        {blockAt(1920, {sung, emptyLyrics, queryNote(127, 960, 10, 81)}), blockAt(0, {queryNote(0, 0, 1)})});
    EXPECT_EQ(list(a),
              "轨道1 Grand Piano 音符（4/4）：\n"
              "- 0.00 C-1 d1\n"
              "- 1.00 C#4 d240 v100 l啊\n"
              "- 1.25 C3 d120 v79\n"
              "- 1.50 G9 d10 v81");
}

TEST(NoteQueryTest, RangeLabels) {
    const Arrangement a = song({}, "Lead");
    EXPECT_EQ(list(a), "轨道1 Lead 音符（0/0）：");
    EXPECT_EQ(list(a, 2.5), "轨道1 Lead 音符（0/0）（bar 2.5-）：");
    EXPECT_EQ(list(a, 4, 8), "轨道1 Lead 音符（0/0）（bar 4-8）：");
    // An end without a start adds no range label.
    EXPECT_EQ(list(a, std::nullopt, 8), "轨道1 Lead 音符（0/0）：");
    // The huge end must be written out in full digits, not with an exponent.
    EXPECT_EQ(list(a, 0.1, 1e20), "轨道1 Lead 音符（0/0）（bar 0.1-100000000000000000000）：");
}

TEST(NoteQueryTest, OverlapWithTheRange) {
    // Bar 1 starts at tick 1920.
    const Arrangement a = song({blockAt(0, {queryNote(60, 1441, 480), queryNote(61, 1440, 480), queryNote(62, 1920, 0),
                                            queryNote(63, 1900, 20), queryNote(64, 3840, 0), queryNote(65, 3839, 5)})});
    // The range covers ticks 1920 to 3840. A note is listed when it starts before the range end
    // and ends after the range start: 1441 + 480 = 1921 is just inside, 1440 + 480 = 1920 is not.
    // The header total counts the two matching notes, not all six.
    const std::string text = list(a, 1, 2);
    EXPECT_NE(text.find("C4 d480"), std::string::npos);  // starts before, sounds into the range
    EXPECT_EQ(text.find("C#4"), std::string::npos);      // ends exactly at the range start
    EXPECT_EQ(text.find("D4"), std::string::npos);       // zero length at the range start
    EXPECT_EQ(text.find("D#4"), std::string::npos);
    EXPECT_EQ(text.find("E4"), std::string::npos);  // at the range end
    EXPECT_NE(text.find("F4 d5"), std::string::npos);
    EXPECT_EQ(text.substr(0, text.find('\n')), "轨道1 Grand Piano 音符（2/2）（bar 1-2）：");
}

TEST(NoteQueryTest, OrderingByStartThenPitch) {
    const Arrangement a = song(
        {blockAt(0, {queryNote(72, 0, 1), queryNote(60, 0, 1)}), blockAt(0, {queryNote(55, 0, 1)})});
    EXPECT_EQ(list(a), "轨道1 Grand Piano 音符（3/3）：\n- 0.00 G3 d1\n- 0.00 C4 d1\n- 0.00 C5 d1");
}

TEST(NoteQueryTest, CappedListingAndContinuation) {
    std::vector<MIDINote> notes;
    for (uint32_t i = 0; i < 2001; ++i) notes.push_back(queryNote(60, i * 120, 120));
    const Arrangement a = song({blockAt(0, notes)});
    // The 2000th note is at 239880 / 1920 = 124.94 bars, and the continuation rounds down to the
    // whole bar. Reading on from there repeats the notes of bar 124 already shown but cannot skip
    // one.
    const std::string text = list(a);
    EXPECT_EQ(text.substr(0, text.find('\n')), "轨道1 Grand Piano 音符（2000/2001）：");
    // The 2000th note starts at tick 239880, in bar 124.
    const std::string tail = "\n…共 2001 条，已显示前 2000 条，续读：notes:1:124-";
    // Guards the subtraction below, which would wrap around for a text shorter than the tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2001);

    // With nothing shown there is no last note to continue from, so the hint starts at bar 0. A
    // negative limit behaves like 0.
    EXPECT_EQ(list(a, std::nullopt, std::nullopt, 0),
              "轨道1 Grand Piano 音符（0/2001）：\n…共 2001 条，已显示前 0 条，续读：notes:1:0-");
    EXPECT_EQ(list(a, std::nullopt, std::nullopt, -5).find("（0/2001）") != std::string::npos, true);
}

TEST(NoteQueryTest, TrackReferenceTheResolverAccepts) {
    // A layer listed before the second top-level track: numbers count top-level tracks only.
    Track parent;
    parent.customName = "Keys";
    Track layer;
    layer.customName = "Pad";
    layer.aggregateID = parent.id;
    Track bass;
    bass.customName = "Bass";
    std::vector<MIDINote> many(3, queryNote(40, 0, 10));
    bass.blocks = {blockAt(0, many)};
    Arrangement a;
    a.tracks = {parent, layer, bass};
    // The index is the place in the track list, here 2, while the printed number counts top-level
    // tracks. The two agree here only because indices start at 0 and the layer is skipped. The
    // header and the continuation use the same number.
    EXPECT_EQ(list(a, std::nullopt, std::nullopt, 1, 2),
              "轨道2 Bass 音符（1/3）：\n- 0.00 E2 d10\n…共 3 条，已显示前 1 条，续读：notes:2:0-");
    // A layer has no number of its own, so its id stands in the header instead.
    EXPECT_EQ(list(a, std::nullopt, std::nullopt, 1, 1), "轨道" + layer.id.string() + " Pad 音符（0/0）：");
}

TEST(NoteQueryTest, UnusableIndex) {
    const Arrangement a = song({});
    // The arrangement has one track, so 1 is the first index past the end.
    EXPECT_EQ(NoteQuery::notesResult(1, a, std::nullopt, std::nullopt, 10, queryNaming), std::nullopt);
    EXPECT_EQ(NoteQuery::notesResult(-1, a, std::nullopt, std::nullopt, 10, queryNaming), std::nullopt);
    EXPECT_EQ(NoteQuery::notesResult(std::nullopt, a, std::nullopt, std::nullopt, 10, queryNaming), std::nullopt);
}

}  // namespace
}  // namespace qarn
