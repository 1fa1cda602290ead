/*
 * Runs one chat request and hands its answer to the consumer as a pull stream of engine chunks.
 * `stream()` waits for a relay permit if a gate is set, converts the messages, and starts either
 * the installed provider or the built-in transport behind a common interface. The resulting stream
 * pulls one event at a time and queues the chunks made from it. Tool calls written into the text
 * are held back from their marker on and recovered at the finish. Permit and request belong to the
 * stream and are given up together when it ends.
 */
#include "ai/transport/AIEngineStreamBackend.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "ai/engine/EmbeddedToolCallParser.h"
#include "ai/transport/AIChatTransport.h"
#include "platform/NetworkError.h"

namespace qarn {

namespace {

// An absent list stays absent and an empty one empty.
template <class To, class From, class Convert>
std::optional<std::vector<To>> convertedList(const std::optional<std::vector<From>>& list, Convert convert) {
    if (!list) return std::nullopt;
    std::vector<To> out;
    out.reserve(list->size());
    for (const auto& item : *list) out.push_back(convert(item));
    return out;
}

}  // namespace

// Mirrors `serviceMessage`: a field copied in only one of the two is lost on a round trip.
AIEngineMessage engineMessage(const AIService::Message& message) {
    AIEngineMessage out;
    out.role = message.role;
    out.content = message.content;
    out.toolCallID = message.toolCallID;
    out.toolCalls = convertedList<AIEngineToolCall>(message.toolCalls, [](const auto& call) {
        return AIEngineToolCall{call.id, call.name, call.arguments};
    });
    out.reasoningContent = message.reasoningContent;
    out.images = convertedList<AIEngineImageAttachment>(message.images, [](const auto& image) {
        return AIEngineImageAttachment{image.id, image.name, image.mimeType, image.dataBase64};
    });
    return out;
}

AIService::Message serviceMessage(const AIEngineMessage& message) {
    AIService::Message out;
    out.role = message.role;
    out.content = message.content;
    out.toolCalls = convertedList<AIService::AIToolCall>(message.toolCalls, [](const auto& call) {
        return AIService::AIToolCall{call.id, call.name, call.arguments};
    });
    out.reasoningContent = message.reasoningContent;
    out.toolCallID = message.toolCallID;
    out.images = convertedList<AIService::AIImageAttachment>(message.images, [](const auto& image) {
        return AIService::AIImageAttachment{image.id, image.name, image.mimeType, image.dataBase64};
    });
    return out;
}

namespace {

constexpr std::string_view toolCallMarker = "<tool_call>";
constexpr std::string_view functionCallMarker = "<function=";

// The chat events of one request, from the transport or from a provider.
class Upstream {
public:
    virtual ~Upstream() = default;
    virtual std::optional<AIService::StreamChunk> next() = 0;
    // Any thread; the request stops and `next()` ends.
    virtual void cancel() = 0;
};

// Needs no cancelling destructor, because destroying the `ChatStream` already cancels its request.
class TransportUpstream final : public Upstream {
public:
    explicit TransportUpstream(std::unique_ptr<AIService::ChatStream> stream) : stream_(std::move(stream)) {}
    std::optional<AIService::StreamChunk> next() override { return stream_->next(); }
    void cancel() override { stream_->cancel(); }

private:
    std::unique_ptr<AIService::ChatStream> stream_;
};

class ProviderUpstream final : public Upstream {
public:
    explicit ProviderUpstream(Channel<AIService::StreamChunk> channel) : channel_(std::move(channel)) {}
    // Dropping the upstream cancels the channel, which gives a provider's request the same ending
    // as one from the transport.
    ~ProviderUpstream() override { channel_.cancel(); }
    std::optional<AIService::StreamChunk> next() override { return channel_.next(); }
    void cancel() override { channel_.cancel(); }

private:
    Channel<AIService::StreamChunk> channel_;
};

AIEngineChunk contentChunk(std::string text) {
    AIEngineChunk chunk;
    chunk.contentDelta = std::move(text);
    return chunk;
}

AIEngineChunk toolCallChunk(int64_t index, const std::string& id, const std::string& name,
                            const std::string& arguments) {
    AIEngineChunk chunk;
    chunk.toolCallDeltas.push_back({index, id, name, arguments});
    return chunk;
}

// Turns the chat events into engine chunks on the consumer's thread. The permit and the request
// end together, exactly once: at the end of the events, at a failure, at the finish, or when the
// consumer drops the stream.
class PumpStream final : public AIEngineChunkStream {
public:
    PumpStream(std::unique_ptr<Upstream> upstream, std::exception_ptr startFailure,
               QarnRelayConcurrencyGate::Permit permit, const AIEngineStreamBackend::Config& config,
               CancellationToken token)
        : upstream_(std::move(upstream)), startFailure_(std::move(startFailure)), permit_(std::move(permit)),
          onRecovered_(config.onEmbeddedToolCallRecovered), onFailure_(config.onFailureClassified),
          token_(std::move(token)) {
        // The callback holds a raw pointer, so it must be unregistered before the upstream is
        // destroyed; `end()` keeps that order. After a failed start there is no upstream and
        // nothing to register.
        if (upstream_) cancelRegistration_ = token_.onCancel([upstream = upstream_.get()] { upstream->cancel(); });
    }

    ~PumpStream() override { end(); }

    std::optional<AIEngineChunk> next() override {
        while (true) {
            // The queue is emptied before `ended_` is looked at, because a finish event ends the
            // request while its last chunks still wait here.
            if (!pending_.empty()) {
                AIEngineChunk chunk = std::move(pending_.front());
                pending_.pop_front();
                return chunk;
            }
            if (ended_) return std::nullopt;
            // `exchange` clears the stored error, so it is thrown once; `fail` has marked the
            // stream ended by then, and a further call returns nothing.
            if (startFailure_) fail(std::exchange(startFailure_, nullptr));
            std::optional<AIService::StreamChunk> event;
            try {
                event = upstream_->next();
            } catch (...) {
                // `fail` does not return, so the code below runs only with a result from the
                // upstream.
                fail(std::current_exception());
            }
            if (!event) {
                // Text captured but never flushed is dropped.
                const bool cancelled = token_.isCancelled();
                end();
                // A cancelled upstream ends quietly, just like an exhausted one, so the token
                // decides which it was. Later calls return nothing.
                if (cancelled) throw CancelledError();
                continue;
            }
            // The event's type picks the `take` overload. It may queue no chunk, one or several,
            // which is why the loop goes round again instead of returning here.
            std::visit([this](const auto& item) { take(item); }, *event);
        }
    }

private:
    // Ends the request first, so the permit is already free when the callback runs and when the
    // consumer sees the error.
    [[noreturn]] void fail(std::exception_ptr error) {
        end();
        if (onFailure_) onFailure_(AIProviderFailureClassifier::classify(error));
        std::rethrow_exception(error);
    }

    // May be called repeatedly, from the finish, a failure and the destructor; the flag lets only
    // the first call act. The order matters: unregister the callback, cancel and destroy the
    // upstream, then release the permit.
    void end() {
        if (ended_) return;
        ended_ = true;
        cancelRegistration_.remove();
        if (upstream_) {
            upstream_->cancel();
            upstream_.reset();  // the request is over before its slot passes on
        }
        permit_.release();
    }

    void take(const AIService::ReasoningChunk& item) {
        AIEngineChunk chunk;
        chunk.reasoningDelta = item.text;
        pending_.push_back(std::move(chunk));
    }

    void take(const AIService::ToolCallChunk& item) {
        // Indices follow arrival and share one counter with recovered calls: after two native
        // calls (0 and 1) a recovered one gets 2, so they do not collide.
        pending_.push_back(toolCallChunk(nextIndex_++, item.call.id, item.call.name, item.call.arguments));
    }

    void take(const AIService::ContentChunk& item) {
        // Once a marker has been seen, all later text is withheld until the finish event decides
        // whether it was a tool call.
        if (capturing_) {
            captured_ += item.text;
            return;
        }
        const size_t newStart = buffer_.size();
        buffer_ += item.text;
        // The buffer held no whole marker before this text, so a marker ends inside the new text.
        const size_t from = newStart > toolCallMarker.size() ? newStart - toolCallMarker.size() : 0;
        // Backs up by the longer marker's 11 characters, which covers a split of either one. With
        // 20 characters already held the search starts at 9, which avoids rescanning the whole
        // answer for each piece.
        const size_t toolCall = buffer_.find(toolCallMarker, from);
        const size_t function = buffer_.find(functionCallMarker, from);
        // `npos` is the largest value, so the minimum is the earlier marker, or `npos` when
        // neither was found.
        const size_t marker = std::min(toolCall, function);
        if (marker == std::string::npos) {
            pending_.push_back(contentChunk(item.text));
            return;
        }
        // A marker begun in an earlier piece was shown in part; it is captured from its start.
        if (newStart < marker) pending_.push_back(contentChunk(buffer_.substr(newStart, marker - newStart)));
        // For the pieces "Hi <tool" and "_call>{" the marker is at 3 and the new text starts at 8.
        // Nothing more is shown, and the capture begins with "<tool_call>{", complete for the
        // parser.
        captured_ = buffer_.substr(marker);
        buffer_.resize(marker);
        capturing_ = true;
    }

    void take(const AIService::DoneChunk& item) {
        bool flushed = false;
        // Captured text is parsed only if the model finished with "tool_calls"; with another
        // reason, or when the parser finds nothing, it goes out below as ordinary content.
        if (capturing_ && item.finishReason == "tool_calls") {
            if (auto recovery = EmbeddedToolCallParser::recover(captured_, AIEngineStreamBackend::recoveredIdPrefix)) {
                // Calls are queued first, then the text left around them, and the finish reason
                // last, so a consumer that stops at the finish has received everything.
                for (const auto& call : recovery->calls)
                    pending_.push_back(toolCallChunk(nextIndex_++, call.id, call.name, call.arguments));
                if (!recovery->remainingContent.empty()) pending_.push_back(contentChunk(recovery->remainingContent));
                if (onRecovered_) onRecovered_(static_cast<int64_t>(recovery->calls.size()));
                captured_.clear();
                flushed = true;
            }
        }
        if (capturing_ && !flushed) pending_.push_back(contentChunk(std::exchange(captured_, {})));
        capturing_ = false;
        if (item.finishReason) {
            AIEngineChunk chunk;
            chunk.finishReason = item.finishReason;
            pending_.push_back(std::move(chunk));
        }
        // Frees the request and the permit now, not when the consumer has read the rest; the
        // queued chunks stay available to `next()`.
        end();
    }

    std::unique_ptr<Upstream> upstream_;
    std::exception_ptr startFailure_;
    QarnRelayConcurrencyGate::Permit permit_;
    std::function<void(int64_t)> onRecovered_;
    std::function<void(const AIProviderFailure&)> onFailure_;
    CancellationToken token_;
    // Chunks ready for the consumer, in order; a new event is fetched only when this is empty.
    std::deque<AIEngineChunk> pending_;
    // All content text up to the first marker, kept so that a marker split across pieces can be
    // found.
    std::string buffer_;
    std::string captured_;
    bool capturing_ = false;
    int64_t nextIndex_ = 0;
    bool ended_ = false;
    CancellationToken::Registration cancelRegistration_;  // removed before the upstream goes
};

}  // namespace

// Takes effect for later requests; one already started keeps the provider it copied.
void AIEngineStreamBackend::setProvider(Provider provider) {
    std::lock_guard lock(providerMutex_);
    provider_ = std::move(provider);
}

std::unique_ptr<AIEngineChunkStream> AIEngineStreamBackend::stream(const std::vector<AIEngineMessage>& messages,
                                                                   const std::vector<Json>& tools,
                                                                   const CancellationToken& token) {
    QarnRelayConcurrencyGate::Permit permit;
    // Stands outside the `try`, so an exception while waiting for the permit leaves `stream()`
    // directly and does not go through the returned stream or its failure callback.
    if (config_.relayGate) permit = config_.relayGate->acquire(token);

    std::unique_ptr<Upstream> upstream;
    std::exception_ptr startFailure;
    try {
        std::vector<AIService::Message> converted;
        converted.reserve(messages.size());
        for (const auto& message : messages) converted.push_back(serviceMessage(message));

        // Works on a copy, so an effort chosen for this request does not stick to the backend. If
        // the callback returns nothing, the configured override stays.
        Config config = config_;
        if (config.reasoningEffortOverrideProvider) {
            if (auto effort = config.reasoningEffortOverrideProvider())
                config.reasoningEffortOverride = std::move(effort);
        }
        Provider provider;
        {
            std::lock_guard lock(providerMutex_);
            // Copied under the lock and called after it is released, so a slow provider does not
            // block `setProvider`, and one that calls it does not deadlock.
            provider = provider_;
        }
        if (provider) {
            upstream = std::make_unique<ProviderUpstream>(provider(config, converted, tools));
        } else {
            AIService::ChatRequest request;
            request.endpoint = config.endpoint;
            request.apiKey = config.apiKey;
            request.model = config.model;
            request.messages = std::move(converted);
            request.temperature = temperature;
            request.maxTokens = config.maxTokens;
            request.reasoning = config.reasoning;
            request.reasoningEffortOverride = config.reasoningEffortOverride;
            request.capability = config.capability;
            request.tools = tools;
            request.officialRelay = config.officialRelay;
            request.extraHeaders.assign(config.extraHeaders.begin(), config.extraHeaders.end());
            request.onUsage = config.onUsage;
            request.onCacheUsage = config.onCacheUsage;
            request.onActualModel = config.onActualModel;
            request.onToolCallProgress = config.onToolCallProgress;
            request.replyTally = config.replyTally;
            request.timeout = requestTimeout;
            upstream = std::make_unique<TransportUpstream>(AIService::chatStream(std::move(request)));
        }
    } catch (...) {
        // A request that could not even start fails through its stream like any other.
        upstream.reset();
        // Kept for the first `next()`, which releases the permit, reports the classified failure
        // and rethrows it.
        startFailure = std::current_exception();
    }
    // The permit moves into the stream, so the slot stays taken until the stream ends or is
    // destroyed; a consumer that keeps an unread stream keeps the slot.
    return std::make_unique<PumpStream>(std::move(upstream), std::move(startFailure), std::move(permit), config_,
                                        token);
}

}  // namespace qarn
