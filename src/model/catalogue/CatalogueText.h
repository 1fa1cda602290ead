#pragma once
// Text rules shared by the catalogue records: equality by canonical equivalence (as record
// equality requires) and the normalisation of optional display texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::catalogue_text {

// Canonically equivalent UTF-8 texts ("é" precomposed equals "e" + U+0301).
bool equal(std::string_view a, std::string_view b);
inline bool equal(const std::string& a, const std::string& b) {
    return equal(std::string_view(a), std::string_view(b));
}
// Both absent, or both present and equal.
bool equal(const std::optional<std::string>& a, const std::optional<std::string>& b);
// Same length and equal element by element.
bool equal(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool equal(const std::optional<std::vector<std::string>>& a, const std::optional<std::vector<std::string>>& b);

// A form that is byte-equal for canonically equivalent texts (hashing beside `equal`).
std::string canonicalForm(std::string_view text);

// Leading and trailing white space and line breaks removed (the Unicode space separators, the tab,
// U+000A-U+000D, U+0085, U+2028, U+2029).
std::string trimmed(std::string_view text);
// Absent stays absent; a text is trimmed and becomes absent when nothing is left.
std::optional<std::string> normalizedOptional(const std::optional<std::string>& text);
// Nothing left after trimming.
bool isBlank(std::string_view text);

}  // namespace qarn::catalogue_text
