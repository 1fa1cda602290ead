#pragma once
// What a filter script sees of one event.
#include <cstdint>
#include <span>

namespace qarn {

// Callers fill the fields that do not belong to the event with neutral values: for a note,
// controller number 0, value 0 and bend 8192; for a controller, pitch 0, velocity 0, an empty
// `ccState`, transpose 0 and bend 8192. A pitch-bend event is controller 224 with the bend's upper
// seven bits as value and the full 14-bit bend as `bend`.
//
// `ccState` is a view, so that building an event on the render thread copies nothing: the values
// it refers to must outlive the evaluation.
struct MidiEnv {
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
    std::span<const std::uint8_t> ccState;  // last value per controller number; may be short or empty
    std::int64_t transpose = 0;             // the layer's transposition in semitones
    std::uint8_t controlNumber = 0;
    std::uint8_t controlValue = 0;
    std::int64_t bend = 8192;  // 0...16383, 8192 is centre
};

}  // namespace qarn
