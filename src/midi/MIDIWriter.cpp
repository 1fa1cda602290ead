/*
 * Notes and controller events become channel messages at absolute ticks, which are sorted and then
 * written out as delta times and message bytes. The result is bare chunk content; format0MIDI puts
 * the file header and the chunk header in front of it, and encode does both steps. Values are
 * brought into range while the messages are built, so the writing loop needs no checks of its own.
 */
#include "midi/MIDIWriter.h"

#include <algorithm>
#include <limits>

namespace qarn::MIDIWriter {

namespace {

constexpr std::uint32_t maxTick = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t maxDataByte = 127;
constexpr std::size_t maxChunkLength = std::numeric_limits<std::uint32_t>::max();

// Compares by subtraction because a + b could wrap before a test saw it: with a = 2^32 - 10 and b
// = 20 only 9 ticks are left, so the result is maxTick.
std::uint32_t addTicks(std::uint32_t a, std::uint32_t b) { return b > maxTick - a ? maxTick : a + b; }

// One channel message at its absolute tick; program changes use the first data byte only.
struct Event {
    std::uint32_t tick;
    std::uint8_t status;
    std::uint8_t data1;
    std::uint8_t data2;
    // Sorts ahead of the other events of its tick (a note-off after its note's start).
    bool early = false;
};

// Program change (0xC0) and channel pressure (0xD0) carry one data byte; the mask removes the
// channel from the status first.
bool hasSecondDataByte(std::uint8_t status) { return (status & 0xF0) != 0xC0 && (status & 0xF0) != 0xD0; }

void writeDelta(ByteBuffer& out, std::uint32_t delta) {
    // An empty text event carries the time a four-byte delta cannot.
    while (delta > bytes::maxFourByteVLQ) {
        // Each pass uses up the largest four-byte delta, so the remainder counts from the text
        // event just written. A gap of exactly that size needs no bridge.
        bytes::writeVLQ(out, bytes::maxFourByteVLQ);
        out.insert(out.end(), {0xFF, 0x01, 0x00});
        delta -= bytes::maxFourByteVLQ;
    }
    bytes::writeVLQ(out, delta);
}

}  // namespace

WriteError::WriteError(Code code, std::uint64_t byteCount)
    : Error("The MIDI track holds " + std::to_string(byteCount) + " bytes, more than one track chunk can hold."),
      code_(code), byteCount_(byteCount) {}

// Short form with the size, such as "trackTooLong(5000000000)".
std::string WriteError::describe() const {
    switch (code_) {
        case Code::trackTooLong: return "trackTooLong(" + std::to_string(byteCount_) + ")";
    }
    return "unknown";
}

ByteBuffer encodeTrackEvents(std::span<const MIDINote> notes, std::span<const MIDICCEvent> ccEvents,
                             std::uint32_t tickOffset, std::optional<std::uint8_t> program, std::uint8_t channel,
                             std::optional<std::uint8_t> bankMSB) {
    const std::uint8_t ch = std::min<std::uint8_t>(channel, 15);
    std::vector<Event> events;
    // Upper bound: three setup messages, two per note, one per controller event.
    events.reserve(3 + 2 * notes.size() + ccEvents.size());

    // The bank select has to precede the program change, because a receiver applies it with the
    // next program change. The stable sort keeps these messages first: a note-off that sorts early
    // lies at least one tick after its start, so never at tick 0.
    if (bankMSB && *bankMSB <= maxDataByte) {
        events.push_back({0, std::uint8_t(0xB0 | ch), 0x00, *bankMSB, false});
        events.push_back({0, std::uint8_t(0xB0 | ch), 0x20, 0x00, false});
    }
    if (program && *program <= maxDataByte) events.push_back({0, std::uint8_t(0xC0 | ch), *program, 0, false});

    for (const MIDINote& note : notes) {
        if (note.note > maxDataByte) continue;
        // The lower limit is 1 because a note-on with velocity 0 is read as a note-off.
        const std::uint8_t velocity = std::clamp<std::uint8_t>(note.velocity, 1, maxDataByte);
        const std::uint32_t on = addTicks(note.startTick, tickOffset);
        // Built on the shifted start, so the two ticks can be equal only when the start is already
        // at maxTick.
        const std::uint32_t off = addTicks(on, std::max<std::uint32_t>(note.durationTicks, 1));
        events.push_back({on, std::uint8_t(0x90 | ch), note.note, velocity, false});
        events.push_back({off, std::uint8_t(0x80 | ch), note.note, 0x40, off != on});
    }

    for (const MIDICCEvent& cc : ccEvents) {
        const std::uint8_t value = std::min(cc.value, maxDataByte);
        const std::uint32_t tick = addTicks(cc.startTick, tickOffset);
        if (cc.controller == pitchBendController)
            events.push_back({tick, std::uint8_t(0xE0 | ch), 0x00, value, false});  // value x 128
        else if (cc.controller <= maxDataByte)
            events.push_back({tick, std::uint8_t(0xB0 | ch), cc.controller, value, false});
    }

    // A note-off sharing its tick with a note-on of the same key would otherwise end the new note
    // at once: note-offs go first at equal ticks, everything else keeps its order. A note squeezed
    // onto one tick by saturation keeps its off after its own on.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        return a.early && !b.early;
    });

    ByteBuffer out;
    // Five bytes per event leave room for a two-byte delta and a three-byte message; longer deltas
    // just make the buffer grow. The 4 is the end-of-track event.
    out.reserve(events.size() * 5 + 4);
    std::uint32_t previous = 0;
    for (const Event& event : events) {
        // Cannot drop below zero, since the events are in ascending tick order. The status byte is
        // written for every event, without running status.
        writeDelta(out, event.tick - previous);
        previous = event.tick;
        out.push_back(event.status);
        out.push_back(event.data1);
        if (hasSecondDataByte(event.status)) out.push_back(event.data2);
    }
    // The delta of 0 puts the end of the track on the tick of the last event.
    out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
    return out;
}

ByteBuffer encode(std::span<const MIDINote> notes, std::span<const MIDICCEvent> ccEvents, std::uint32_t tickOffset,
                  std::optional<std::uint8_t> program, std::uint8_t channel, std::optional<std::uint8_t> bankMSB,
                  std::uint16_t tpq) {
    return format0MIDI(encodeTrackEvents(notes, ccEvents, tickOffset, program, channel, bankMSB), tpq);
}

std::uint32_t chunkLength(std::size_t byteCount) {
    if (byteCount > maxChunkLength) throw WriteError(WriteError::Code::trackTooLong, byteCount);
    return std::uint32_t(byteCount);
}

ByteBuffer format0MIDI(std::span<const std::uint8_t> track, std::uint16_t tpq) {
    // Checked before the buffer is reserved, so an oversized track throws without being copied.
    const std::uint32_t length = chunkLength(track.size());
    ByteBuffer file;
    // 14 bytes of file header plus 8 of track chunk header.
    file.reserve(22 + track.size());
    // Header length 6, format 0 and one track; the division follows as the last header field.
    file.insert(file.end(), {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1});
    bytes::append(file, bytes::bigEndianBytes(tpq));
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    bytes::append(file, bytes::bigEndianBytes(length));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

}  // namespace qarn::MIDIWriter
