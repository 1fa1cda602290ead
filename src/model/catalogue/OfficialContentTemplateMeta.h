#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "model/catalogue/InlineLocalizedText.h"

namespace qarn {

using Json = nlohmann::json;

// The metadata of an official template item.
struct OfficialContentTemplateMeta {
    InlineLocalizedText name;
    std::optional<InlineLocalizedText> summary;
    std::optional<std::string> style;
    std::optional<int64_t> bpm;
    std::optional<std::string> key;
    std::optional<std::string> mode;
    std::optional<int64_t> order;
    std::optional<std::string> version;
    std::optional<std::string> minAppVersion;
    std::optional<std::string> signedBy;  // normalised

    OfficialContentTemplateMeta() = default;
    // `signedBy` is normalised; the rest stored as given.
    explicit OfficialContentTemplateMeta(
        InlineLocalizedText name, std::optional<InlineLocalizedText> summary = std::nullopt,
        std::optional<std::string> style = std::nullopt, std::optional<int64_t> bpm = std::nullopt,
        std::optional<std::string> key = std::nullopt, std::optional<std::string> mode = std::nullopt,
        std::optional<int64_t> order = std::nullopt, std::optional<std::string> version = std::nullopt,
        std::optional<std::string> minAppVersion = std::nullopt, std::optional<std::string> signedBy = std::nullopt);

    // "name" and "summary" are read as a text beside "nameEn"/"summaryEn" or as a {"zh", "en"}
    // object, and never fail the meta; they are written as objects only.
    Json toJson() const;
    static OfficialContentTemplateMeta fromJson(const Json& json, const std::string& path = {});

    // A localised text under `mainKey`, as text (with `englishKey`) or as an object; nothing when
    // absent, blank or unusable.
    static std::optional<InlineLocalizedText> decodeLocalized(const Json& object, const std::string& mainKey,
                                                              const std::string& englishKey);

    bool operator==(const OfficialContentTemplateMeta& other) const;
};

}  // namespace qarn
