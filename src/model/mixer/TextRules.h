#pragma once
#include <optional>
#include <string>
#include <string_view>

// The few Unicode text rules the mixer records need: record equality by canonical equivalence,
// blank trimming and case-insensitive comparison of names typed by users or the assistant.
namespace qarn::text_rules {

// True when the two UTF-8 texts are canonically equivalent ("é" precomposed equals "e" + U+0301).
bool canonicallyEqual(std::string_view a, std::string_view b);
inline bool canonicallyEqual(const std::string& a, const std::string& b) {
    return canonicallyEqual(std::string_view(a), std::string_view(b));
}
// Both absent, or both present and canonically equal.
bool canonicallyEqual(const std::optional<std::string>& a, const std::optional<std::string>& b);

// A form that is byte-equal for canonically equivalent texts (for hashing beside canonicallyEqual).
std::string canonicalForm(std::string_view text);

// Removes spaces and tabs (Unicode space separators and U+0009) from both ends; line breaks stay.
std::string trimmingBlanks(std::string_view text);

// Removes spaces, tabs and line breaks (U+000A..U+000D, U+0085, U+2028, U+2029) from both ends.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// Case-insensitive equality by full Unicode case folding.
bool equalIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qarn::text_rules
