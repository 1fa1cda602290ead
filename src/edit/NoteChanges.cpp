/*
 * Builds a set of note changes from arguments or JSON, keeping the wish to change the lyrics apart
 * from the text itself, so that the flag without a text means clear.
 */
#include "edit/NoteChanges.h"

#include <nlohmann/json.hpp>

#include "edit/LooseJson.h"

namespace qarn::NoteEditor {

using namespace loose_json;

NoteChanges::NoteChanges(std::optional<uint8_t> note, std::optional<uint8_t> vel, std::optional<int64_t> tick,
                         std::optional<uint32_t> dur, std::optional<std::string> lyrics)
    : note(note), vel(vel), tick(tick), dur(dur), lyricsSet(lyrics.has_value()) {
    if (lyrics && !lyrics->empty()) this->lyrics = std::move(lyrics);
}

NoteChanges NoteChanges::fromJson(const Json& json) {
    NoteChanges changes;
    if (auto note = wholeNumber(find(json, "note"))) changes.note = static_cast<uint8_t>(clamp(*note, 0, 255));
    if (auto vel = wholeNumber(find(json, "vel"))) changes.vel = static_cast<uint8_t>(clamp(*vel, 0, 255));
    changes.tick = wholeNumber(find(json, "tick"));
    // Out of range is dropped here, not clamped as for the pitch: a 0 leaves the duration
    // unchanged.
    if (auto dur = wholeNumber(find(json, "dur")); dur && *dur >= 1 && *dur <= 4294967295)
        changes.dur = static_cast<uint32_t>(*dur);
    if (const Json* lyrics = find(json, "lyrics")) {
        // A value that is neither null nor text, such as a number, leaves the lyrics alone.
        if (lyrics->is_null()) {
            changes.lyricsSet = true;
        } else if (const std::string* t = text(lyrics)) {
            changes.lyricsSet = true;
            if (!t->empty()) changes.lyrics = *t;
        }
    }
    return changes;
}

}  // namespace qarn::NoteEditor
