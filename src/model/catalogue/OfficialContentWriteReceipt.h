#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace qarn {

using Json = nlohmann::json;

// The content service's answer to a write of one item. No key is required.
struct OfficialContentWriteReceipt {
    std::string id;
    int64_t revision = 1;
    int64_t seq = 0;
    std::optional<std::string> updatedAt;

    Json toJson() const;
    static OfficialContentWriteReceipt fromJson(const Json& json, const std::string& path = {});

    bool operator==(const OfficialContentWriteReceipt& other) const;
};

}  // namespace qarn
