#pragma once
// Writes the notes and controller events of one track as the content of one "MTrk" chunk on one
// channel, and frames such content as a format-0 Standard MIDI File. Pure functions: no state, no
// logging.
//
// Every byte written is valid MIDI: a data byte is never above 127, so strict readers take every
// file. Values the document can hold but MIDI cannot carry are brought into range:
// - velocities and controller values above 127 are written as 127 (velocity 0 as 1);
// - a note above 127, a controller number above 127 (other than 224) and a program or bank above
//   127 have no MIDI form and are left out (bank 128 marks drum kits, which MIDI addresses by
//   channel, not by bank);
// - controller 224, the document's pitch bend, becomes a pitch-bend message of value x 128.
// Ticks saturate at 2^32 - 1 instead of wrapping, so a note-off never lands before its note-on,
// and no delta time needs more than four bytes: a gap longer than that is bridged with empty
// text events.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "midi/ByteWriting.h"
#include "model/document/MIDICCEvent.h"
#include "model/document/MIDINote.h"
#include "platform/Error.h"

namespace qarn::MIDIWriter {

using bytes::ByteBuffer;

// The controller number under which the document stores pitch bend (7-bit, 64 = centre).
inline constexpr std::uint8_t pitchBendController = 224;

class WriteError : public Error {
public:
    enum class Code { trackTooLong };

    WriteError(Code code, std::uint64_t byteCount);
    Code code() const { return code_; }
    std::uint64_t byteCount() const { return byteCount_; }
    std::string describe() const override;

private:
    Code code_;
    std::uint64_t byteCount_;
};

// The content of one "MTrk" chunk (without its identifier and length), ending with the
// end-of-track event. At tick 0 come the bank select (controller 0 with the bank, controller 32
// with 0) when a bank is given and the program change when a program is given; then a note-on
// and a note-off (release velocity 64, duration 0 counted as 1) per note and one message per
// controller event, at their ticks plus `tickOffset`, stably sorted by tick with note-offs
// ahead of the other events of their tick. Channels above 15 are written as 15.
ByteBuffer encodeTrackEvents(std::span<const MIDINote> notes, std::span<const MIDICCEvent> ccEvents,
                             std::uint32_t tickOffset, std::optional<std::uint8_t> program, std::uint8_t channel,
                             std::optional<std::uint8_t> bankMSB);

// `format0MIDI` of `encodeTrackEvents` with the same arguments.
ByteBuffer encode(std::span<const MIDINote> notes, std::span<const MIDICCEvent> ccEvents, std::uint32_t tickOffset,
                  std::optional<std::uint8_t> program, std::uint8_t channel, std::optional<std::uint8_t> bankMSB,
                  std::uint16_t tpq);

// A format-0 file of one track around `track`, which is taken unchanged (no end-of-track is
// added). Throws WriteError(trackTooLong) when the content does not fit a chunk's 32-bit length.
ByteBuffer format0MIDI(std::span<const std::uint8_t> track, std::uint16_t tpq);

// The 32-bit length field of a chunk holding `byteCount` bytes; throws WriteError(trackTooLong)
// above 2^32 - 1.
std::uint32_t chunkLength(std::size_t byteCount);

}  // namespace qarn::MIDIWriter
