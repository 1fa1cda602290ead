/*
 * Builds MIDI files byte by byte and pins down what the reader makes of them, to the exact tick,
 * order and default. The usual path joins events into a track chunk, parses it from memory and
 * compares the result with literal values; an expected tick is the sum of the deltas up to that
 * event. Where a declared size has to disagree with the content, the chunk is put together by
 * hand. Past the header, damage costs an event or the rest of a chunk but not the parse; a bad
 * header or an unreadable path throws.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <limits>

#include "MIDIFileBuilder.h"
#include "midi/MIDIParser.h"
#include "support/TempDir.h"

namespace qarn::MIDIParser {
namespace {

using namespace qarn::testing::midi;
using CC = ControlEvent::CC;
using ProgramChange = ControlEvent::ProgramChange;
using PitchBend = ControlEvent::PitchBend;
using TempoEvent = Output::TempoEvent;
using TimeSignatureEvent = Output::TimeSignatureEvent;

// The value at which tick sums stop, 4294967295.
constexpr std::uint32_t maxTick = std::numeric_limits<std::uint32_t>::max();

// The explicit span selects the overload that reads memory rather than a path.
Output read(const Bytes& bytes) { return parse(std::span<const std::uint8_t>(bytes)); }

// One format-1 track at 480 ticks per quarter.
Output readTrack(const Bytes& events) { return read(smf(1, 480, {events})); }

// A header needs 14 bytes, the right id and a declared length of at least 6. The fourth argument
// of header() is that length, so 5 and 0 are refused although the bytes themselves may be there.
TEST(MIDIParser, BadHeadersFail) {
    const Bytes good = header(1, 0, 480);
    Bytes wrongId = good;
    wrongId[3] = 'x';
    const Bytes cases[] = {
        {},
        Bytes(good.begin(), good.end() - 1),  // 13 bytes
        wrongId,
        header(1, 0, 480, 5),
        header(1, 0, 480, 0),
        chunk("MTrk", Bytes(6, 0)),
        text("RIFF") + be32(6) + Bytes(6, 0),
    };
    for (const Bytes& data : cases) {
        try {
            read(data);
            // Without this a read that does not throw would pass unnoticed.
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(data);
        } catch (const ParseError& error) {
            EXPECT_EQ(error.code(), ParseError::Code::invalidHeader);
            EXPECT_EQ(error.describe(), "invalidHeader");
            EXPECT_EQ(error, ParseError(ParseError::Code::invalidHeader));
        }
    }
}

TEST(MIDIParser, HeaderOnlyFileHasNoTracksAndDefaults) {
    const Output output = read(header(1, 0, 480));
    EXPECT_EQ(output.format, 1);
    EXPECT_EQ(output.numTracks, 0);
    EXPECT_EQ(output.ticksPerQuarter, 480);
    EXPECT_TRUE(output.tracks.empty());
    // With no tempo or meter event the single values fall back to 120 and 4/4, while the maps stay
    // empty. An empty map therefore means that the defaults hold.
    EXPECT_EQ(output.tempo, 120.0);
    EXPECT_EQ(output.timeSignature, std::pair(4, 4));
    EXPECT_TRUE(output.tempoMap.empty());
    EXPECT_TRUE(output.timeSignatureMap.empty());
    EXPECT_EQ(output.maxTick(), 0u);

    // A track count of 0 visits no chunk, even when chunks follow.
    EXPECT_TRUE(read(header(0, 0, 96) + track(endOfTrack(5))).tracks.empty());
}

TEST(MIDIParser, HeaderWordsAreKeptAsStored) {
    // A time-code division and an unknown format pass unchanged; a longer header is skipped.
    const Output output = read(header(7, 1, 0xE728, 10) + track(endOfTrack(33)));
    // The declared header length is 10, so the first chunk starts four bytes later than usual;
    // finding the track's 33 ticks shows that the length was followed. The division stays the
    // unsigned word 59176 and does not turn negative.
    EXPECT_EQ(output.format, 7);
    EXPECT_EQ(output.numTracks, 1);
    EXPECT_EQ(output.ticksPerQuarter, 0xE728);
    ASSERT_EQ(output.tracks.size(), 1u);
    EXPECT_EQ(output.tracks[0].totalTicks, 33u);
}

// The header's count limits the chunks visited, not the tracks found. Of the two visits the
// foreign chunk takes one and "First" the other, so "Second" is not reached. numTracks keeps the
// stored 2 with one track in the list, and so is no valid bound for indexing it.
TEST(MIDIParser, EveryChunkUsesUpOneVisit) {
    const Bytes file = header(1, 2, 480) + chunk("XFIR", {1, 2, 3}) + track(meta(0x03, text("First")) + endOfTrack()) +
                       track(meta(0x03, text("Second")) + endOfTrack());
    const Output output = read(file);
    EXPECT_EQ(output.numTracks, 2);
    ASSERT_EQ(output.tracks.size(), 1u);
    EXPECT_EQ(output.tracks[0].trackName, "First");
}

TEST(MIDIParser, EmptyTrackChunkStillYieldsATrack) {
    const Output output = read(smf(1, 480, {{}, endOfTrack(10)}));
    ASSERT_EQ(output.tracks.size(), 2u);
    // An empty chunk gives a default track instead of being dropped, so the tracks after it keep
    // their positions.
    EXPECT_EQ(output.tracks[0], Output::Track{});
    EXPECT_EQ(output.tracks[1].totalTicks, 10u);
    EXPECT_EQ(output.maxTick(), 10u);
}

// Open notes queue up per channel and pitch, first in, first out. A note-off with nothing open is
// ignored, and a note still open at the end is dropped rather than stretched to the last tick.
TEST(MIDIParser, NoteOffsCloseTheEarliestOpenNoteOfTheirChannelAndPitch) {
    const Output output = readTrack(event(0, {0x90, 60, 100}) +   // ch 0 opens at 0
                                    event(10, {0x90, 60, 90}) +   // ch 0 opens again at 10
                                    event(0, {0x91, 60, 64}) +    // ch 1, same pitch
                                    event(20, {0x80, 60, 0}) +    // 30: closes the note of 0
                                    event(20, {0x90, 60, 0}) +    // 50: velocity 0 closes 10's
                                    event(0, {0x80, 60, 0}) +     // nothing open on ch 0
                                    event(10, {0x81, 60, 127}) +  // 60: closes ch 1
                                    event(0, {0x90, 64, 80}) +    // never closed
                                    event(0, {0x82, 61, 0}) +     // never opened
                                    endOfTrack(40));
    ASSERT_EQ(output.tracks.size(), 1u);
    // The fields are start tick, duration, pitch, velocity and channel. The velocity is that of
    // the note-on; the 127 sent with channel 1's note-off does not show up.
    const std::vector<NoteEvent> expected{
        {0, 30, 60, 100, 0},
        {10, 40, 60, 90, 0},
        {10, 50, 60, 64, 1},
    };
    EXPECT_EQ(output.tracks[0].notes, expected);
    EXPECT_EQ(output.tracks[0].totalTicks, 100u);
}

// A note joins the list when it closes. Pitch 62 starts first, at 0, but closes last, at 15, and
// so comes last; code that needs the notes by start tick has to sort them.
TEST(MIDIParser, NotesAreListedInClosingOrder) {
    const Output output = readTrack(event(0, {0x90, 62, 1}) + event(5, {0x90, 64, 2}) + event(0, {0x90, 66, 3}) +
                                    event(5, {0x80, 64, 0}) + event(0, {0x80, 66, 0}) + event(5, {0x80, 62, 0}) +
                                    endOfTrack());
    const std::vector<NoteEvent> expected{{5, 5, 64, 2, 0}, {5, 5, 66, 3, 0}, {0, 15, 62, 1, 0}};
    EXPECT_EQ(output.tracks[0].notes, expected);
}

// A duration of 0 is a valid result, so users of the list must not divide by it or take it for a
// missing note.
TEST(MIDIParser, NotesClosedOnTheirOwnTickLastNoTicks) {
    const Output output = readTrack(event(7, {0x9F, 40, 50}) + event(0, {0x8F, 40, 50}) + endOfTrack());
    EXPECT_EQ(output.tracks[0].notes, (std::vector<NoteEvent>{{7, 0, 40, 50, 15}}));
}

// Both runs are longer than 256 events, so a run counted in one byte would break here. The first
// covers ticks 1 to 300, the second 301 to 600.
TEST(MIDIParser, RunningStatusLastsAsLongAsItsDataBytes) {
    Bytes events = event(0, {0xB2, 7, 0});
    for (int i = 1; i <= 300; ++i) append(events, event(1, {7, std::uint8_t(i % 128)}));
    // Notes in running status too, closed by velocity 0.
    append(events, event(0, {0x93, 50, 90}));
    // Even rounds close a note and odd ones open the next. Round 297 opens at 598 and round 298
    // closes at 599, the last pair; the note opened by round 299 stays open, which leaves 150.
    for (int i = 0; i < 300; ++i) append(events, event(1, {50, std::uint8_t(i % 2 ? 90 : 0)}));
    const Output output = readTrack(events + endOfTrack());
    const auto& controls = output.tracks[0].controls;
    ASSERT_EQ(controls.size(), 301u);
    EXPECT_EQ(controls.back(), (ControlEvent{300, CC{7, 300 % 128}, 2}));
    ASSERT_EQ(output.tracks[0].notes.size(), 150u);
    EXPECT_EQ(output.tracks[0].notes.back(), (NoteEvent{598, 1, 50, 90, 3}));
    EXPECT_EQ(output.tracks[0].totalTicks, 600u);
}

TEST(MIDIParser, DataBytesAfterSystemEventsContinueThem) {
    // After a meta event a data byte is another meta type; after a system-exclusive event it is
    // another length.
    const Output output = readTrack(tempo(500000) + event(0, {0x03, 4, 'L', 'e', 'a', 'd'}) +
                                    event(0, {0xF0, 3, 0x7E, 0x7F, 0xF7}) + event(0, {2, 0xAA, 0xBB}) +
                                    event(4, {0xB0, 1, 2}) + endOfTrack());
    // The tempo event leaves the meta status in force, so the bare 0x03 starts a name of four
    // bytes. Likewise the bare 2 is a length that jumps over 0xAA and 0xBB, which would otherwise
    // look like status bytes.
    EXPECT_EQ(output.tracks[0].trackName, "Lead");
    EXPECT_EQ(output.tracks[0].controls, (std::vector<ControlEvent>{{4, CC{1, 2}, 0}}));
    EXPECT_EQ(output.tempoMap, (std::vector<TempoEvent>{{0, 120.0}}));
}

// With no status in force the byte 0x3C cannot be given a meaning or a length, so the rest of that
// chunk is given up, the valid controller event included. Its delta of 5 has already counted, and
// the next chunk is read as usual.
TEST(MIDIParser, DataByteWithoutStatusEndsTheChunkOnly) {
    const Output output = read(smf(1, 480, {event(5, {0x3C, 0x40}) + event(0, {0xB0, 1, 2}), event(3, {0xC0, 4})}));
    ASSERT_EQ(output.tracks.size(), 2u);
    EXPECT_TRUE(output.tracks[0].controls.empty());
    EXPECT_EQ(output.tracks[0].totalTicks, 5u);
    EXPECT_EQ(output.tracks[1].controls, (std::vector<ControlEvent>{{3, ProgramChange{4}, 0}}));
}

// Pitch bend sends its low seven bits first: 0x00, 0x40 is 0x40 * 128 = 8192, the centre, and
// 0x7F, 0x7F is 16383. Skipped events must still use up their data, two bytes for polyphonic
// pressure and one for channel pressure, or the following deltas would be misread.
TEST(MIDIParser, ControllerProgramAndPitchBendEventsInFileOrder) {
    const Output output = readTrack(
        event(0, {0xB3, 7, 100}) + event(10, {0xC5, 10}) + event(0, {0xAF, 60, 40}) +  // polyphonic pressure: skipped
        event(0, {0xD2, 30}) +                                                         // channel pressure: skipped
        event(5, {0xE0, 0x00, 0x40}) + event(0, {0xE1, 0x7F, 0x7F}) + event(0, {0xE1, 0x00, 0x00}) +
        event(0, {0xF8}) +  // no data: the next byte is a delta
        event(1, {0xBF, 0x40, 0x7F}) + endOfTrack());
    const std::vector<ControlEvent> expected{
        {0, CC{7, 100}, 3},        {10, ProgramChange{10}, 5}, {15, PitchBend{8192}, 0},
        {15, PitchBend{16383}, 1}, {15, PitchBend{0}, 1},      {16, CC{0x40, 0x7F}, 15},
    };
    EXPECT_EQ(output.tracks[0].controls, expected);
}

// An event counts only when its last data byte has been read, but its delta counts at once, hence
// 2 ticks in each case. The unfinished note-off does not close the open note either, so no note is
// listed.
TEST(MIDIParser, EventsCutShortAddNothing) {
    const Bytes open = event(0, {0x90, 60, 100});
    const Bytes cases[] = {
        event(2, {0xB0, 7}),  event(2, {0xB0}),     event(2, {0xC0}), event(2, {0xE0, 0x00}),
        event(2, {0x80, 60}), event(2, {0x90, 60}), event(2, {0xFF}), event(2, {}),
    };
    for (const Bytes& cut : cases) {
        // The chunk declares more than the file holds; the file ends inside the event.
        const Bytes content = open + cut;
        // Three bytes more than there are, so it is the end of the data that stops the event and
        // not the end of the chunk.
        const Bytes file = header(1, 1, 480) + text("MTrk") + be32(std::uint32_t(content.size() + 3)) + content;
        const Output output = read(file);
        ASSERT_EQ(output.tracks.size(), 1u);
        EXPECT_TRUE(output.tracks[0].notes.empty()) << ::testing::PrintToString(cut);
        EXPECT_TRUE(output.tracks[0].controls.empty()) << ::testing::PrintToString(cut);
        EXPECT_EQ(output.tracks[0].totalTicks, 2u) << ::testing::PrintToString(cut);
    }
}

TEST(MIDIParser, StatusByteWhereDataIsExpectedStartsTheNextEventOnTheSameTick) {
    const Bytes cut[] = {
        {0x90}, {0x90, 60}, {0x80, 60}, {0xB0}, {0xB0, 7}, {0xC0}, {0xE0}, {0xE0, 0x00}, {0xA0, 60}, {0xD0},
    };
    // The delta of 5 stands before the cut message and serves the interrupting 0xB1 too, which
    // therefore lands on tick 5. The note-off 3 ticks later closes the first note at 8; that only
    // works if reading is back in step after the break.
    for (const Bytes& message : cut) {
        // No delta before the interrupting status byte: it follows the unfinished message at once.
        const Bytes events = event(0, {0x90, 60, 90}) + event(5, {}) + message + Bytes{0xB1, 7, 100} +
                             event(3, {0x80, 60, 0}) + event(0, {0xC2, 9}) + endOfTrack();
        const Output output = readTrack(events);
        const std::vector<ControlEvent> expected{{5, CC{7, 100}, 1}, {8, ProgramChange{9}, 2}};
        EXPECT_EQ(output.tracks[0].controls, expected) << ::testing::PrintToString(message);
        // The cut note-off did not close the open note.
        EXPECT_EQ(output.tracks[0].notes, (std::vector<NoteEvent>{{0, 8, 60, 90, 0}}))
            << ::testing::PrintToString(message);
        EXPECT_EQ(output.tracks[0].totalTicks, 8u) << ::testing::PrintToString(message);
    }
}

// Checks ranges rather than exact events. A reader that merely masked the top bit would stay in
// range too, so the exact behaviour is left to the test above.
TEST(MIDIParser, BytesWithTheTopBitSetAreNeverReadAsData) {
    // Each message carries status bytes where its data belongs; whatever is read must be in range.
    const Bytes events = event(0, {0x90, 200, 240}) + event(1, {0xB0, 0xFF, 0xFF}) + event(1, {0xC0, 245}) +
                         event(1, {0xE0, 0xFF, 0xFF}) + event(1, {0x90, 60, 0xF8}) + event(1, {0x80, 60, 0}) +
                         event(1, {0xB3, 0x7F, 0xC0}) + endOfTrack();
    const Output output = readTrack(events);
    for (const NoteEvent& note : output.tracks[0].notes) {
        EXPECT_LT(note.note, 128);
        EXPECT_GE(note.velocity, 1);
        EXPECT_LT(note.velocity, 128);
    }
    for (const ControlEvent& control : output.tracks[0].controls) {
        if (const auto* cc = std::get_if<CC>(&control.kind)) {
            EXPECT_LT(cc->controller, 128);
            EXPECT_LT(cc->value, 128);
        } else if (const auto* program = std::get_if<ProgramChange>(&control.kind)) {
            EXPECT_LT(program->program, 128);
        } else {
            EXPECT_LT(std::get<PitchBend>(control.kind).value, 16384);
        }
    }
    // Guards against an empty pass: with no controls the loop above would check nothing.
    EXPECT_FALSE(output.tracks[0].controls.empty());
}

// Beats per minute are 60000000 divided by the stored microseconds, so 500000 gives 120 and 400000
// gives 150. The first chunk puts 120 at tick 0 and the second replaces it with 150.
TEST(MIDIParser, TempoMapAndFileTempo) {
    const Output output = read(
        smf(1, 480,
            {
                tempo(500000) + tempo(600000, 960) + endOfTrack(), tempo(400000) + endOfTrack(),
                event(0, {0xB0, 1, 1}) + endOfTrack(),  // no tempo: leaves the file's tempo alone
            }));
    // The later chunk's event at tick 0 wins; the file's tempo is the last chunk's last one.
    EXPECT_EQ(output.tempoMap, (std::vector<TempoEvent>{{0, 150.0}, {960, 100.0}}));
    // Last in file order, not in time: the 100 at tick 960 comes later in the music but stands in
    // an earlier chunk.
    EXPECT_EQ(output.tempo, 150.0);
}

// A tempo of 0 would mean dividing by zero. Such an event is passed over as if absent: it adds no
// map entry and leaves the earlier tempo in force, or the default if there was none.
TEST(MIDIParser, ZeroAndShortTemposAreIgnored) {
    Output output = readTrack(tempo(600000) + tempo(0, 480) + endOfTrack());
    EXPECT_EQ(output.tempoMap, (std::vector<TempoEvent>{{0, 100.0}}));
    EXPECT_EQ(output.tempo, 100.0);

    output = readTrack(tempo(0) + meta(0x51, {0x07, 0xA1}) + endOfTrack());
    EXPECT_TRUE(output.tempoMap.empty());
    EXPECT_EQ(output.tempo, 120.0);

    // A longer body uses its first three bytes.
    output = readTrack(meta(0x51, {0x07, 0xA1, 0x20, 0xFF}) + endOfTrack());
    EXPECT_EQ(output.tempo, 120.0);
    // This is the check that counts: 0x07A120 is 500000, which gives 120, the same as the default,
    // so the tempo alone would not show that the event was read.
    EXPECT_EQ(output.tempoMap.size(), 1u);
}

// The second byte is a power of two, so 3 stands for 8. Only the first two bytes reach the result,
// yet the body must have at least four. From exponent 31 on the denominator becomes 0, so it has
// to be checked before anything divides by it.
TEST(MIDIParser, TimeSignatures) {
    struct Case {
        Bytes body;
        std::optional<std::pair<int, int>> expected;
    };
    const Case cases[] = {
        {{6, 3, 24, 8}, std::pair(6, 8)},   {{3, 2, 24, 8}, std::pair(3, 4)},
        {{5, 0, 0, 0, 9}, std::pair(5, 1)}, {{200, 30, 0, 0}, std::pair(200, 1 << 30)},
        {{4, 31, 0, 0}, std::pair(4, 0)},  // 2^31 does not fit the integer
        {{4, 64, 0, 0}, std::pair(4, 0)},   {{4, 255, 0, 0}, std::pair(4, 0)},
        {{6, 3, 24}, std::nullopt},  // too short: skipped
    };
    // The event sits at tick 12 so that the map entry also shows its tick being kept.
    for (const Case& c : cases) {
        const Output output = readTrack(meta(0x58, c.body, 12) + endOfTrack());
        if (c.expected) {
            EXPECT_EQ(output.timeSignature, *c.expected);
            EXPECT_EQ(output.timeSignatureMap,
                      (std::vector<TimeSignatureEvent>{{12, c.expected->first, c.expected->second}}));
        } else {
            EXPECT_EQ(output.timeSignature, std::pair(4, 4));
            EXPECT_TRUE(output.timeSignatureMap.empty());
        }
    }

    // Same tick in two chunks: the later chunk's entry; the file's meter is the last chunk's.
    const Output output = read(smf(1, 480,
                                   {
                                       meta(0x58, {3, 2, 24, 8}) + meta(0x58, {7, 3, 24, 8}, 100) + endOfTrack(),
                                       meta(0x58, {2, 1, 24, 8}) + endOfTrack(),
                                   }));
    // At tick 0 the later chunk's 2/2 replaces 3/4, while 7/8 at tick 100 has no rival and stays.
    EXPECT_EQ(output.timeSignatureMap, (std::vector<TimeSignatureEvent>{{0, 2, 2}, {100, 7, 8}}));
    // As with the tempo, file order decides: 2/2 is read last although 7/8 falls on a later tick.
    EXPECT_EQ(output.timeSignature, std::pair(2, 2));
}

// A name is decoded as UTF-8 if it is valid as such and as Mac OS Roman otherwise, then trimmed at
// both ends. The first one that is not blank wins. If only blank ones are found, the track has no
// name at all rather than an empty one.
TEST(MIDIParser, TrackNames) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"  Lead \r\n"}, "Lead"},
        {{"   ", "Bass"}, "Bass"},
        {{"", "X"}, "X"},
        {{"First", "Second"}, "First"},
        {{"Caf\x8E"}, "Caf\u00E9"},                                // Mac OS Roman
        {{"\xCAName\xCA"}, "Name"},                                // Mac OS Roman no-break spaces
        {{"\xED\xA0\x80"}, "\u00CC\u2020\u00C4"},                  // a surrogate is not UTF-8
        {{"\xC0\xAF"}, "\u00BF\u00D8"},                            // nor an overlong form
        {{"\xE9\x92\xA2\xE7\x90\xB4"}, "\u94A2\u7434"},            // UTF-8
        {{"\xE3\x80\x80Strings\xC2\xA0\xE2\x80\xA8"}, "Strings"},  // Unicode spaces
        {{"\xC2\xA0\xE2\x80\x83\t"}, std::nullopt},
        {{"a\x1F"}, "a\x1F"},  // a separator control is not white space
    };
    for (const Case& c : cases) {
        // Placed before the names, so that taking the first text event of whatever type would show
        // up.
        Bytes events = meta(0x04, text("Instrument"));  // not a track name
        for (const std::string& name : c.names) append(events, meta(0x03, text(name)));
        const Output output = readTrack(events + endOfTrack());
        EXPECT_EQ(output.tracks[0].trackName, c.expected) << ::testing::PrintToString(c.names);
    }
}

// The text claims 127 bytes where only four remain. Its type and length are stepped over and
// reading goes on right behind them, so the controller event survives.
TEST(MIDIParser, MetaBodyPastTheEndOfTheDataIsReadAsEvents) {
    const Bytes content = event(0, {0xFF, 0x01, 0x7F}) + event(0, {0xB0, 7, 100});
    const Output output = read(header(1, 1, 480) + track(content));
    EXPECT_EQ(output.tracks[0].controls, (std::vector<ControlEvent>{{0, CC{7, 100}, 0}}));
}

// The bodies contain 0x90, 0xB0 and 0xC0, so they must be jumped over by their length; scanning
// for the next status byte would produce false events.
TEST(MIDIParser, SystemExclusiveIsSkipped) {
    const Output output = readTrack(event(0, {0xF0, 5, 0x90, 0x3C, 0x40, 0xB0, 0xF7}) +
                                    event(0, {0xF7, 2, 0xC0, 0x01}) + event(1, {0xC0, 9}) + endOfTrack());
    EXPECT_TRUE(output.tracks[0].notes.empty());
    EXPECT_EQ(output.tracks[0].controls, (std::vector<ControlEvent>{{1, ProgramChange{9}, 0}}));

    // A length past the end of the data ends the chunk.
    const Output cut = read(header(1, 1, 480) + track(event(4, {0xF0, 0x7F, 1, 2, 3})));
    // Unlike a meta event, a system-exclusive one that is too long gives up the chunk; its delta
    // still counts.
    EXPECT_EQ(cut.tracks[0].totalTicks, 4u);
}

TEST(MIDIParser, TicksStopAtTheLargestValue) {
    const std::uint32_t step = 0x0FFFFFFF;  // the largest delta four bytes hold
    Bytes events;
    for (int i = 0; i < 15; ++i) append(events, event(step, {0xB0, 1, std::uint8_t(i)}));
    // 16 * 0x0FFFFFFF is 4294967280, 15 short of the largest value, so this is the last event with
    // an exact tick.
    append(events, event(step, {0x90, 60, 100}));  // 16 steps: 0xFFFFFFF0
    append(events, event(step, {0xB0, 1, 99}));    // saturates
    append(events, event(step, {0x80, 60, 0}));
    const Output output = readTrack(events + endOfTrack(step));
    const auto& t = output.tracks[0];
    EXPECT_EQ(t.totalTicks, maxTick);
    EXPECT_EQ(t.controls.back(), (ControlEvent{maxTick, CC{1, 99}, 0}));
    // The duration comes out as the 15 ticks left below the limit. If the sum wrapped instead, the
    // note would end before it starts.
    EXPECT_EQ(t.notes, (std::vector<NoteEvent>{{16 * step, maxTick - 16 * step, 60, 100, 0}}));
    EXPECT_EQ(output.maxTick(), maxTick);
}

// An event that begins inside its chunk is read to its end; the chunk's own end matters only
// between events, and the end of the data is the hard limit.
TEST(MIDIParser, EventsMayRunPastTheirChunkButNotTheData) {
    // The chunk declares two bytes; its one event reads on into what follows.
    const Output output = read(header(1, 1, 480) + text("MTrk") + be32(2) + Bytes{0x00, 0xB0, 7, 100});
    EXPECT_EQ(output.tracks[0].controls, (std::vector<ControlEvent>{{0, CC{7, 100}, 0}}));
}

TEST(MIDIParser, DeclaredSizesBeyondTheFileAreBounded) {
    // A chunk length far past the end: its events are read up to the end of the data.
    Output output = read(header(1, 1, 480) + text("MTrk") + be32(0xFFFFFFFF) + event(3, {0xC0, 1}));
    ASSERT_EQ(output.tracks.size(), 1u);
    EXPECT_EQ(output.tracks[0].controls, (std::vector<ControlEvent>{{3, ProgramChange{1}, 0}}));

    // An absurd track count: the chunks that are there.
    output = read(header(1, 0xFFFF, 480) + track(endOfTrack(1)) + track(endOfTrack(2)) + Bytes{0, 0});
    EXPECT_EQ(output.numTracks, 0xFFFF);
    // The two zero bytes at the end are too few for a chunk header and end the walk without an
    // error.
    ASSERT_EQ(output.tracks.size(), 2u);
    EXPECT_EQ(output.tracks[1].totalTicks, 2u);

    // A header length that puts the first chunk past the end.
    Bytes longHeader = header(1, 3, 480) + track(endOfTrack());
    // Bytes 4 to 7 hold the header length. Adding the 8 bytes before the content in 32 bits would
    // wrap to 7, back inside the header, so the sum needs a wider type.
    longHeader[4] = longHeader[5] = longHeader[6] = longHeader[7] = 0xFF;
    EXPECT_TRUE(read(longHeader).tracks.empty());

    // Meta and system-exclusive lengths of the largest quantity.
    output = readTrack(event(0, {0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0x7F}) + event(0, {0xC0, 2}) +
                       event(0, {0xF0, 0xFF, 0xFF, 0xFF, 0x7F}) + event(0, {0xC0, 3}));
    // The oversized name costs only itself, so program 2 is read; the oversized system-exclusive
    // event ends the chunk, so program 3 is not.
    EXPECT_EQ(output.tracks[0].controls, (std::vector<ControlEvent>{{0, ProgramChange{2}, 0}}));
}

TEST(MIDIParser, ParsesFiles) {
    qarn::testing::TempDir dir;
    const Bytes bytes = smf(
        0, 96, {meta(0x03, text("Solo")) + event(0, {0x90, 60, 1}) + event(96, {0x80, 60, 0}) + endOfTrack()});
    const auto path = dir / "solo.mid";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is parsed.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Both overloads have to agree on the whole result, which lets the other tests work from
    // memory.
    EXPECT_EQ(parse(path), read(bytes));
    EXPECT_EQ(parse(path).tracks.at(0).notes.at(0).duration, 96u);

    std::ofstream(dir / "bad.mid") << "not a MIDI file";
    // Callers can tell the cases apart: wrong content gives ParseError, while a path that cannot
    // be read as a file gives filesystem_error with the system's code.
    EXPECT_THROW(parse(dir / "bad.mid"), ParseError);

    try {
        parse(dir / "missing.mid");
        ADD_FAILURE() << "read a missing file";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    // A directory exists but is no file, so it belongs with the path errors.
    EXPECT_THROW(parse(dir.path()), std::filesystem::filesystem_error);
}

// The longest track is in the middle, so taking the first or the last would fail, and so would the
// sum of 600.
TEST(MIDIParser, MaxTickIsTheLongestTrack) {
    const Output output = read(smf(1, 480, {endOfTrack(100), endOfTrack(300), endOfTrack(200)}));
    EXPECT_EQ(output.maxTick(), 300u);
}

}  // namespace
}  // namespace qarn::MIDIParser
