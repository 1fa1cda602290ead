#pragma once
#include <string>

#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// One key change: the tonic only; the mode belongs to the arrangement.
struct KeySlot {
    UUID id = UUID::random();
    double tick = 0;
    std::string key = "C";

    KeySlot() = default;
    KeySlot(double tick, std::string key) : tick(tick), key(std::move(key)) {}

    Json toJson() const;
    static KeySlot fromJson(const Json& json, const std::string& path = {});
    bool operator==(const KeySlot&) const = default;
};

}  // namespace qarn
