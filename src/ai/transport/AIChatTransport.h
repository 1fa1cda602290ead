#pragma once
// Sends one chat-completion request to an OpenAI-compatible endpoint (the official relay, a public
// service with the user's key, or the local model server) and streams the answer as events.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ai/engine/AIEngineModelCapability.h"
#include "ai/transport/AIServiceMessage.h"
#include "platform/CancellationToken.h"
#include "platform/Channel.h"

namespace qarn {

class CacheUsageLedger;

namespace AIService {

class ReplyByteTally;

struct ChatRequest {
    std::string endpoint;  // the full chat-completions URL; nothing is appended
    std::string apiKey;    // may be empty only for a local endpoint
    std::string model;
    std::vector<Message> messages;
    double temperature = 0.7;
    int64_t maxTokens = 4096;
    std::string reasoning = "off";
    std::optional<std::string> reasoningEffortOverride;
    AIEngineModelCapability capability;
    std::optional<std::vector<Json>> tools;
    bool officialRelay = false;
    std::vector<std::pair<std::string, std::string>> extraHeaders;  // sent in this order
    std::function<void(int64_t prompt, int64_t completion)> onUsage;
    std::function<void(int64_t hit, int64_t miss)> onCacheUsage;
    std::function<void(const std::string&)> onActualModel;
    std::function<void(const AIToolCall&)> onToolCallProgress;
    double timeout = 120;  // the longest wait for further data, in seconds
    // Where usage goes while the ledger is on; the shared ledger when empty.
    std::shared_ptr<CacheUsageLedger> ledger;
    // The reply this request is a round of, for its size limit; absent: a reply of its own.
    std::shared_ptr<ReplyByteTally> replyTally;
};

// Performs the request on the calling thread; events reach `onChunk` in stream order. Throws
// AIError (no key, bad endpoint), AIHTTPStatusError, AIStreamInlineError, NetworkError,
// HTTPRequestError (a header that cannot be sent), and CancelledError once `token` is cancelled.
void streamRequest(const ChatRequest& request, const std::function<void(const StreamChunk&)>& onChunk,
                   const std::function<void()>& onDone, const CancellationToken& token);

// The events of one request, produced by a thread of its own. Destroying the stream (or
// cancelling it) cancels the request; a cancelled request ends without an error.
class ChatStream {
public:
    explicit ChatStream(ChatRequest request);
    ~ChatStream();
    ChatStream(const ChatStream&) = delete;
    ChatStream& operator=(const ChatStream&) = delete;

    // The next event; nothing at the end. Throws the request's failure after the events before it.
    std::optional<StreamChunk> next() { return channel_.next(); }
    void cancel() { channel_.cancel(); }

private:
    Channel<StreamChunk> channel_;
    std::thread worker_;
};

std::unique_ptr<ChatStream> chatStream(ChatRequest request);

// Prompt-cache digests: SHA-256 as 64 lower-case hexadecimal digits.
std::string hash(std::string_view bytes);
std::string cacheHeadHash(std::string_view systemContent);
std::optional<std::string> cacheToolsHash(const std::optional<std::vector<Json>>& tools);
std::optional<std::string> cachePrefixHash(std::string_view systemContent,
                                           const std::optional<std::vector<Json>>& tools);
// The content of the first system message that has content; empty when none.
std::string systemContent(const std::vector<Message>& messages);

// Seconds of a Retry-After header: a finite decimal number of at least 0; anything else (an HTTP
// date, "nan", "inf", "-3", an overflow) is none.
std::optional<double> parseRetryAfter(const std::optional<std::string>& header);

}  // namespace AIService
}  // namespace qarn
