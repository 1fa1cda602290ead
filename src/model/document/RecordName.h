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

// The bidirectional controls (Bidi_Control): invisible marks, embeddings, overrides and isolates
// that reorder the text around them, so that a name could show what it is not.
inline bool isBidiControl(char32_t codePoint) {
    return codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F ||
           (codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069);
}

// The text with `replacement` in place of every code point `replaced` picks and of every
// ill-formed byte sequence.
std::string replacingCodePoints(std::string_view text, std::string_view replacement, bool (*replaced)(char32_t));

// A name as given, with control characters (and ill-formed bytes) as blanks, without bidirectional
// controls, and trimmed of white space and line breaks at both ends, for the callers that refuse a
// name that is too long.
std::string withoutControls(std::string_view name);

// A name given to a record of the document (a track, bus, section, marker, version, snapshot...)
// as it is stored: `withoutControls`, cut to its first `maxCharacters` characters. Names never
// carry control or bidirectional characters into the document, answers or file names. Empty when nothing is left.
std::string cleaned(std::string_view name);

}  // namespace qarn::RecordName
