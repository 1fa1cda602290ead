#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qarn {

using Json = nlohmann::json;

// A folder the user files sounds under; sounds point to it by `categoryID`.
struct SoundCategory {
    std::string id;
    std::string name;
    std::string symbol;
    int64_t order = 0;  // lower comes first

    // All four keys written and required.
    Json toJson() const;
    static SoundCategory fromJson(const Json& json, const std::string& path = {});

    bool operator==(const SoundCategory& other) const;
};

}  // namespace qarn
