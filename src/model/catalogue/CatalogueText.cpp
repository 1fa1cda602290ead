/*
 * Compares and normalises texts for the catalogue records, leaving the Unicode work to the text
 * rules and the Unicode helpers. The optional and list overloads settle presence or length first
 * and then hand the contents down to the string_view overload, so one notion of equality holds at
 * each level.
 */
#include "model/catalogue/CatalogueText.h"

#include "model/mixer/TextRules.h"
#include "platform/Unicode.h"

namespace qarn::catalogue_text {

// Canonical equivalence has one owner: the record text rules.
bool equal(std::string_view a, std::string_view b) { return text_rules::canonicallyEqual(a, b); }

bool equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Presence is known to match here, so an absent a means both are absent, and *b is readable
    // whenever *a is.
    return !a || equal(std::string_view(*a), std::string_view(*b));
}

bool equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!equal(std::string_view(a[i]), std::string_view(b[i]))) return false;
    return true;
}

bool equal(const std::optional<std::vector<std::string>>& a, const std::optional<std::vector<std::string>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || equal(*a, *b);
}

std::string canonicalForm(std::string_view text) { return text_rules::canonicalForm(text); }

std::string trimmed(std::string_view text) { return unicode::trimmed(text); }

std::optional<std::string> normalizedOptional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t = unicode::trimmed(*text);
    // Text made of white space alone counts as absent: "  " gives nothing, " a " gives "a".
    if (t.empty()) return std::nullopt;
    return t;
}

bool isBlank(std::string_view text) { return unicode::trimmed(text).empty(); }

}  // namespace qarn::catalogue_text
