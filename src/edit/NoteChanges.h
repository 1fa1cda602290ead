#pragma once
// What to change in every selected note.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace qarn {

using Json = nlohmann::json;

namespace NoteEditor {

struct NoteChanges {
    std::optional<uint8_t> note;  // new pitch; above 127 applies as 127
    std::optional<uint8_t> vel;   // new velocity; above 127 applies as 127
    std::optional<int64_t> tick;  // a shift of the start in ticks, never a position
    std::optional<uint32_t> dur;  // new duration, at least 1
    std::optional<std::string> lyrics;
    bool lyricsSet = false;  // write `lyrics`; absent lyrics then clear them

    NoteChanges() = default;
    // Given lyrics set `lyricsSet`; an empty text asks to clear them.
    NoteChanges(std::optional<uint8_t> note, std::optional<uint8_t> vel, std::optional<int64_t> tick,
                std::optional<uint32_t> dur, std::optional<std::string> lyrics = std::nullopt);

    // "note" and "vel" (numbers, clamped to 0...255), "tick" (a number: the shift), "dur" (a
    // number within 1...4294967295) and "lyrics" (a text; an empty text or null clears them).
    static NoteChanges fromJson(const Json& json);

    bool isEmpty() const { return !note && !vel && !tick && !dur && !lyricsSet; }
    bool operator==(const NoteChanges&) const = default;
};

}  // namespace NoteEditor
}  // namespace qarn
