#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace qarn {

using Json = nlohmann::json;

// The trace of an item deleted from the official catalogue.
struct OfficialTombstone {
    std::string id;
    int64_t seq = 0;
    std::optional<std::string> deletedAt;  // the service's time stamp, as sent

    // "id" required; "seq" defaults to 0; "deleted_at" written only when present.
    Json toJson() const;
    static OfficialTombstone fromJson(const Json& json, const std::string& path = {});

    bool operator==(const OfficialTombstone& other) const;
};

}  // namespace qarn
