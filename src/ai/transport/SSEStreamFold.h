#pragma once
// Folds the lines of a streamed chat-completions answer (server-sent events) into reasoning and
// content pieces, whole tool calls and a final `done`, reporting usage on the way.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/transport/AIServiceMessage.h"

namespace qarn {

class CacheUsageLedger;

namespace AIService {

// Most bytes a fold keeps waiting for one event, and the longest line the splitter accepts: a
// provider that sends more is broken or hostile.
inline constexpr std::size_t sseBufferLimit = 8u * 1024u * 1024u;

// Most bytes of text, reasoning and tool arguments that one reply may carry, over all the requests
// of its rounds. The largest output limit a request sets (32768 tokens) comes to well under 1 MiB;
// a reply past this is a runaway or hostile server, and keeping it would swell memory, every later
// request of the reply and the saved chat history.
inline constexpr std::size_t replyByteLimit = 4u * 1024u * 1024u;

// The bytes that the finished rounds of one reply carried. The folds of the reply's requests share
// it: each starts from it and adds its own once its stream has ended, so a request that failed and
// is sent again counts once.
class ReplyByteTally {
public:
    std::size_t kept() const { return kept_.load(std::memory_order_acquire); }
    void keep(std::size_t bytes) { kept_.fetch_add(bytes, std::memory_order_acq_rel); }

private:
    std::atomic<std::size_t> kept_{0};
};

struct ToolCallStreamAccumulator {
    struct DeltaStats {
        int64_t count = 0;
        int64_t chars = 0;
        int64_t min = INT64_MAX;
        int64_t max = 0;
    };
    std::map<int64_t, AIToolCall> pendingToolCalls;
    std::map<int64_t, DeltaStats> deltaStats;

    void apply(const Json& pieces, const std::function<void(const AIToolCall&)>& onProgress);
    void emit(const std::function<void(const StreamChunk&)>& onChunk);
};

// (hit, miss) as the provider reported them.
std::pair<std::optional<int64_t>, std::optional<int64_t>> parseCacheUsage(const Json& usage);

class SSEStreamFold {
public:
    struct Config {
        std::string model;
        std::string endpoint;
        std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
        std::optional<std::string> prefixHash, sysHash, toolsHash;
        std::function<void(int64_t, int64_t)> onUsage;
        std::function<void(int64_t, int64_t)> onCacheUsage;
        std::function<void(const AIToolCall&)> onToolCallProgress;
        std::function<void(const StreamChunk&)> onChunk;
        std::function<void()> onDone;
        bool dumpEnabled = false;
        // The ledger that usage goes to while the ledger is on; the shared one when empty.
        std::shared_ptr<CacheUsageLedger> ledger;
        // The reply this request is a round of; absent: the request is a reply of its own.
        std::shared_ptr<ReplyByteTally> replyTally;
    };

    explicit SSEStreamFold(Config config);

    // True once the fold has ended (stop reading). Throws AIStreamInlineError for an error object
    // in the stream, NetworkError(badServerResponse) when one event grows past the buffer limit,
    // and AIReplyTooLargeError when the reply, with the rounds kept before this one, grows past
    // `replyByteLimit`.
    bool ingestLine(std::string_view line);
    void finishAll();
    std::string interruptionSummary() const;
    const std::vector<std::string>& sseLines() const { return sseLines_; }
    bool finished() const { return finished_; }
    std::size_t bufferedBytes() const { return buffer_.size(); }

private:
    void apply(Json& object, std::string_view payload);
    double elapsedSeconds() const;

    Config config_;
    std::string buffer_;
    ToolCallStreamAccumulator toolAccumulator_;
    int64_t reasoningChars_ = 0;
    int64_t contentChars_ = 0;
    std::size_t earlierReplyBytes_ = 0;  // the reply's earlier rounds
    std::size_t replyBytes_ = 0;         // this round's
    std::optional<std::string> finishReason_;
    std::optional<std::string> usageSummary_;
    bool finished_ = false;
    std::vector<std::string> sseLines_;
};

// Cuts a response body into lines at "\n", drops one trailing "\r" per line, and hands over the
// last line even without a line feed. Lines longer than the limit throw
// NetworkError(badServerResponse); the pending bytes never exceed the limit.
class SSELineSplitter {
public:
    explicit SSELineSplitter(std::size_t maxLineBytes = sseBufferLimit) : maxLineBytes_(maxLineBytes) {}
    // Calls `onLine` per complete line; stops early (returns true) once `onLine` returns true.
    bool append(std::string_view bytes, const std::function<bool(std::string_view)>& onLine);
    // The final line without a line feed, if any; then stops.
    bool finish(const std::function<bool(std::string_view)>& onLine);
    std::size_t pendingBytes() const { return pending_.size(); }

private:
    std::size_t maxLineBytes_;
    std::string pending_;
};

}  // namespace AIService
}  // namespace qarn
