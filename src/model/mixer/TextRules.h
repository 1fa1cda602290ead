#pragma once
#include <optional>
#include <string>
#include <string_view>

// The text rules of the mixer records beyond the platform's Unicode helpers: record equality by
// canonical equivalence, blank trimming and case-insensitive matching of typed names.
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

// Removes blanks (the tab and the Unicode space separators) from both ends; line breaks stay.
std::string trimmingBlanks(std::string_view text);

// Case-insensitive equality by full Unicode case folding.
bool equalIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qarn::text_rules
