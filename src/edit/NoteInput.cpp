/*
 * Builds a NoteInput from JSON and reads pitch names. NoteInput::fromJson needs a usable pitch,
 * start and duration and gives up at the first one missing, while velocity falls back to a default
 * and lyrics may be absent. Out-of-range numbers are treated in two ways: pitch and velocity are
 * clamped, start and duration are rejected. NoteFilter uses parseNoteField too, with its own wider
 * clamp.
 */
#include "edit/NoteInput.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "edit/LooseJson.h"
#include "platform/Unicode.h"

namespace qarn::NoteEditor {

using namespace loose_json;

namespace {

// The largest uint32_t value, held as int64_t so that range checks run before narrowing.
constexpr int64_t maxInputTick = 4294967295;

// Semitones above C. Lower-case letters are not known here, so midiNoteNumber uppercases the name
// first.
std::optional<int> letterValue(char32_t c) {
    switch (c) {
        case U'C': return 0;
        case U'D': return 2;
        case U'E': return 4;
        case U'F': return 5;
        case U'G': return 7;
        case U'A': return 9;
        case U'B': return 11;
        default: return std::nullopt;
    }
}

bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

NoteInput::NoteInput(uint32_t tick, uint32_t dur, uint8_t note, uint8_t vel, std::optional<std::string> lyrics)
    : tick(tick), dur(std::max<uint32_t>(dur, 1)), note(std::min<uint8_t>(note, 127)), vel(std::min<uint8_t>(vel, 127)),
      lyrics(std::move(lyrics)) {}

std::optional<NoteInput> NoteInput::fromJson(const Json& json) {
    const auto pitch = parseNoteField(find(json, "note"));
    if (!pitch) return std::nullopt;
    const auto tick = validTick(find(json, "tick"));
    if (!tick) return std::nullopt;
    const auto dur = validDuration(find(json, "dur"));
    if (!dur) return std::nullopt;
    // A velocity that does not read as a number becomes 80 and does not reject the note.
    const int64_t vel = wholeNumber(find(json, "vel")).value_or(80);
    std::optional<std::string> lyrics;
    if (const std::string* t = text(find(json, "lyrics"))) lyrics = *t;
    return NoteInput(*tick, *dur, static_cast<uint8_t>(clamp(*pitch, 0, 127)), static_cast<uint8_t>(clamp(vel, 0, 127)),
                     std::move(lyrics));
}

// The result is wide and unclamped, so each caller must bring it into range before narrowing it.
std::optional<int64_t> NoteInput::parseNoteField(const Json* value) {
    if (const auto whole = wholeNumber(value)) return whole;
    const std::string* t = text(value);
    if (!t) return std::nullopt;
    const std::string_view trimmed = trimSpacesAndTabs(*t);
    if (!trimmed.empty())
        if (const auto integer = parseInteger(trimmed)) return integer;
    if (const auto pitch = midiNoteNumber(trimmed)) return *pitch;
    return std::nullopt;
}

std::optional<uint8_t> NoteInput::midiNoteNumber(std::string_view pitchName) {
    // Uppercasing also turns a flat written "b" into "B", the same character as the pitch B.
    // Position tells them apart: in "Bb3" the first is the letter, the second lowers it, giving 48
    // + 11 - 1 = 58.
    const std::string name = unicode::uppercased(trimSpacesAndTabs(pitchName));
    size_t offset = 0;
    // The next code point, or 0 at the end; ill-formed text never names a pitch.
    bool malformed = false;
    // Looks without advancing; the caller adds the length to offset once it accepts the character.
    const auto peek = [&]() -> std::pair<char32_t, size_t> {
        const unicode::DecodedCodePoint cp = unicode::decodeUTF8(name, offset);
        if (cp.length == 0) return {0, 0};
        if (!cp.valid) malformed = true;
        return {cp.valid ? cp.value : 0xFFFD, cp.length};
    };

    auto [first, firstLength] = peek();
    const auto letter = firstLength ? letterValue(first) : std::nullopt;
    if (!letter) return std::nullopt;
    offset += firstLength;

    int64_t accidentals = 0;
    for (;;) {
        auto [c, length] = peek();
        if (length == 0) break;
        if (c == U'#' || c == U'\u266F') ++accidentals;
        else if (c == U'B' || c == U'\u266D') --accidentals;
        else break;
        offset += length;
    }

    int octave = 4;
    if (auto [c, length] = peek(); length != 0) {
        if (isDigit(c)) {
            // One digit is taken, so "C10" leaves "0" unread and is refused by the check that the
            // whole name was used.
            octave = static_cast<int>(c - U'0');
            offset += length;
        } else if (c == U'-') {
            offset += length;
            auto [d, digitLength] = peek();
            if (digitLength == 0 || !isDigit(d)) return std::nullopt;
            octave = -static_cast<int>(d - U'0');
            offset += digitLength;
        }
    }
    if (offset != name.size() || malformed) return std::nullopt;
    // "F#3" gives 4 * 12 + 5 + 1 = 54. A name outside 0...127 is refused, not clamped: "G#9" would
    // be 128.
    const int64_t pitch = int64_t{octave + 1} * 12 + *letter + accidentals;
    if (pitch < 0 || pitch > 127) return std::nullopt;
    return static_cast<uint8_t>(pitch);
}

std::optional<uint32_t> NoteInput::validTick(const Json* value) {
    const auto whole = wholeNumber(value);
    if (!whole || *whole < 0 || *whole > maxInputTick) return std::nullopt;
    return static_cast<uint32_t>(*whole);
}

std::optional<uint32_t> NoteInput::validDuration(const Json* value) {
    const auto whole = wholeNumber(value);
    if (!whole || *whole < 1 || *whole > maxInputTick) return std::nullopt;
    return static_cast<uint32_t>(*whole);
}

// Lyrics come last, so hyphens inside them cannot blur the four numbers before them. Absent and
// empty lyrics give the same text.
std::string fingerprint(const NoteInput& input) {
    return std::to_string(input.tick) + "-" + std::to_string(input.dur) + "-" + std::to_string(input.note) + "-" +
           std::to_string(input.vel) + "-" + input.lyrics.value_or("");
}

}  // namespace qarn::NoteEditor
