#pragma once
// One note to add, as the note edits take it from tool arguments.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

using Json = nlohmann::json;

namespace NoteEditor {

struct NoteInput {
    uint32_t tick = 0;  // absolute start, 480 ticks per quarter note
    uint32_t dur = 1;   // at least 1
    uint8_t note = 60;  // 60 is C4
    uint8_t vel = 80;
    std::optional<std::string> lyrics;

    // A duration below 1 becomes 1; a pitch or velocity above 127 becomes 127.
    NoteInput(uint32_t tick, uint32_t dur, uint8_t note, uint8_t vel, std::optional<std::string> lyrics = std::nullopt);

    // "note" (number, integer text or pitch name), "tick" (number, 0 to 4294967295), "dur"
    // (number, 1 to 4294967295), "vel" (number, default 80) and "lyrics" (text). None when the
    // pitch, start or duration is missing or unusable.
    static std::optional<NoteInput> fromJson(const Json& json);

    // A number's whole part; a text (spaces and tabs trimmed) as a decimal integer, else as a
    // pitch name. Not clamped.
    static std::optional<int64_t> parseNoteField(const Json* value);
    // "C4" is 60, "c#4" and "Db4" 61, "C-1" 0, "G9" 127; without an octave the octave is 4.
    static std::optional<uint8_t> midiNoteNumber(std::string_view pitchName);
    // A number cut to a whole tick within 0...4294967295.
    static std::optional<uint32_t> validTick(const Json* value);
    // A number cut to a whole tick within 1...4294967295.
    static std::optional<uint32_t> validDuration(const Json* value);

    bool operator==(const NoteInput&) const = default;
};

// "tick-dur-note-vel-lyrics" ("0-480-60-100-" without lyrics): identifies a note by its values.
std::string fingerprint(const NoteInput& input);

}  // namespace NoteEditor
}  // namespace qarn
