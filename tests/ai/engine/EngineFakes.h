/*
 * Plays back prepared answers in place of a model back end and runs host tools through registered
 * handlers, so that a test decides what the engine gets and can look at what it asked for. A test
 * pushes scripts first; a call to stream() then records its request, takes the oldest script and
 * returns a stream that writes its progress back into that record. The host executor finds
 * handlers by name and counts overlapping calls, and the latch lets handlers wait for one another
 * to show that they overlap. The back end, the executor and the latch each guard their state with
 * a mutex of their own.
 */
#pragma once
// A scripted back end and a host executor for driving the engine in tests.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ai/engine/AIEngineBackend.h"
#include "ai/engine/AIEngineSession.h"
#include "ai/engine/AIHostToolExecuting.h"
#include "platform/NetworkError.h"

namespace qarn::testing {

// One request's answer: the chunks in order, then the end, a throw, or a wait for cancellation.
struct StreamScript {
    std::vector<AIEngineChunk> chunks;
    std::exception_ptr throwAfterChunks;  // thrown by next() once the chunks are given
    std::exception_ptr throwAtRequest;    // thrown by stream() itself
    bool blockUntilCancelled = false;     // after the chunks, waits for the token, then throws CancelledError
    // Runs on the thread that calls next(), before the wait or the throw is looked at, so it can
    // cancel the token that a blocking script then waits on.
    std::function<void()> afterChunks;    // runs once every chunk was taken (a stop pressed mid-stream)

    static StreamScript text(const std::string& content, std::optional<std::string> finish = "stop") {
        StreamScript s;
        AIEngineChunk c;
        c.contentDelta = content;
        c.finishReason = std::move(finish);
        s.chunks.push_back(c);
        return s;
    }
    // One chunk per call, whole; finish "tool_calls".
    static StreamScript calls(const std::vector<AIEngineToolCall>& calls, const std::string& content = {}) {
        StreamScript s;
        AIEngineChunk c;
        c.contentDelta = content;
        // The position becomes the delta's index, so two calls travel as deltas 0 and 1 of a
        // single chunk.
        for (size_t i = 0; i < calls.size(); ++i)
            c.toolCallDeltas.push_back({static_cast<int64_t>(i), calls[i].id, calls[i].name, calls[i].arguments});
        c.finishReason = "tool_calls";
        s.chunks.push_back(c);
        return s;
    }
};

struct RecordedRequest {
    std::vector<AIEngineMessage> messages;
    std::vector<Json> tools;
    size_t chunksTaken = 0;
    // Written when the stream is destroyed, so it still reads false while the stream lives, and
    // for a request that threw before it got one.
    bool stoppedEarly = false;  // the consumer dropped the stream before its end
};

class ScriptedBackend final : public AIEngineBackend {
public:
    void push(StreamScript script) {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(script));
    }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::unique_ptr<AIEngineChunkStream> stream(const std::vector<AIEngineMessage>& messages,
                                                const std::vector<Json>& tools,
                                                const CancellationToken& token) override {
        StreamScript script;
        size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            // Recorded before a script is looked for, so a request that finds none or throws at
            // once still shows in requests().
            requests_.push_back({messages, tools, 0, false});
            // The stream keeps this index and not a reference, because a later push_back may move
            // the records.
            index = requests_.size() - 1;
            if (scripts_.empty()) throw std::runtime_error("no script for this request");
            script = std::move(scripts_.front());
            scripts_.pop_front();
        }
        if (script.throwAtRequest) std::rethrow_exception(script.throwAtRequest);
        return std::make_unique<Stream>(this, index, std::move(script), token);
    }

private:
    class Stream final : public AIEngineChunkStream {
    public:
        Stream(ScriptedBackend* owner, size_t index, StreamScript script, CancellationToken token)
            : owner_(owner), index_(index), script_(std::move(script)), token_(std::move(token)) {}
        ~Stream() override {
            std::lock_guard lock(owner_->mutex_);
            // Only a next() call past the last chunk sets ended_, so a consumer that takes every
            // chunk but never asks again counts as stopping early.
            owner_->requests_[index_].stoppedEarly = !ended_;
        }
        std::optional<AIEngineChunk> next() override {
            if (taken_ < script_.chunks.size()) {
                {
                    std::lock_guard lock(owner_->mutex_);
                    owner_->requests_[index_].chunksTaken = taken_ + 1;
                }
                return script_.chunks[taken_++];
            }
            // The exchange empties the member before the hook runs, so a further next() call does
            // not run it twice.
            if (script_.afterChunks) std::exchange(script_.afterChunks, nullptr)();
            if (script_.blockUntilCancelled) {
                token_.sleep(60);
                ended_ = true;
                throw CancelledError();
            }
            // Set before the throw, so a scripted failure is not recorded as the consumer leaving
            // early.
            ended_ = true;
            if (script_.throwAfterChunks) std::rethrow_exception(script_.throwAfterChunks);
            return std::nullopt;
        }

    private:
        // Not owned: the stream's destructor writes through it, so the back end must outlive its
        // streams.
        ScriptedBackend* owner_;
        size_t index_;
        StreamScript script_;
        CancellationToken token_;
        size_t taken_ = 0;
        bool ended_ = false;
    };

    mutable std::mutex mutex_;
    std::deque<StreamScript> scripts_;
    std::vector<RecordedRequest> requests_;
};

// Name -> handler; records calls, threads and how many ran at once.
class FakeHostExecutor final : public AIHostToolExecuting {
public:
    using Handler = std::function<std::string(const Json& arguments)>;

    void on(const std::string& name, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[name] = std::move(handler);
    }

    std::string performTool(const std::string& name, const Json& arguments,
                            const std::optional<std::string>& callID) override {
        // Copied out to run without the lock; under the lock, handlers would run one by one and
        // the peak would stay at 1.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({name, arguments.dump(), callID.value_or("")});
            threads_.insert(std::this_thread::get_id());
            ++inFlight_;
            peak_ = std::max(peak_, inFlight_);
            auto found = handlers_.find(name);
            if (found != handlers_.end()) handler = found->second;
        }
        // Lowers the count on return and on a throw, including the throw for an unknown name,
        // which by then is already recorded as a call.
        struct Leave {
            FakeHostExecutor* self;
            ~Leave() {
                std::lock_guard lock(self->mutex_);
                --self->inFlight_;
            }
        } leave{this};
        if (!handler) throw AIEngineExecutionError::unknownHostAction(name);
        return handler(arguments);
    }

    struct Call {
        std::string name, arguments, callID;
    };
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int peak() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    size_t threadCount() const {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<Call> calls_;
    std::set<std::thread::id> threads_;
    int inFlight_ = 0;
    int peak_ = 0;
};

// Opens once `count` arrivals have come; each arrival waits for it.
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    // Returns false if the time runs out first. With a count of 2, the first arrival leaves 1 and
    // waits, the second leaves 0 and wakes it, and later ones pass at once.
    bool arriveAndWait(double seconds) {
        std::unique_lock lock(mutex_);
        if (--count_ <= 0) cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
};

inline AIEngineToolCall toolCall(std::string id, std::string name, std::string arguments = "{}") {
    return {std::move(id), std::move(name), std::move(arguments)};
}

inline AIEngineChunk fragmentChunk(int64_t index, std::optional<std::string> id, std::optional<std::string> name,
                                   std::optional<std::string> arguments) {
    AIEngineChunk c;
    c.toolCallDeltas.push_back({index, std::move(id), std::move(name), std::move(arguments)});
    return c;
}

}  // namespace qarn::testing
