#pragma once
// Unicode text services over ICU. Text is UTF-8; a "character" is a user-perceived character
// (an extended grapheme cluster), never a byte. Ill-formed UTF-8 never crashes: each maximal
// ill-formed subsequence counts as one U+FFFD.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::unicode {

// --- Characters (extended grapheme clusters) ---------------------------------------------

size_t characterCount(std::string_view text);
// The text cut into characters, in order; views into `text`.
std::vector<std::string_view> characters(std::string_view text);
// The first `maxCharacters` characters; never splits a character.
std::string truncated(std::string_view text, size_t maxCharacters);
// The longest prefix of whole characters that takes at most `maxBytes` bytes; reads no further
// into the text than the cut.
std::string_view prefixWithinBytes(std::string_view text, size_t maxBytes);

// --- White space, case, normalisation ---------------------------------------------------

// Removes white space and line breaks (the Unicode White_Space property: spaces of every
// width, tab, U+000A-U+000D, U+0085, U+2028, U+2029) from both ends.
std::string trimmed(std::string_view text);
// Removes blanks (`isBlank`) from both ends; line breaks stay.
std::string trimmedBlanks(std::string_view text);

// Full case mapping in the root locale: "ß" upper-cases to "SS", a final sigma lower-cases to "ς".
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Canonical equivalence: "é" (U+00E9) equals "e" followed by U+0301.
bool canonicallyEquivalent(std::string_view a, std::string_view b);
// Normalisation Form C.
std::string normalizedNFC(std::string_view text);

// Order for lists of names as a file browser shows them: digit runs compare by numeric value
// ("file2" before "file10"), letters by the collation of the process locale (the root collation
// under the POSIX locale). Texts that are collation-equal but not canonically equivalent
// ("file1" and "file01") are still ordered, so only equivalent texts give 0. Returns -1, 0 or 1.
int naturalCompare(std::string_view a, std::string_view b);
// The same order without the tie-breaks of case: "piano 2" and "Piano 2" compare equal, so a
// stable sort keeps such names in their given order.
int naturalCompareIgnoringCase(std::string_view a, std::string_view b);

// --- Numbers ---------------------------------------------------------------------------------

// `value` with exactly `fractionDigits` digits after a "." (0 to 17; no grouping), whatever the
// process locale; rounds as printf's "%.*f" does. Non-finite values give "nan", "inf", "-inf".
std::string formatFixed(double value, int fractionDigits);

// --- UTF-16 -------------------------------------------------------------------------------

// Number of UTF-16 code units the text takes.
size_t utf16Length(std::string_view text);
// The UTF-16 offset of a UTF-8 byte offset; none when it lies inside a code point or past the end.
std::optional<size_t> utf16Offset(std::string_view text, size_t utf8Offset);
// The UTF-8 byte offset of a UTF-16 offset; none when it lies inside a surrogate pair or past the end.
std::optional<size_t> utf8Offset(std::string_view text, size_t utf16Offset);

// --- Code points -----------------------------------------------------------------------------

// The Unicode Alphabetic property (letters of every script).
bool isLetter(char32_t codePoint);
// Has a Unicode numeric type (decimal, digit or numeric): ASCII and other scripts' digits,
// fractions, circled and CJK numerals.
bool isNumeric(char32_t codePoint);
// The numeric value of a code point when it is a whole number that fits 64 bits: ASCII, full-width
// and other scripts' digits, CJK numerals (U+4E94 is 5) and Roman numerals give their values;
// fractions (U+00BD), letters and values out of range give nothing.
std::optional<int64_t> wholeNumberValue(char32_t codePoint);
// The same for a character given as text: only a character of exactly one valid code point has a
// value ("5" followed by a combining mark has none, nor has empty text).
std::optional<int64_t> wholeNumberValue(std::string_view character);
// The Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint);
// A space separator (general category Zs: spaces of every width) or the character tabulation.
bool isBlank(char32_t codePoint);
// General category P (connector, dash, open, close, initial, final and other punctuation).
bool isPunctuation(char32_t codePoint);

struct DecodedCodePoint {
    char32_t value = 0;  // U+FFFD when not valid
    size_t length = 0;   // bytes consumed, at least 1 unless at the end
    bool valid = false;
};
// Decodes the code point starting at byte `offset`. An ill-formed sequence is reported as not
// valid and consumes its maximal ill-formed subpart; at or past the end gives length 0.
DecodedCodePoint decodeUTF8(std::string_view text, size_t offset);
bool isValidUTF8(std::string_view text);
// The text with U+FFFD in place of each ill-formed subsequence (as decodeUTF8 delimits them).
std::string wellFormedUTF8(std::string_view text);
// Appends the UTF-8 form of a code point; surrogates and values above U+10FFFF append U+FFFD.
void appendUTF8(std::string& out, char32_t codePoint);

}  // namespace qarn::unicode
