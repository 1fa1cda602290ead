#pragma once
// The switch that turns VST3 hosting off, and the blacklist question for any plug-in. Scanning
// ignores the switch: VST3 bundles are still scanned and listed while hosting is off.
#include <atomic>
#include <optional>
#include <string>

#include "plugins/PluginBlacklist.h"

namespace qarn {

class ThirdPartyPluginPolicy {
public:
    ThirdPartyPluginPolicy() = delete;

    // The user's "all VST3 off" setting, mirrored here by the shell; false at start.
    static inline std::atomic<bool> settingsDisableAllVST3{false};

    // QARN_DISABLE_VST3, read afresh on every call.
    static bool envDisablesVST3();
    // The environment first, then the setting.
    static bool allVST3Disabled();
    // Trimmed of white space and line breaks and lower-cased, "1", "true" and "yes" switch VST3
    // off; anything else, and no value, leaves it on.
    static bool resolveEnvDisable(const std::optional<std::string>& value);
    // The shared scan service's blacklist entry for the plug-in (creating that service on first
    // use), or nothing.
    static std::optional<PluginBlacklistEntry> blockedEntry(const std::string& fingerprint);
};

}  // namespace qarn
