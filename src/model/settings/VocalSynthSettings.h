#pragma once
#include <cstdint>
#include <string>

#include "platform/Json.h"

namespace qarn {

// Where the outside singing-voice engine "larkvox" and its voicebank are.
struct VocalSynthSettings {
    bool enabled = false;
    std::string pythonPath;     // the interpreter that runs the engine
    std::string voicebankPath;  // the voicebank folder handed to it
    int64_t steps = 30;         // its "--acoustic-steps"

    // Switched on with both paths given (whether they exist is not checked).
    bool isConfigured() const { return enabled && !pythonPath.empty() && !voicebankPath.empty(); }

    // All four keys, always written; on reading a missing or null key takes its default.
    Json toJson() const;
    static VocalSynthSettings fromJson(const Json& json, const std::string& path = {});

    friend bool operator==(const VocalSynthSettings&, const VocalSynthSettings&) = default;
};

}  // namespace qarn
