#pragma once
// The host's part in official content: the account's edit right and token for the official
// editors, and automatic content checks, which start only when QARN_OFFICIAL_CONTENT_BASE_URL
// names a service (nothing is sent on a machine that has not configured one).
#include <memory>

namespace qarn {

class ContentUpdateClient;
class SettingsStore;

// Installs the permission providers over the settings' account session; returns the running
// update client, or nothing when no service is configured. Main thread.
std::shared_ptr<ContentUpdateClient> startHostOfficialContent(const std::shared_ptr<SettingsStore>& settings);
void stopHostOfficialContent(const std::shared_ptr<ContentUpdateClient>& client);

}  // namespace qarn
