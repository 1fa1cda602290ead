#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

using Json = nlohmann::json;

// The official catalogue's current state as the service announces it.
struct OfficialContentManifest {
    int64_t schemaVersion = 1;
    int64_t cursor = 0;
    std::optional<std::string> publishedAt;
    std::optional<std::string> publisher;
    std::optional<std::vector<std::string>> kinds;  // raw kind texts, not checked
    std::optional<std::string> serverTime;

    // Snake-case keys ("schema_version", "published_at", "server_time"); every key lenient.
    Json toJson() const;
    static OfficialContentManifest fromJson(const Json& json, const std::string& path = {});

    bool operator==(const OfficialContentManifest& other) const;
};

}  // namespace qarn
