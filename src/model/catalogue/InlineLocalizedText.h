#pragma once
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace qarn {

using Json = nlohmann::json;

// One display text in Chinese and English, either of which may be missing.
struct InlineLocalizedText {
    std::optional<std::string> zh;
    std::optional<std::string> en;

    // {"zh": ..., "en": ...}: each key read when present and written only when present, so a text
    // with both languages absent writes an empty object.
    Json toJson() const;
    static InlineLocalizedText fromJson(const Json& json, const std::string& path = {});

    bool operator==(const InlineLocalizedText& other) const;

    // The text for an interface language: English first for codes beginning with "en" (any
    // case), Chinese first for every other; a blank text gives way to the other language. Trimmed.
    std::optional<std::string> resolve(const std::string& preferred) const;
};

}  // namespace qarn
