#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qarn::RecordName {

// The most characters (user-perceived, not bytes) a given name keeps.
inline constexpr size_t maxCharacters = 120;

// The control characters (general category Cc): C0, DEL and C1.
inline bool isControlCharacter(char32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// What a one-line text takes as a blank: the control characters, and the line and paragraph
// separators (U+2028, U+2029), which would show it as several lines.
inline bool becomesBlank(char32_t codePoint) {
    return isControlCharacter(codePoint) || codePoint == 0x2028 || codePoint == 0x2029;
}

// The bidirectional controls (Bidi_Control): invisible marks, embeddings, overrides and isolates
// that reorder the text around them, so that a name could show what it is not.
inline bool isBidiControl(char32_t codePoint) {
    return codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F ||
           (codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069);
}

// The characters a name goes without: the bidirectional controls and the other format and
// default-ignorable characters, which show as nothing, so that two names that look alike are
// different texts (zero-width space, word joiner, byte order mark, soft hyphen, combining grapheme
// joiner, invisible operators, deprecated format controls, interlinear annotation marks, tags,
// Hangul filler letters). Kept are those that text needs to read as meant: the zero-width joiner
// and non-joiner (emoji sequences, Indic and Arabic scripts), the variation selectors (emoji and
// text forms, ideographic variants, Mongolian forms), the visible signs set over numbers (Arabic
// U+0600-0605...), the Egyptian hieroglyph format controls and the Hangul jamo fillers of a
// syllable. Tag characters stay only in a subdivision flag (`withoutInvisibles`).
bool isInvisible(char32_t codePoint);

// The text without the characters `isInvisible` picks, except the tags of a subdivision flag (the
// black flag U+1F3F4, three to seven tag digits or small letters, the cancel tag U+E007F: England,
// Scotland, Wales). Ill-formed bytes pass unchanged.
std::string withoutInvisibles(std::string_view text);

// The text with `replacement` in place of every code point `replaced` picks and of every
// ill-formed byte sequence.
std::string replacingCodePoints(std::string_view text, std::string_view replacement, bool (*replaced)(char32_t));

// A one-line text as given, with control characters, line and paragraph separators (and
// ill-formed bytes) as blanks, without invisible characters (`withoutInvisibles`), and trimmed of
// white space and line breaks at both ends, for the callers that refuse a text that is too long.
std::string withoutControls(std::string_view name);

// A name given to a record of the document (a track, bus, section, marker, version, snapshot...)
// as it is stored: `withoutControls`, cut to its first `maxCharacters` characters. Names never
// carry control, bidirectional or other invisible characters into the document, answers or file
// names. Empty when nothing is left.
std::string cleaned(std::string_view name);

}  // namespace qarn::RecordName
