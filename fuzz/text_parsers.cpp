// The small text parsers of tool arguments and stored values. The first byte picks the parser
// (and, for bar lists, the pattern and offsets); the rest is the text.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "edit/CCPattern.h"
#include "edit/LooseJson.h"
#include "edit/NoteInput.h"
#include "model/mixer/EffectThemeTokens.h"
#include "platform/Date.h"
#include "platform/Numeric.h"
#include "platform/PercentEncoding.h"
#include "platform/UUID.h"

namespace {

// A text that names no MIDI note passes; one that does must stay within 0 to 127. The field
// parser's result is discarded, so that call only has to return.
void noteNames(std::string_view text) {
    if (const auto note = qarn::NoteEditor::NoteInput::midiNoteNumber(text)) QARN_FUZZ_REQUIRE(*note <= 127);
    const qarn::Json field = std::string(text);
    (void)qarn::NoteEditor::NoteInput::parseNoteField(&field);
}

// Bar lists as the controller tools take them, placed with one of the patterns. Every press comes
// at least `pressAfter` after the start of the song, points are ascending and bounded.
void barLists(qarn::fuzz::InputCursor& input) {
    // Bits 0 to 2 pick the pattern, the modulo keeping the index inside the table, and bit 3 picks
    // toggle: 13 gives 13 & 7 = 5 and, as 13 & 8 is set, a toggle.
    const std::uint8_t choice = input.byte();
    const auto pattern = qarn::CCPattern::allPatterns[(choice & 7) % qarn::CCPattern::allPatterns.size()];
    const bool isToggle = (choice & 8) != 0;
    // Always 1 to 127: a byte of 126 gives 127, and 127 wraps to 1. Zero is kept out so that a
    // zero point below can only be a toggle's release.
    const std::uint8_t value = std::uint8_t(1 + input.byte() % 127);
    const std::uint32_t releaseBefore = input.word();
    const std::uint32_t pressAfter = input.word();
    const auto bars = qarn::CCPattern::parseBars(input.rest());
    if (!bars) return;
    for (const auto& range : *bars) QARN_FUZZ_REQUIRE(range.lower >= 0 && range.lower <= range.upper);

    qarn::CCPattern::Context context;
    // Two time signatures, so that a bar list can reach across a change of metre.
    context.timeSignatures = {qarn::TimeSignatureSlot(0, 4, 4), qarn::TimeSignatureSlot(7680, 3, 4)};
    const auto points = qarn::CCPattern::events(pattern, *bars, value, context, isToggle, releaseBefore, pressAfter);
    QARN_FUZZ_REQUIRE(points.size() <= qarn::maxControllerPoints);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Strictly ascending: two points on the same tick fail too.
        if (i > 0) QARN_FUZZ_REQUIRE(points[i - 1].tick < points[i].tick);
        QARN_FUZZ_REQUIRE(points[i].value == value || (isToggle && points[i].value == 0));
        // Only presses are held to pressAfter; a release has the value 0 and is exempt.
        if (isToggle && points[i].value == value) QARN_FUZZ_REQUIRE(points[i].tick >= pressAfter);
    }
}

void identifiers(std::string_view text) {
    const auto id = qarn::UUID::fromString(text);
    if (!id) return;
    const std::string canonical = id->string();
    // The parsed identifiers are compared, not the texts, so the input may be spelled differently
    // from the canonical 36 characters.
    QARN_FUZZ_REQUIRE(canonical.size() == 36 && qarn::UUID::fromString(canonical) == id);
}

void dates(std::string_view text) {
    const auto date = qarn::Date::fromISO8601(text);
    if (!date) return;
    const std::string written = date->iso8601();
    QARN_FUZZ_REQUIRE(qarn::Date::fromISO8601(written) == date);
}

void percentEncoding(std::string_view text) {
    const auto decoded = qarn::PercentEncoding::decode(text);
    if (!decoded) return;
    // Both encoders are checked by decoding again, because one content has several spellings:
    // "%41" and "A" both decode to "A".
    QARN_FUZZ_REQUIRE(qarn::PercentEncoding::decode(qarn::PercentEncoding::encodeQuery(*decoded)) == decoded);
    QARN_FUZZ_REQUIRE(qarn::PercentEncoding::decode(qarn::PercentEncoding::encodeFormValue(*decoded)) == decoded);
}

void numbers(std::string_view text) {
    if (const auto value = qarn::parseSignedDecimal(text))
        QARN_FUZZ_REQUIRE(qarn::parseSignedDecimal(std::to_string(*value)) == value);
    const auto integer = qarn::loose_json::parseInteger(text);
    // Compares optionals, so the two parsers must also refuse the same texts.
    QARN_FUZZ_REQUIRE(integer == qarn::parseSignedDecimal(text));
    if (const auto real = qarn::loose_json::parseReal(text)) (void)qarn::loose_json::truncated(*real);
    (void)qarn::loose_json::trimSpacesAndTabs(text);
}

void colours(std::string_view text) {
    const auto colour = qarn::EffectThemeTokens::parse(text);
    if (colour) QARN_FUZZ_REQUIRE(*colour <= 0xFFFFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    // The remainder spreads all 256 byte values over the parsers: 8 picks the bar lists, as 1
    // does. Those get the cursor itself because they read more parameters before their text.
    switch (input.byte() % 7) {
        case 0: noteNames(input.rest()); break;
        case 1: barLists(input); break;
        case 2: identifiers(input.rest()); break;
        case 3: dates(input.rest()); break;
        case 4: percentEncoding(input.rest()); break;
        case 5: numbers(input.rest()); break;
        default: colours(input.rest()); break;
    }
    return 0;
}
