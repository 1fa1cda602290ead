/*
 * Builds a route configuration whose window, output reserve and effort list hold usable values,
 * and answers queries even when there is no configuration. fromJson supplies defaults for absent
 * values, then the constructor replaces numbers below 1 and an empty effort list.
 */
#include "model/settings/QarnAIRouteConfig.h"

#include <nlohmann/json.hpp>

namespace qarn {

std::vector<std::string> QarnAIRouteConfig::defaultEffortLevels() { return {"low", "medium", "high", "max"}; }

const QarnAIRouteConfig& QarnAIRouteConfig::fallback() {
    static const QarnAIRouteConfig config(fallbackModel, fallbackContextWindow, true, defaultEffortLevels(),
                                          defaultOutputReserveTokens);
    return config;
}

// In the initialisers these names mean the parameters, so the checks test the arguments: a window
// of 0 becomes 65536.
QarnAIRouteConfig::QarnAIRouteConfig(std::string model, int64_t contextWindow, bool supportsTools,
                                     std::vector<std::string> effortLevels, int64_t outputReserveTokens)
    : model(std::move(model)), contextWindow(contextWindow < 1 ? fallbackContextWindow : contextWindow),
      supportsTools(supportsTools),
      effortLevels(effortLevels.empty() ? defaultEffortLevels() : std::move(effortLevels)),
      outputReserveTokens(outputReserveTokens < 1 ? defaultOutputReserveTokens : outputReserveTokens) {}

QarnAIRouteConfig QarnAIRouteConfig::fromJson(const Json& object) {
    const JsonReader reader(object);
    std::string model = reader.get<std::string>("model", std::string());
    const auto window = reader.get<int64_t>("context_window", fallbackContextWindow);
    const bool tools = reader.get<bool>("supports_tools", true);
    // Without "reasoning" this list is empty, and the constructor turns it into the four default
    // levels.
    std::vector<std::string> levels = reader.object(
        "reasoning", std::vector<std::string>(),
        [](const JsonReader& reasoning) { return reasoning.list<std::string>("effort_levels", true); });
    const auto reserve = reader.get<int64_t>("output_reserve_tokens", defaultOutputReserveTokens);
    // The constructor keeps an empty model, so it must be replaced before the call.
    if (model.empty()) model = fallbackModel;
    return QarnAIRouteConfig(std::move(model), window, tools, std::move(levels), reserve);
}

int64_t QarnAIRouteConfig::contextWindowFor(const std::optional<QarnAIRouteConfig>& config) {
    return config ? config->contextWindow : fallbackContextWindow;
}

bool QarnAIRouteConfig::supportsToolsFor(const std::optional<QarnAIRouteConfig>& config) {
    return config ? config->supportsTools : true;
}

// Written as an exclusion, so a mode added later counts as selectable unless it is ruled out here.
bool QarnAIRouteConfig::isModelSelectable(AISupplyMode mode) { return mode != AISupplyMode::qarn; }

bool QarnAIRouteConfig::shouldProbeCapability(AISupplyMode mode) { return isModelSelectable(mode); }

}  // namespace qarn
