#pragma once
#include <cstdint>
#include <string>

#include "platform/Json.h"

namespace qarn {

// Whether the local model server runs, and which model it loads with how large a context.
struct LocalAIEngineSettings {
    bool enabled = false;
    std::string modelPath;
    int64_t contextSize = 32768;
    bool contextAuto = true;

    // Switched on and given a model file.
    bool isConfigured() const { return enabled && !modelPath.empty(); }

    // All four keys, always written; on reading a missing or null key takes its default.
    Json toJson() const;
    static LocalAIEngineSettings fromJson(const Json& json, const std::string& path = {});

    friend bool operator==(const LocalAIEngineSettings&, const LocalAIEngineSettings&) = default;
};

}  // namespace qarn
