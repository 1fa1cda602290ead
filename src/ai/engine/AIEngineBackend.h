#pragma once
// The one seam between the engine and a model service: a back end streams one answer to a list
// of messages and tool definitions.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/AIEngineMessage.h"
#include "platform/CancellationToken.h"
#include "platform/Channel.h"

namespace qarn {

struct AIEngineToolCallDelta {
    int64_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> arguments;
    bool operator==(const AIEngineToolCallDelta&) const = default;
};

struct AIEngineChunk {
    std::string contentDelta;
    std::string reasoningDelta;
    std::vector<AIEngineToolCallDelta> toolCallDeltas;
    std::optional<std::string> finishReason;
    std::optional<int64_t> promptTokens;
    std::optional<int64_t> completionTokens;
    bool operator==(const AIEngineChunk&) const = default;
};

// A pull stream of one answer. `next()` blocks until a chunk comes and returns nothing at the
// normal end; a failed answer throws from `next()`. Destroying the stream ends the transfer.
class AIEngineChunkStream {
public:
    virtual ~AIEngineChunkStream() = default;
    virtual std::optional<AIEngineChunk> next() = 0;
};

// A stream fed by a producer thread through a channel; destroying it cancels the channel, which
// tells the producer to stop.
class AIEngineChannelStream final : public AIEngineChunkStream {
public:
    explicit AIEngineChannelStream(Channel<AIEngineChunk> channel) : channel_(std::move(channel)) {}
    ~AIEngineChannelStream() override { channel_.cancel(); }
    std::optional<AIEngineChunk> next() override { return channel_.next(); }

private:
    Channel<AIEngineChunk> channel_;
};

class AIEngineBackend {
public:
    virtual ~AIEngineBackend() = default;
    // Sends one request. May throw (a failed request); the stream's `next()` may throw too. When
    // `token` is cancelled the back end ends the transfer and throws CancelledError (or a
    // cancelled NetworkError) or ends the stream.
    virtual std::unique_ptr<AIEngineChunkStream> stream(const std::vector<AIEngineMessage>& messages,
                                                        const std::vector<Json>& tools,
                                                        const CancellationToken& token) = 0;
};

enum class AIEngineReasoningEffort { low, medium, high, max };

inline constexpr AIEngineReasoningEffort allAIEngineReasoningEfforts[] = {
    AIEngineReasoningEffort::low, AIEngineReasoningEffort::medium, AIEngineReasoningEffort::high,
    AIEngineReasoningEffort::max};

const char* toString(AIEngineReasoningEffort effort);  // also its id
const char* displayName(AIEngineReasoningEffort effort);
std::optional<AIEngineReasoningEffort> reasoningEffortFromString(std::string_view text);

}  // namespace qarn
