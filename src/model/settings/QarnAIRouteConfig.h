#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/settings/AISupplyMode.h"
#include "platform/Json.h"

namespace qarn {

// What the official relay says about its route: the model behind it and how to budget it. Read
// from the body of "v1/ai/config"; never written.
struct QarnAIRouteConfig {
    static constexpr int64_t fallbackContextWindow = 65536;
    static constexpr int64_t defaultOutputReserveTokens = 32768;
    static constexpr const char* fallbackModel = "qarn-auto";
    static std::vector<std::string> defaultEffortLevels();
    static const QarnAIRouteConfig& fallback();

    // An empty effort list, a window or a reserve below 1 take their defaults; the model (even
    // empty) and the tool flag are kept as given.
    QarnAIRouteConfig(std::string model, int64_t contextWindow, bool supportsTools,
                      std::vector<std::string> effortLevels, int64_t outputReserveTokens);

    // The response body's object. Missing, null, empty or non-positive values take their defaults
    // (an empty model becomes "qarn-auto"); a value of the wrong type, or a "reasoning" object
    // without "effort_levels", throws JsonError.
    static QarnAIRouteConfig fromJson(const Json& object);

    static int64_t contextWindowFor(const std::optional<QarnAIRouteConfig>& config);
    static bool supportsToolsFor(const std::optional<QarnAIRouteConfig>& config);
    // The relay chooses its own model; the user's own provider and the local engine do not.
    static bool isModelSelectable(AISupplyMode mode);
    static bool shouldProbeCapability(AISupplyMode mode);

    std::string model;
    int64_t contextWindow;
    bool supportsTools;
    std::vector<std::string> effortLevels;
    int64_t outputReserveTokens;

    bool operator==(const QarnAIRouteConfig&) const = default;
};

}  // namespace qarn
