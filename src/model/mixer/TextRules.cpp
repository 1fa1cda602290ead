/*
 * Compares and trims UTF-8 text for the mixer records. Equality and canonicalForm() take a short
 * path for pure ASCII and leave the rest to the platform's Unicode helpers, while trimming decodes
 * one code point at a time from either end. Case-insensitive matching goes through ICU's UTF-16
 * strings.
 */
#include "model/mixer/TextRules.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "platform/Unicode.h"

namespace qarn::text_rules {
namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// White space without line breaks is exactly the tab and the space separators.
bool isBlank(char32_t c) { return unicode::isWhiteSpace(c) && !isLineBreak(c); }

// Byte length of the last code point of `text` (which must not be empty).
size_t lastCodePointStart(std::string_view text) {
    // Steps back over at most three continuation bytes to the offset where the last code point
    // starts; for "a" followed by U+00A0 (bytes C2 A0) the result is 1.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    return start;
}

icu::UnicodeString utf16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two different ASCII texts are never canonically equivalent, so unequal bytes settle it.
    if (isAscii(a) && isAscii(b)) return false;
    return unicode::canonicallyEquivalent(a, b);
}

bool canonicallyEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || canonicallyEqual(std::string_view(*a), std::string_view(*b));
}

std::string canonicalForm(std::string_view text) {
    return isAscii(text) ? std::string(text) : unicode::normalizedNFC(text);
}

std::string trimmingBlanks(std::string_view text) {
    while (!text.empty()) {
        const unicode::DecodedCodePoint cp = unicode::decodeUTF8(text, 0);
        if (!cp.valid || !isBlank(cp.value)) break;
        text.remove_prefix(cp.length);
    }
    while (!text.empty()) {
        const size_t start = lastCodePointStart(text);
        const unicode::DecodedCodePoint cp = unicode::decodeUTF8(text, start);
        // The decoded length must reach the end exactly; otherwise a blank followed by a stray
        // continuation byte would be cut off together with that byte.
        if (!cp.valid || cp.length != text.size() - start || !isBlank(cp.value)) break;
        text.remove_suffix(text.size() - start);
    }
    return std::string(text);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // Also keeps the int32_t length in utf16() in range; above 1,048,576 bytes even identical
    // texts count as different.
    if (a.size() > 1 << 20 || b.size() > 1 << 20) return false;  // names, not documents
    return utf16(a).caseCompare(utf16(b), U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace qarn::text_rules
