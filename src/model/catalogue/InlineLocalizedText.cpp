/*
 * Carries a two-language text to and from JSON, compares it and picks the wording for an interface
 * language. Trimming happens only in resolve; the stored texts keep their white space.
 */
#include "model/catalogue/InlineLocalizedText.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "platform/Unicode.h"

namespace qarn {

Json InlineLocalizedText::toJson() const {
    Json out = Json::object();
    if (zh) out["zh"] = *zh;
    if (en) out["en"] = *en;
    return out;
}

InlineLocalizedText InlineLocalizedText::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    return InlineLocalizedText{r.optional<std::string>("zh"), r.optional<std::string>("en")};
}

bool InlineLocalizedText::operator==(const InlineLocalizedText& other) const {
    auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        if (a.has_value() != b.has_value()) return false;
        // Identical bytes settle the matter first, which spares most equal texts the Unicode
        // comparison.
        return !a || *a == *b || unicode::canonicallyEquivalent(*a, *b);
    };
    return same(zh, other.zh) && same(en, other.en);
}

std::optional<std::string> InlineLocalizedText::resolve(const std::string& preferred) const {
    const std::string code = unicode::lowercased(preferred);
    // A search that may start only at position 0 is a prefix test: "en-GB" counts as English,
    // "zh-en" does not.
    const bool english = code.rfind("en", 0) == 0;
    for (const auto* candidate : {english ? &en : &zh, english ? &zh : &en}) {
        if (!*candidate) continue;
        std::string text = unicode::trimmed(**candidate);
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

}  // namespace qarn
