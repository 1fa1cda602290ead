/*
 * Picks the address, key and headers for one assistant request from the supply mode. The settings
 * overload only gathers its arguments and delegates to the explicit one, so the choice is made in
 * one place.
 */
#include "ai/transport/AISupplyAssembly.h"

#include "ai/engine/QarnOfficialAIProvider.h"
#include "model/settings/AppSettings.h"

namespace qarn::AISupplyAssembly {

Destination resolve(AISupplyMode mode, std::string_view taskID, std::string_view endpoint, std::string_view apiKey,
                    const std::optional<std::string>& token) {
    switch (mode) {
        // The endpoint and apiKey arguments are ignored here; a missing token becomes an empty key
        // rather than an error.
        case AISupplyMode::qarn:
            return {QarnOfficialAIProvider::resolvedChatCompletionsEndpoint(), token.value_or(""),
                    QarnOfficialAIProvider(std::string(taskID)).extraHeaders(), true};
        case AISupplyMode::byok:
        case AISupplyMode::local: break;
    }
    return {std::string(endpoint), std::string(apiKey), {}, false};
}

Destination resolve(const AppSettings& settings, std::string_view taskID, const std::optional<std::string>& token) {
    const bool local = settings.aiSupplyMode == AISupplyMode::local;
    // A key left in the settings from another mode is replaced by an empty one for the local
    // server.
    return resolve(settings.aiSupplyMode, taskID, settings.aiEndpoint, local ? std::string_view() : settings.aiApiKey,
                   token);
}

}  // namespace qarn::AISupplyAssembly
