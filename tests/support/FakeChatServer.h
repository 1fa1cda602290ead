#pragma once
// A chat-completion service on loopback that speaks the wire format of the real ones: POST
// …/chat/completions answered from a script of responses, streams of server-sent events built
// from the same JSON shapes providers send, and error statuses. Every request is recorded.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "support/LoopbackHTTPServer.h"

namespace qarn::testing {

class FakeChatServer {
public:
    using Response = LoopbackHTTPServer::Response;
    using Request = LoopbackHTTPServer::Request;

    struct StreamOptions {
        Response::Framing framing = Response::Framing::chunked;
        bool crlf = false;              // lines end in CRLF instead of LF
        std::size_t writeBytes = 0;     // above 0: the body goes out in writes of this many bytes
        double delayBetweenWrites = 0;  // seconds between writes
        std::vector<std::pair<std::string, std::string>> headers;
        Response::Ending ending = Response::Ending::normal;
    };

    FakeChatServer();
    // The server's threads answer from the script: they end before it goes.
    ~FakeChatServer() { server_.stop(); }

    // "http://127.0.0.1:<port>/v1/chat/completions".
    std::string endpoint() const { return server_.url("/v1/chat/completions"); }
    LoopbackHTTPServer& server() { return server_; }

    // Answers the next requests in order; once the script is used up, 500 "no scripted response".
    void enqueue(Response response);
    // Answers by the request body: 400 when it holds "thinking", 200 with a short stream when it
    // holds "reasoning_effort", otherwise 200 with a plain stream.
    void setProbeMode(bool on);

    std::vector<Request> requests() const { return server_.requests(); }

    // The pieces of a stream.
    static std::string data(const Json& payload);  // "data: <compact JSON>\n\n"
    static std::string done() { return "data: [DONE]\n\n"; }
    static Json chunk(const Json& delta, const Json& finishReason = nullptr);
    // The first event of a real stream: the role and an empty text.
    static Json opening() { return chunk(Json{{"role", "assistant"}, {"content", ""}}); }
    static Json contentDelta(const std::string& text) { return chunk(Json{{"content", text}}); }
    static Json reasoningDelta(const std::string& text) { return chunk(Json{{"reasoning_content", text}}); }
    static Json toolCallDelta(int index, std::optional<std::string> id, std::optional<std::string> name,
                              std::optional<std::string> arguments);
    static Json finish(const Json& reason) { return chunk(Json::object(), reason); }
    // Usage in its own event with empty choices; the cache counts in the DeepSeek form
    // ("prompt_cache_hit_tokens") or the OpenAI form ("prompt_tokens_details").
    enum class CacheForm { none, hitMissKeys, details };
    static Json usage(int64_t prompt, int64_t completion, std::optional<int64_t> hit = std::nullopt,
                      std::optional<int64_t> miss = std::nullopt, CacheForm form = CacheForm::hitMissKeys);

    // A 200 text/event-stream response carrying `body` (SSE text written with LF line ends).
    static Response stream(const std::string& body, const StreamOptions& options);
    static Response stream(const std::string& body);
    static Response status(int code, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers = {});

private:
    LoopbackHTTPServer server_;
    mutable std::mutex mutex_;
    std::deque<Response> script_;
    bool probeMode_ = false;
};

}  // namespace qarn::testing
