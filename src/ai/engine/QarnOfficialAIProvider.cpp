/*
 * Serves the relay's endpoint, effort tiers and retry policy by reference. The endpoint and the
 * tier list are function-local statics, built once on first use and the same for every provider
 * object.
 */
#include "ai/engine/QarnOfficialAIProvider.h"

namespace qarn {

const std::string& QarnOfficialAIProvider::chatCompletionsEndpoint() {
    static const std::string endpoint = std::string(relayBaseURL) + "/chat/completions";
    return endpoint;
}

const std::string& QarnOfficialAIProvider::resolvedChatCompletionsEndpoint() { return chatCompletionsEndpoint(); }

const std::vector<std::string>& QarnOfficialAIProvider::reasoningTiers() {
    static const std::vector<std::string> tiers = {"low", "medium", "high", "max"};
    return tiers;
}

const AIRetryPolicy& QarnOfficialAIProvider::retryPolicy() { return AIRetryPolicy::officialRelay; }

}  // namespace qarn
