#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace qarn {

using Json = nlohmann::json;

// A preset category: a flat record naming its parent by identifier.
struct PresetCategory {
    // The catch-all category for presets whose category is missing or unknown.
    static constexpr const char* fallbackID = "other";

    std::string id;
    std::optional<std::string> parentID;
    std::string name;
    int64_t sort = 0;  // smaller first among siblings

    // "id", "name" and "sort" required; "parentID" optional, written only when present.
    Json toJson() const;
    static PresetCategory fromJson(const Json& json, const std::string& path = {});

    bool operator==(const PresetCategory& other) const;
};

}  // namespace qarn
