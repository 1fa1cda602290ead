/*
 * Tests the MIDI writer from single byte encodings up to whole files. Most tests encode a few
 * notes and controllers into track content and pass it to scan, which turns delta times back into
 * absolute ticks and reports malformed bytes as it goes, so each comparison also checks the
 * format. Others compare exact bytes, or feed a complete file to the project's own parser and
 * compare the notes and controls it returns. Expected lists are in file order, because the order
 * of events at one tick is part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "MIDIFileBuilder.h"
#include "midi/ByteReading.h"
#include "midi/ByteWriting.h"
#include "midi/MIDIParser.h"
#include "midi/MIDIWriter.h"

namespace qarn::MIDIWriter {
namespace {

using namespace qarn::testing::midi;
using MIDIParser::ControlEvent;
using MIDIParser::NoteEvent;

constexpr std::uint32_t maxTick = std::numeric_limits<std::uint32_t>::max();

// One event of a track's content: absolute tick and the message bytes after the delta time.
struct Message {
    std::uint32_t tick;
    Bytes bytes;
    bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Message& m) {
    return out << m.tick << ":" << ::testing::PrintToString(m.bytes);
}

// Walks track content as a strict reader would: four-byte delta times at most, a status byte on
// every event, every data byte 0-127, the chunk ending exactly with its only end-of-track.
// Failures are reported through gtest; the messages before the end-of-track are returned.
std::vector<Message> scan(const Bytes& content) {
    // Kept as 64 bits so that deltas adding up past 2^32 - 1 fail the check against maxTick; a
    // 32-bit sum would wrap and look valid.
    std::vector<Message> messages;
    std::size_t at = 0;
    std::uint64_t tick = 0;
    while (at < content.size()) {
        std::size_t deltaStart = at;
        std::uint32_t delta = bytes::readVLQ(content, at);
        // readVLQ has moved the position past the delta, so the difference is its length in bytes.
        // A clear top bit in the last byte shows that the quantity really ended there: 480 is 83
        // 60, two bytes, and 60 ends it.
        EXPECT_TRUE(at - deltaStart <= 4 && !(content[at - 1] & 0x80)) << "delta at " << deltaStart;
        tick += delta;
        EXPECT_LE(tick, maxTick);
        if (at >= content.size()) {
            ADD_FAILURE() << "content ends after a delta time";
            break;
        }
        const std::uint8_t status = content[at];
        // Running status, where an event reuses the previous status byte, is legal MIDI but counts
        // as a failure here. The walk stops because the event's length depends on its status.
        if (!(status & 0x80)) {
            ADD_FAILURE() << "no status byte at " << at;
            break;
        }
        std::size_t length = 1;
        if (status == 0xFF) {
            // A meta event is FF, a type byte, a variable-length size and the body, so the size
            // starts two bytes in. For FF 2F 00 the read moves lengthAt to at + 3 and gives a body
            // of 0, which makes the length 3.
            std::size_t lengthAt = at + 2;
            std::uint32_t bodyLength = bytes::readVLQ(content, lengthAt);
            length = lengthAt - at + bodyLength;
        } else {
            EXPECT_NE(status & 0xF0, 0xF0) << "system message at " << at;
            // Program change (Cx) and channel pressure (Dx) carry one data byte; the other channel
            // messages carry two. The status byte is included in the length.
            length = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
            // The bound on the content size is needed because a truncated event is detected only
            // after this loop.
            for (std::size_t i = 1; i < length && at + i < content.size(); ++i)
                EXPECT_LE(content[at + i], 0x7F) << "data byte at " << at + i;
        }
        if (content.size() - at < length) {
            ADD_FAILURE() << "event at " << at << " runs past the content";
            break;
        }
        Bytes message(content.begin() + std::ptrdiff_t(at), content.begin() + std::ptrdiff_t(at + length));
        at += length;
        // The end-of-track is checked but not returned, so expected lists leave it out. This
        // return is the only successful way out: every break above also reaches the failure after
        // the loop.
        if (message == Bytes{0xFF, 0x2F, 0x00}) {
            EXPECT_EQ(at, content.size()) << "end-of-track before the end of the content";
            return messages;
        }
        messages.push_back({std::uint32_t(tick), message});
    }
    ADD_FAILURE() << "no end-of-track";
    return messages;
}

// The channel messages of `scan`, without the meta events that bridge long gaps.
std::vector<Message> channelMessages(const Bytes& content) {
    std::vector<Message> messages = scan(content);
    // Filtering comes after the scan, when ticks are already absolute, so dropping a bridging
    // event does not shift the messages behind it.
    std::erase_if(messages, [](const Message& m) { return m.bytes[0] == 0xFF; });
    return messages;
}

MIDINote note(std::uint8_t pitch, std::uint8_t velocity, std::uint32_t start, std::uint32_t duration) {
    return MIDINote(pitch, velocity, start, duration);
}

MIDIParser::Output readBack(const Bytes& file) { return MIDIParser::parse(std::span<const std::uint8_t>(file)); }

TEST(ByteWriting, VariableLengthQuantities) {
    // The values sit on both sides of the points where the encoding grows by a byte, such as 127
    // and 128. Each byte holds seven bits, highest group first, with the top bit set on all but
    // the last: 480 is 3 x 128 + 96, which gives 83 60.
    const std::pair<std::uint32_t, Bytes> cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {480, {0x83, 0x60}},
        {0x3FFF, {0xFF, 0x7F}},
        {0x4000, {0x81, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0x10000000, {0x81, 0x80, 0x80, 0x80, 0x00}},
        {maxTick, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& [value, expected] : cases) {
        // The leading AA shows that writeVLQ appends and leaves existing bytes alone. Reading back
        // therefore starts at index 1, and is tried only for values that fit four bytes.
        Bytes out{0xAA};
        bytes::writeVLQ(out, value);
        EXPECT_EQ(out, Bytes{0xAA} + expected) << value;
        if (value <= bytes::maxFourByteVLQ) {
            std::size_t at = 1;
            EXPECT_EQ(bytes::readVLQ(out, at), value);
            EXPECT_EQ(at, out.size());
        }
    }
}

TEST(ByteWriting, BigEndianBytes) {
    // The argument's type sets the width of the result, hence the explicit casts: 480 as 16 bits
    // gives 01 E0, while 16 as 32 bits keeps its three leading zeros.
    EXPECT_EQ(bytes::bigEndianBytes(std::uint32_t(0x0A0B0C0D)), (std::array<std::uint8_t, 4>{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(bytes::bigEndianBytes(std::uint32_t(16)), (std::array<std::uint8_t, 4>{0, 0, 0, 0x10}));
    EXPECT_EQ(bytes::bigEndianBytes(std::uint16_t(480)), (std::array<std::uint8_t, 2>{0x01, 0xE0}));
    EXPECT_EQ(bytes::bigEndianBytes(std::uint16_t(0xFFFF)), (std::array<std::uint8_t, 2>{0xFF, 0xFF}));
}

TEST(MIDIWriter, EmptyTrackAndItsFile) {
    const Bytes content = encodeTrackEvents({}, {}, 0, std::nullopt, 0, std::nullopt);
    EXPECT_EQ(content, (Bytes{0x00, 0xFF, 0x2F, 0x00}));
    const Bytes file = encode({}, {}, 0, std::nullopt, 0, std::nullopt, 480);
    // The header chunk has a body of 6 bytes: format 0, one track, and 480 ticks per quarter as 01
    // E0. The size is 14 bytes of header chunk, 8 of track chunk header and 4 of content, 26 in
    // all.
    EXPECT_EQ(file, text("MThd") + Bytes({0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0}) + text("MTrk") +
                        Bytes({0, 0, 0, 4, 0x00, 0xFF, 0x2F, 0x00}));
    EXPECT_EQ(file.size(), 26u);
}

TEST(MIDIWriter, OneNoteWithProgram) {
    const std::vector<MIDINote> notes{note(60, 100, 0, 480)};
    const Bytes content = encodeTrackEvents(notes, {}, 0, 0, 0, std::nullopt);
    // Read as delta and message: 00 then C0 00 for the program, 00 then 90 3C 64 for the note-on,
    // 83 60 (480 ticks) then 80 3C 40 for the note-off, and 00 then the end-of-track. That is 3 +
    // 4 + 5 + 4 = 16 bytes, the length checked below at offset 18.
    EXPECT_EQ(content,
              (Bytes{0x00, 0xC0, 0x00, 0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}));
    const Bytes file = encode(notes, {}, 0, 0, 0, std::nullopt, 480);
    ASSERT_EQ(file.size(), 38u);
    EXPECT_EQ(Bytes(file.begin() + 22, file.end()), content);
    EXPECT_EQ(Bytes(file.begin() + 18, file.begin() + 22), (Bytes{0, 0, 0, 16}));
}

TEST(MIDIWriter, Format0FrameTakesContentUnchanged) {
    // These bytes are not valid events, which shows that framing only copies and counts its
    // content. It adds no end-of-track either, so empty content gives a track chunk of length 0.
    const Bytes content{0x01, 0x02, 0x03};
    const Bytes file = format0MIDI(content, 96);
    EXPECT_EQ(file, text("MThd") + Bytes({0, 0, 0, 6, 0, 0, 0, 1, 0x00, 0x60}) + text("MTrk") +
                        Bytes({0, 0, 0, 3, 0x01, 0x02, 0x03}));
    EXPECT_EQ(format0MIDI({}, 0xFFFF),
              text("MThd") + Bytes({0, 0, 0, 6, 0, 0, 0, 1, 0xFF, 0xFF}) + text("MTrk") + Bytes({0, 0, 0, 0}));
}

TEST(MIDIWriter, ChunkLengthIsLimitedTo32Bits) {
    EXPECT_EQ(chunkLength(0), 0u);
    EXPECT_EQ(chunkLength(maxTick), maxTick);
    try {
        // The limit is tested through chunkLength alone, so no buffer of 4 GiB is needed. The cast
        // comes before the addition because maxTick + 1 in 32 bits would be 0, a valid length.
        chunkLength(std::size_t(maxTick) + 1);
        ADD_FAILURE() << "accepted a chunk of 2^32 bytes";
    } catch (const WriteError& error) {
        EXPECT_EQ(error.code(), WriteError::Code::trackTooLong);
        EXPECT_EQ(error.byteCount(), std::uint64_t(maxTick) + 1);
        EXPECT_EQ(error.describe(), "trackTooLong(4294967296)");
    }
}

TEST(MIDIWriter, ChannelAboveFifteenIsFifteen) {
    const std::vector<MIDINote> notes{note(60, 100, 0, 10)};
    const std::vector<MIDICCEvent> ccs{MIDICCEvent(7, 90, 5)};
    // Channel 15 is the reference and the larger values must give the same bytes. Clamping differs
    // from masking here: the low four bits of 16 would select channel 0 and write 90 instead of
    // 9F.
    for (std::uint8_t channel : {std::uint8_t(15), std::uint8_t(16), std::uint8_t(20), std::uint8_t(255)}) {
        EXPECT_EQ(scan(encodeTrackEvents(notes, ccs, 0, 3, channel, 1)), (std::vector<Message>{{0, {0xBF, 0x00, 0x01}},
                                                                                               {0, {0xBF, 0x20, 0x00}},
                                                                                               {0, {0xCF, 0x03}},
                                                                                               {0, {0x9F, 60, 100}},
                                                                                               {5, {0xBF, 7, 90}},
                                                                                               {10, {0x8F, 60, 0x40}}}))
            << int(channel);
    }
}

TEST(MIDIWriter, SilentAndZeroLengthNotesStillSound) {
    // A note-on with velocity 0 means note-off in MIDI, so velocity 0 is written as 1. A duration
    // of 0 becomes one tick, which puts the note-off at 101, after its note-on at 100.
    const std::vector<MIDINote> notes{note(64, 0, 100, 0)};
    EXPECT_EQ(scan(encodeTrackEvents(notes, {}, 0, std::nullopt, 2, std::nullopt)),
              (std::vector<Message>{{100, {0x92, 64, 1}}, {101, {0x82, 64, 0x40}}}));
}

// Equal ticks keep the order of generation: bank, program, notes as given (a note-off of an
// earlier note before a note-on of a later one), then controllers.
TEST(MIDIWriter, EventsAtOneTickKeepTheirOrder) {
    // The first note ends at 480, where the next one of the same pitch starts. Its note-off has to
    // come first, or it would silence the new note. The controllers are given out of time order:
    // the one at tick 0 moves forward, while the two at 480 stay as 127 then 0, so the pedal ends
    // up released.
    const std::vector<MIDINote> notes{note(60, 80, 0, 480), note(60, 90, 480, 240), note(62, 70, 480, 240)};
    const std::vector<MIDICCEvent> ccs{MIDICCEvent(64, 127, 480), MIDICCEvent(1, 5, 0), MIDICCEvent(64, 0, 480)};
    EXPECT_EQ(scan(encodeTrackEvents(notes, ccs, 0, 33, 0, 5)), (std::vector<Message>{{0, {0xB0, 0x00, 5}},
                                                                                      {0, {0xB0, 0x20, 0}},
                                                                                      {0, {0xC0, 33}},
                                                                                      {0, {0x90, 60, 80}},
                                                                                      {0, {0xB0, 1, 5}},
                                                                                      {480, {0x80, 60, 0x40}},
                                                                                      {480, {0x90, 60, 90}},
                                                                                      {480, {0x90, 62, 70}},
                                                                                      {480, {0xB0, 64, 127}},
                                                                                      {480, {0xB0, 64, 0}},
                                                                                      {720, {0x80, 60, 0x40}},
                                                                                      {720, {0x80, 62, 0x40}}}));
}

TEST(MIDIWriter, TickOffsetMovesNotesAndControllersOnly) {
    const std::vector<MIDINote> notes{note(60, 100, 0, 480)};
    const std::vector<MIDICCEvent> ccs{MIDICCEvent(10, 64, 240)};
    // Bank and program stay at tick 0, so they are in effect before the first shifted event. The
    // rest moves by 960: the note to 960 and 480 + 960 = 1440, the controller to 240 + 960 = 1200.
    EXPECT_EQ(scan(encodeTrackEvents(notes, ccs, 960, 0, 0, 120)), (std::vector<Message>{{0, {0xB0, 0x00, 120}},
                                                                                         {0, {0xB0, 0x20, 0}},
                                                                                         {0, {0xC0, 0}},
                                                                                         {960, {0x90, 60, 100}},
                                                                                         {1200, {0xB0, 10, 64}},
                                                                                         {1440, {0x80, 60, 0x40}}}));
}

// MIDI data bytes have seven bits. The document's wider values are brought into range or, when
// they have no MIDI form, left out; its pitch-bend controller becomes a pitch-bend message.
TEST(MIDIWriter, NeverWritesADataByteAbove127) {
    struct Case {
        const char* name;
        std::vector<MIDINote> notes;
        std::vector<MIDICCEvent> ccs;
        std::optional<std::uint8_t> program;
        std::optional<std::uint8_t> bank;
        std::vector<Message> expected;
    };
    // Two rules meet in this table. A level that is too high is clamped, so velocity 255 becomes
    // 127; a number that identifies something is dropped, since clamping would select a different
    // pitch, program or bank. Each value is judged alone: program 128 disappears while bank 120
    // beside it is still written. An empty pair of braces in the program or bank place means that
    // none is set.
    const Case cases[] = {
        {"drum-kit bank 128 has no bank select", {}, {}, 0, 128, {{0, {0xC0, 0}}}},
        {"bank 255", {}, {}, std::nullopt, 255, {}},
        {"bank 127 is written", {}, {}, std::nullopt, 127, {{0, {0xB0, 0, 127}}, {0, {0xB0, 0x20, 0}}}},
        {"program 128", {}, {}, 128, 120, {{0, {0xB0, 0, 120}}, {0, {0xB0, 0x20, 0}}}},
        {"program 127 is written", {}, {}, 127, std::nullopt, {{0, {0xC0, 127}}}},
        // clang-format off
        {"velocities saturate", {note(60, 128, 0, 10), note(61, 255, 0, 10), note(62, 127, 0, 10)}, {}, {}, {},
         {{0, {0x90, 60, 127}}, {0, {0x90, 61, 127}}, {0, {0x90, 62, 127}},
          {10, {0x80, 60, 0x40}}, {10, {0x80, 61, 0x40}}, {10, {0x80, 62, 0x40}}}},
        {"notes above 127 have no pitch", {note(128, 100, 0, 10), note(127, 100, 5, 10), note(255, 1, 5, 1)}, {}, {}, {},
         {{5, {0x90, 127, 100}}, {15, {0x80, 127, 0x40}}}},
        {"controller values saturate", {}, {MIDICCEvent(7, 128, 0), MIDICCEvent(7, 255, 1)}, {}, {},
         {{0, {0xB0, 7, 127}}, {1, {0xB0, 7, 127}}}},
        {"controllers above 127 are not controllers", {}, {MIDICCEvent(128, 1, 0), MIDICCEvent(223, 1, 0),
         MIDICCEvent(225, 1, 0), MIDICCEvent(255, 1, 0), MIDICCEvent(127, 1, 0)}, {}, {},
         {{0, {0xB0, 127, 1}}}},
        {"controller 224 is pitch bend", {}, {MIDICCEvent(224, 64, 0), MIDICCEvent(224, 0, 10),
         MIDICCEvent(224, 127, 20), MIDICCEvent(224, 200, 30)}, {}, {},
         // clang-format on
         {{0, {0xE0, 0, 64}}, {10, {0xE0, 0, 0}}, {20, {0xE0, 0, 127}}, {30, {0xE0, 0, 127}}}},
    };
    for (const Case& c : cases) {
        const Bytes content = encodeTrackEvents(c.notes, c.ccs, 0, c.program, 0, c.bank);
        // The scan also checks every data byte against 127, so a wide value is reported with its
        // position as well as through the mismatch.
        EXPECT_EQ(scan(content), c.expected) << c.name;
    }
}

// The document's pitch bend reads back as the bend playback makes of it: value x 128.
TEST(MIDIWriter, PitchBendReadsBackAsFourteenBits) {
    // A pitch-bend message carries its low seven bits first. The writer sends 0 there and the
    // value as the high seven, so 64 reads back as 64 x 128 = 8192, the centre, and 127 as 16256.
    const std::vector<MIDICCEvent> ccs{MIDICCEvent(224, 64, 0), MIDICCEvent(224, 127, 10), MIDICCEvent(224, 0, 20)};
    const auto output = readBack(encode({}, ccs, 0, std::nullopt, 3, std::nullopt, 480));
    ASSERT_EQ(output.tracks.size(), 1u);
    EXPECT_EQ(output.tracks[0].controls, (std::vector<ControlEvent>{{0, ControlEvent::PitchBend{8192}, 3},
                                                                    {10, ControlEvent::PitchBend{16256}, 3},
                                                                    {20, ControlEvent::PitchBend{0}, 3}}));
}

// Ticks stop at 2^32 - 1: a note-off never comes before its note-on.
TEST(MIDIWriter, TicksSaturateInsteadOfWrapping) {
    // The first note would end at maxTick - 10 + 480, which wraps to 469 in 32 bits, far before
    // its start; it is held at maxTick instead. The second ends at maxTick - 50 and needs no
    // limit. It is listed last but starts first, so the output also shows the sorting.
    const std::vector<MIDINote> notes{note(60, 100, maxTick - 10, 480), note(61, 100, maxTick - 100, 50)};
    const std::vector<MIDICCEvent> ccs{MIDICCEvent(1, 1, maxTick - 5)};
    EXPECT_EQ(channelMessages(encodeTrackEvents(notes, ccs, 0, std::nullopt, 0, std::nullopt)),
              (std::vector<Message>{{maxTick - 100, {0x90, 61, 100}},
                                    {maxTick - 50, {0x80, 61, 0x40}},
                                    {maxTick - 10, {0x90, 60, 100}},
                                    {maxTick - 5, {0xB0, 1, 1}},
                                    {maxTick, {0x80, 60, 0x40}}}));
    // The offset saturates too.
    EXPECT_EQ(channelMessages(encodeTrackEvents(notes, ccs, maxTick - 20, std::nullopt, 0, std::nullopt)),
              (std::vector<Message>{{maxTick, {0x90, 60, 100}},
                                    {maxTick, {0x80, 60, 0x40}},
                                    {maxTick, {0x90, 61, 100}},
                                    {maxTick, {0x80, 61, 0x40}},
                                    {maxTick, {0xB0, 1, 1}}}));

    const auto output = readBack(format0MIDI(encodeTrackEvents(notes, {}, 0, std::nullopt, 0, std::nullopt), 480));
    ASSERT_EQ(output.tracks.size(), 1u);
    // The fields are start, duration, pitch, velocity and channel. Note 60 comes back 10 ticks
    // long instead of 480, the part that fitted below the limit.
    EXPECT_EQ(output.tracks[0].notes,
              (std::vector<NoteEvent>{{maxTick - 100, 50, 61, 100, 0}, {maxTick - 10, 10, 60, 100, 0}}));
    EXPECT_EQ(output.tracks[0].totalTicks, maxTick);
}

// Gaps longer than a four-byte delta are bridged by empty text events that readers skip.
TEST(MIDIWriter, LongGapsKeepDeltaTimesWithinFourBytes) {
    const std::uint32_t far = bytes::maxFourByteVLQ;
    // Gaps of exactly the longest delta, one more, and more than twice it.
    const std::vector<MIDINote> notes{note(60, 100, 0, 1), note(62, 100, 4 * far + 7, 2)};
    // The gap from tick 1 to far + 1 is exactly far and needs no bridge. The next is far + 1, so
    // one bridge at 2 x far + 1 leaves a delta of 1. The last, from 2 x far + 2 to 4 x far + 7, is
    // 2 x far + 5: two bridges, then a delta of 5.
    const std::vector<MIDICCEvent> ccs{MIDICCEvent(7, 1, far + 1), MIDICCEvent(7, 2, 2 * far + 2)};
    const Bytes content = encodeTrackEvents(notes, ccs, 0, std::nullopt, 0, std::nullopt);
    const Bytes emptyText{0xFF, 0x01, 0x00};
    EXPECT_EQ(scan(content), (std::vector<Message>{{0, {0x90, 60, 100}},
                                                   {1, {0x80, 60, 0x40}},
                                                   {far + 1, {0xB0, 7, 1}},
                                                   {2 * far + 1, emptyText},
                                                   {2 * far + 2, {0xB0, 7, 2}},
                                                   {3 * far + 2, emptyText},
                                                   {4 * far + 2, emptyText},
                                                   {4 * far + 7, {0x90, 62, 100}},
                                                   {4 * far + 9, {0x80, 62, 0x40}}}));
    const auto output = readBack(format0MIDI(content, 480));
    ASSERT_EQ(output.tracks.size(), 1u);
    EXPECT_EQ(output.tracks[0].notes, (std::vector<NoteEvent>{{0, 1, 60, 100, 0}, {4 * far + 7, 2, 62, 100, 0}}));
    // The bridges leave no trace in what the parser returns: no extra controls, and later events
    // keep their ticks.
    EXPECT_EQ(output.tracks[0].controls, (std::vector<ControlEvent>{{far + 1, ControlEvent::CC{7, 1}, 0},
                                                                    {2 * far + 2, ControlEvent::CC{7, 2}, 0}}));
    EXPECT_EQ(output.tracks[0].totalTicks, 4 * far + 9);
}

// Fields the writer does not read change nothing: a muted note is written like any other.
TEST(MIDIWriter, IgnoresIdentifiersLyricsMuteAndLaps) {
    MIDINote plain = note(60, 100, 0, 480);
    // The first four arguments match the plain note, and the first three of the lapped controller
    // match the plain one, so a difference in the output could only come from the extra fields.
    MIDINote decorated(60, 100, 0, 480, "la", true, 3, "group");
    MIDICCEvent cc(1, 2, 3), lapped(1, 2, 3, 4, "group");
    const std::vector<MIDINote> a{plain}, b{decorated};
    const std::vector<MIDICCEvent> ca{cc}, cb{lapped};
    EXPECT_EQ(encodeTrackEvents(a, ca, 0, 1, 0, 2), encodeTrackEvents(b, cb, 0, 1, 0, 2));
}

// Random tracks without overlapping notes of one pitch read back as the same notes and
// controllers through our reader.
TEST(MIDIWriter, RoundTripsThroughTheReader) {
    // The fixed seed makes the tracks repeat from run to run, so the round number in a failure
    // leads back to the same data.
    std::mt19937 random(20240517);
    for (int round = 0; round < 20; ++round) {
        const std::uint8_t channel = std::uint8_t(random() % 16);
        const std::uint32_t offset = round % 3 == 0 ? 0 : std::uint32_t(random() % 100000);
        std::vector<MIDINote> notes;
        // Holds, for each pitch, the first tick at which it may start again. A note-off names only
        // channel and pitch, so overlapping notes of one pitch could not be matched to their ends
        // without doubt.
        std::vector<std::uint32_t> freeFrom(128, 0);
        for (int i = 0; i < 300; ++i) {
            const std::uint8_t pitch = std::uint8_t(random() % 128);
            const std::uint32_t start = freeFrom[pitch] + std::uint32_t(random() % 500);
            const std::uint32_t duration = std::uint32_t(random() % 400);
            notes.push_back(note(pitch, std::uint8_t(random() % 128), start, duration));
            // Uses the length the writer will give the note, at least one tick. A note at 100 with
            // duration 0 occupies 100 to 101, so the next of that pitch starts at 101 or later.
            freeFrom[pitch] = start + std::max<std::uint32_t>(duration, 1);
        }
        // Generation leaves the notes of each pitch in time order; shuffling makes the writer do
        // the sorting.
        std::shuffle(notes.begin(), notes.end(), random);
        std::vector<MIDICCEvent> ccs;
        for (int i = 0; i < 200; ++i) {
            // Every tenth event is a pitch bend. Controllers and values otherwise stay below 128,
            // so nothing is dropped or clamped and the expected list can use them directly.
            const std::uint8_t controller = i % 10 == 0 ? 224 : std::uint8_t(random() % 128);
            ccs.emplace_back(controller, std::uint8_t(random() % 128), std::uint32_t(random() % 20000));
        }
        const std::optional<std::uint8_t> program = round % 2 ? std::optional<std::uint8_t>(random() % 128)
                                                              : std::nullopt;
        // A bank is set in rounds 1, 5, 9 and so on, which are odd and so also have a program. The
        // rounds thus cover neither, program alone, and both.
        const std::optional<std::uint8_t> bank = round % 4 == 1 ? std::optional<std::uint8_t>(random() % 128)
                                                                : std::nullopt;
        const std::uint16_t tpq = round % 2 ? 480 : 96;

        const auto output = readBack(encode(notes, ccs, offset, program, channel, bank, tpq));
        EXPECT_EQ(output.format, 0);
        EXPECT_EQ(output.numTracks, 1);
        EXPECT_EQ(output.ticksPerQuarter, tpq);
        ASSERT_EQ(output.tracks.size(), 1u);
        const auto& track = output.tracks[0];

        std::vector<NoteEvent> expectedNotes;
        std::uint32_t lastTick = 0;
        for (const MIDINote& n : notes) {
            const std::uint32_t duration = std::max<std::uint32_t>(n.durationTicks, 1);
            expectedNotes.push_back(
                {n.startTick + offset, duration, n.note, std::max<std::uint8_t>(n.velocity, 1), channel});
            lastTick = std::max(lastTick, n.startTick + offset + duration);
        }
        auto byStart = [](const NoteEvent& a, const NoteEvent& b) {
            // Start and pitch identify a note here, because notes of one pitch never share a
            // start. No two elements compare equal, so an unstable sort gives a single order for
            // both lists.
            return std::tie(a.startTick, a.note) < std::tie(b.startTick, b.note);
        };
        std::vector<NoteEvent> actualNotes = track.notes;
        std::sort(expectedNotes.begin(), expectedNotes.end(), byStart);
        std::sort(actualNotes.begin(), actualNotes.end(), byStart);
        EXPECT_EQ(actualNotes, expectedNotes) << "round " << round;

        std::vector<ControlEvent> expectedControls;
        // Bank select comes first, as controller 0 with the bank and controller 32 with 0, then
        // the program. All three are expected at tick 0 whatever the offset.
        if (bank) {
            expectedControls.push_back({0, ControlEvent::CC{0, *bank}, channel});
            expectedControls.push_back({0, ControlEvent::CC{32, 0}, channel});
        }
        if (program) expectedControls.push_back({0, ControlEvent::ProgramChange{*program}, channel});
        std::vector<MIDICCEvent> sortedCCs = ccs;
        // The sort must be stable, because controllers at one tick are written in the order given.
        // Unlike the notes, the parsed controls are compared without sorting, so file order itself
        // is checked.
        std::stable_sort(sortedCCs.begin(), sortedCCs.end(),
                         [](const MIDICCEvent& a, const MIDICCEvent& b) { return a.startTick < b.startTick; });
        for (const MIDICCEvent& cc : sortedCCs) {
            const std::uint32_t tick = cc.startTick + offset;
            lastTick = std::max(lastTick, tick);
            if (cc.controller == 224)
                expectedControls.push_back({tick, ControlEvent::PitchBend{std::uint16_t(cc.value * 128)}, channel});
            else expectedControls.push_back({tick, ControlEvent::CC{cc.controller, cc.value}, channel});
        }
        EXPECT_EQ(track.controls, expectedControls) << "round " << round;
        // The track's length is the tick of its latest event, whether a note-off or a controller;
        // both loops above raise lastTick for this.
        EXPECT_EQ(track.totalTicks, lastTick);
        // The writer adds no name, tempo or time signature, so the parser must report these as
        // absent.
        EXPECT_EQ(track.trackName, std::nullopt);
        EXPECT_TRUE(output.tempoMap.empty());
        EXPECT_TRUE(output.timeSignatureMap.empty());
    }
}

}  // namespace
}  // namespace qarn::MIDIWriter
