#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Json.h"

namespace qarn {

// Capability overrides for one model, set from the chat panel; kept in memory only.
struct AIModelOverride {
    std::optional<int64_t> contextWindow;
    std::optional<int64_t> maxOutputTokens;
    std::optional<bool> supportsImage;

    // Each key only when its field holds a value; no value at all gives {}.
    Json toJson() const;
    // Missing or null keys give none; a value of the wrong type fails.
    static AIModelOverride fromJson(const Json& json, const std::string& path = {});

    friend bool operator==(const AIModelOverride&, const AIModelOverride&) = default;
};

}  // namespace qarn
