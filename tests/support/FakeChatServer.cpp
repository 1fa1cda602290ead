/*
 * Answers chat-completion requests from a queue of prepared responses and builds the JSON events
 * and HTTP responses that go into it. A test joins events with data(), wraps the text with
 * stream() or status(), and enqueues the result; the fallback handler takes one response per
 * matching request. The mutex guards the script and the probe flag, which the test and the
 * server's threads share. The builders are static and touch no shared state.
 */
#include "support/FakeChatServer.h"

#include <nlohmann/json.hpp>

namespace qarn::testing {

FakeChatServer::FakeChatServer() {
    server_.setFallback([this](const Request& request) -> Response {
        const bool chat = request.path.size() >= 17 && request.path.ends_with("/chat/completions");
        if (!chat || request.method != "POST") return Response::text(404, "not found");
        std::lock_guard lock(mutex_);
        // Probe mode returns before the script is touched, so queued responses stay for when it is
        // switched off.
        if (probeMode_) {
            // A plain text search, quotes included, over the whole body. This test comes first, so
            // a body with both keys gets the 400.
            if (request.body.find("\"thinking\"") != std::string::npos)
                return status(400, R"({"error":{"message":"unknown parameter: thinking"}})");
            if (request.body.find("\"reasoning_effort\"") != std::string::npos)
                return stream(data(reasoningDelta("ok")) + data(contentDelta("ok")) + data(finish("stop")) + done());
            return stream(data(contentDelta("ok")) + data(finish("stop")) + done());
        }
        if (script_.empty()) return status(500, "no scripted response");
        Response next = std::move(script_.front());
        script_.pop_front();
        return next;
    });
}

void FakeChatServer::enqueue(Response response) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(response));
}

void FakeChatServer::setProbeMode(bool on) {
    std::lock_guard lock(mutex_);
    probeMode_ = on;
}

std::string FakeChatServer::data(const Json& payload) { return "data: " + payload.dump() + "\n\n"; }

// An event that finishes nothing still carries "finish_reason":null, because the key is written
// whatever its value.
Json FakeChatServer::chunk(const Json& delta, const Json& finishReason) {
    return Json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "fake-model"},
                {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finishReason}}})}};
}

// Absent parts leave their keys out, so a call can be spread over events: index 0 with id and name
// first, then index 0 with arguments alone.
Json FakeChatServer::toolCallDelta(int index, std::optional<std::string> id, std::optional<std::string> name,
                                   std::optional<std::string> arguments) {
    Json piece{{"index", index}};
    if (id) {
        piece["id"] = *id;
        piece["type"] = "function";
    }
    if (name || arguments) {
        Json function = Json::object();
        if (name) function["name"] = *name;
        if (arguments) function["arguments"] = *arguments;
        piece["function"] = function;
    }
    return chunk(Json{{"tool_calls", Json::array({piece})}});
}

Json FakeChatServer::usage(int64_t prompt, int64_t completion, std::optional<int64_t> hit, std::optional<int64_t> miss,
                           CacheForm form) {
    Json u{{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
    // With CacheForm::none both counts are ignored, even when given.
    if (form == CacheForm::hitMissKeys) {
        if (hit) u["prompt_cache_hit_tokens"] = *hit;
        if (miss) u["prompt_cache_miss_tokens"] = *miss;
    } else if (form == CacheForm::details) {
        Json details = Json::object();
        if (hit) details["cached_tokens"] = *hit;
        if (miss) details["uncached_tokens"] = *miss;
        u["prompt_tokens_details"] = details;
    }
    return Json{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
                {"model", "fake-model"}, {"choices", Json::array()},          {"usage", u}};
}

FakeChatServer::Response FakeChatServer::stream(const std::string& body, const StreamOptions& options) {
    std::string text = body;
    // Converted before the split below, so writeBytes counts the bytes sent: "data: x\n\n" grows
    // from 9 to 11.
    if (options.crlf) {
        text.clear();
        for (char c : body) {
            if (c == '\n') text += "\r\n";
            else text += c;
        }
    }
    Response r;
    r.status = 200;
    r.reason = "OK";
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    // Added after the two defaults, not in their place: a second Content-Type would be sent beside
    // the first.
    for (const auto& h : options.headers) r.headers.push_back(h);
    r.framing = options.framing;
    r.ending = options.ending;
    if (options.writeBytes == 0) {
        r.pieces = {{0, text}};
    } else {
        // 25 bytes with writeBytes 10 become pieces of 10, 10 and 5, with the delay before the
        // second and third only. The cuts ignore line and character boundaries.
        for (std::size_t at = 0; at < text.size(); at += options.writeBytes)
            r.pieces.push_back({at == 0 ? 0 : options.delayBetweenWrites, text.substr(at, options.writeBytes)});
    }
    return r;
}

FakeChatServer::Response FakeChatServer::stream(const std::string& body) { return stream(body, StreamOptions()); }

FakeChatServer::Response FakeChatServer::status(int code, const std::string& body,
                                                std::vector<std::pair<std::string, std::string>> headers) {
    Response r;
    r.status = code;
    r.reason = code == 429 ? "Too Many Requests" : code == 500 ? "Internal Server Error" : "Error";
    r.headers = {{"Content-Type", "application/json"}};
    for (auto& h : headers) r.headers.push_back(std::move(h));
    // An empty body leaves the response with no pieces.
    if (!body.empty()) r.pieces = {{0, body}};
    return r;
}

}  // namespace qarn::testing
