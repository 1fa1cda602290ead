#pragma once
// The engine's back end over the chat transport: converts the engine's history, runs one streamed
// chat-completion request (or an injected provider) and turns its events into engine chunks. It
// holds the official relay's gate for the life of a relay request, recovers tool calls a model
// wrote into its text, and reports a classified failure before the error reaches the engine.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/AIEngineBackend.h"
#include "ai/engine/AIEngineMessage.h"
#include "ai/engine/AIEngineModelCapability.h"
#include "ai/engine/AIProviderFailure.h"
#include "ai/engine/QarnRelayConcurrencyGate.h"
#include "ai/transport/AIServiceMessage.h"
#include "platform/Channel.h"

namespace qarn {

namespace AIService {
class ReplyByteTally;
}

// The two conversions between the chat messages and the engine's. `name` does not reach the
// engine and `files` crosses neither way; absent lists stay absent and empty ones empty.
AIEngineMessage engineMessage(const AIService::Message& message);
AIService::Message serviceMessage(const AIEngineMessage& message);

// The official relay's usage report of one request.
struct QarnUsageEvent {
    std::optional<int64_t> reasoningTokens;
};

class AIEngineStreamBackend final : public AIEngineBackend {
public:
    struct Config {
        std::string endpoint;
        std::string apiKey;
        std::string model;
        int64_t maxTokens = 2048;
        std::string reasoning = "off";
        std::optional<std::string> reasoningEffortOverride;
        // Asked once at the start of every request; an answer replaces `reasoningEffortOverride`.
        std::function<std::optional<std::string>()> reasoningEffortOverrideProvider;
        AIEngineModelCapability capability = AIEngineModelCapability::defaultCapability();
        bool officialRelay = false;
        std::map<std::string, std::string> extraHeaders;
        std::function<void(const std::string&)> onActualModel;
        // Held from before the request until its stream has ended; only for the official relay.
        std::shared_ptr<QarnRelayConcurrencyGate> relayGate;
        std::function<void(int64_t prompt, int64_t completion)> onUsage;
        std::function<void(int64_t hit, int64_t miss)> onCacheUsage;
        std::function<void(const AIService::AIToolCall&)> onToolCallProgress;
        std::function<void(int64_t count)> onEmbeddedToolCallRecovered;
        std::function<void(const AIProviderFailure&)> onFailureClassified;
        // Only for the official relay.
        std::function<void(const QarnUsageEvent&)> onQarnUsage;
        // Shared by every request of one reply: its size limit holds for all its rounds together.
        std::shared_ptr<AIService::ReplyByteTally> replyTally;

        Config(std::string endpoint, std::string apiKey, std::string model)
            : endpoint(std::move(endpoint)), apiKey(std::move(apiKey)), model(std::move(model)) {}
    };

    // A source of chat events in place of the transport: it produces into the channel it returns
    // (finishing it, with an error for a failed request) and stops when the channel is cancelled.
    using Provider = std::function<Channel<AIService::StreamChunk>(
        const Config& config, const std::vector<AIService::Message>& messages, const std::vector<Json>& tools)>;

    static constexpr double requestTimeout = 120;
    static constexpr double temperature = 0.7;
    static constexpr const char* recoveredIdPrefix = "textcall";

    explicit AIEngineStreamBackend(Config config, Provider provider = nullptr)
        : config_(std::move(config)), provider_(std::move(provider)) {}

    const Config& config() const { return config_; }
    // Replaceable between requests.
    void setProvider(Provider provider);

    // Waits at the gate (a cancelled wait throws CancelledError), then starts the request. Every
    // failure of the request arrives as the stream's error; destroying the stream, or cancelling
    // `token`, cancels the request.
    std::unique_ptr<AIEngineChunkStream> stream(const std::vector<AIEngineMessage>& messages,
                                                const std::vector<Json>& tools,
                                                const CancellationToken& token) override;

private:
    Config config_;
    mutable std::mutex providerMutex_;
    Provider provider_;
};

}  // namespace qarn
