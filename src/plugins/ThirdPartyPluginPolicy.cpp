/*
 * Answers whether VST3 hosting is off, from the environment and the mirrored setting, and passes
 * blacklist questions to the shared scan service.
 */
#include "plugins/ThirdPartyPluginPolicy.h"

#include "platform/Environment.h"
#include "platform/Unicode.h"
#include "plugins/PluginScanService.h"

namespace qarn {

bool ThirdPartyPluginPolicy::resolveEnvDisable(const std::optional<std::string>& value) {
    const std::string word = unicode::lowercased(unicode::trimmed(value.value_or(std::string())));
    return word == "1" || word == "true" || word == "yes";
}

bool ThirdPartyPluginPolicy::envDisablesVST3() { return resolveEnvDisable(environment::get("QARN_DISABLE_VST3")); }

// Either source is enough to switch hosting off; the setting cannot overrule the environment.
bool ThirdPartyPluginPolicy::allVST3Disabled() { return envDisablesVST3() || settingsDisableAllVST3.load(); }

std::optional<PluginBlacklistEntry> ThirdPartyPluginPolicy::blockedEntry(const std::string& fingerprint) {
    return PluginScanService::shared()->blacklist().entry(fingerprint);
}

}  // namespace qarn
