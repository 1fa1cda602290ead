/*
 * Works out context sizes as the smaller of what the model supports and what the local server has
 * allocated or may allocate. It keeps no state.
 */
#include "ai/transport/LocalAIEngineContext.h"

#include <algorithm>

#include "ai/transport/AIModelConfig.h"
#include "ai/transport/AIServiceMessage.h"

namespace qarn {

bool LocalAIEngineContext::isLocalEngineActive(bool engineEnabled, std::string_view endpoint) {
    return engineEnabled && AIService::isLocalEndpoint(endpoint);
}

int64_t LocalAIEngineContext::effectiveWindow(std::string_view model, bool engineEnabled, std::string_view endpoint,
                                              int64_t engineContextSize, std::optional<int64_t> modelLimit) {
    // A given modelLimit wins whatever its value; the table is asked only without one.
    const int64_t limit = modelLimit ? *modelLimit : AIModelConfig::contextLimit(model);
    if (!engineEnabled) return limit;
    // A limit of 131072 and an engine context of 8192 give 8192.
    if (engineContextSize > 0 && AIService::isLocalEndpoint(endpoint)) return std::min(limit, engineContextSize);
    return limit;
}

int64_t LocalAIEngineContext::effectiveContextSize(int64_t userContextSize, bool autoSize,
                                                   std::optional<int64_t> modelLimit) {
    if (!modelLimit) return userContextSize;
    // Automatic sizing ignores the user's size: a limit of 131072 gives 65536, a limit of 8192
    // stays 8192.
    return std::min(*modelLimit, autoSize ? maxSafeContextSize : userContextSize);
}

}  // namespace qarn
