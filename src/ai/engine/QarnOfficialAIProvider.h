#pragma once
// What the engine fixes about the maker's hosted relay: its address, the effort tiers it takes,
// the header that ties a request to an assistant task, and its retry policy.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/AIRetryPolicy.h"

namespace qarn {

struct QarnOfficialAIProvider {
    std::string taskID;

    explicit QarnOfficialAIProvider(std::string taskID) : taskID(std::move(taskID)) {}

    // The relay's base address (path "/v1"). This build knows no relay host, so it is empty and
    // every relay request is refused as an invalid address before anything is sent.
    static constexpr std::string_view relayBaseURL = "";
    static const std::string& chatCompletionsEndpoint();
    // What requests use; always `chatCompletionsEndpoint()`.
    static const std::string& resolvedChatCompletionsEndpoint();
    static const std::vector<std::string>& reasoningTiers();  // "low", "medium", "high", "max"
    static const AIRetryPolicy& retryPolicy();

    static constexpr const char* taskIDHeader = "X-Qarn-Task-Id";
    std::map<std::string, std::string> extraHeaders() const { return {{taskIDHeader, taskID}}; }

    bool operator==(const QarnOfficialAIProvider&) const = default;
};

}  // namespace qarn
