/*
 * Turns one chat request into an HTTP POST and routes the answer by its status. A 2xx body goes
 * line by line through the splitter into the stream fold, which holds the caller's callbacks; for
 * other statuses the start of the body is collected and thrown as an AIHTTPStatusError.
 * streamRequest does all this on the calling thread and returns when the transfer is over.
 * ChatStream runs it on a worker thread and hands chunks, end and failure over through a channel,
 * whose cancellation token stops the transfer. The hash functions fingerprint the system text and
 * the tools for the cache usage records.
 */
#include "ai/transport/AIChatTransport.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "ai/engine/AIProviderFailure.h"
#include "ai/transport/AIRequestBody.h"
#include "ai/transport/AIRequestDump.h"
#include "ai/transport/CacheUsageLedger.h"
#include "ai/transport/SSEStreamFold.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/settings/AppVersion.h"
#include "platform/HTTPClient.h"
#include "platform/NetworkError.h"
#include "platform/SHA256.h"
#include "platform/URLParts.h"
#include "platform/Unicode.h"

namespace qarn::AIService {

namespace {

constexpr std::size_t kErrorBodyCharacters = 800;

// Replaces the first entry with a matching name, its spelling included, or appends a new one. The
// last call for a name therefore wins.
void setHeader(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name,
               const std::string& value) {
    for (auto& entry : headers) {
        if (HTTPClient::sameHeaderName(entry.first, name)) {
            entry = {name, value};
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::string joinedRoles(const std::vector<Message>& messages) {
    std::string out;
    for (const Message& m : messages) {
        if (!out.empty()) out += ",";
        out += m.role;
    }
    return out;
}

void logRequestLine(const ChatRequest& request, const Json& body) {
    if (!AIDebug::enabled) return;
    // The logged limit is the one the body really carries: max_completion_tokens first, then
    // max_tokens, and the request's own value only if the body has neither as an integer.
    int64_t cap = request.maxTokens;
    if (auto it = body.find("max_completion_tokens"); it != body.end() && it->is_number_integer())
        cap = it->get<int64_t>();
    else if (auto it2 = body.find("max_tokens"); it2 != body.end() && it2->is_number_integer())
        cap = it2->get<int64_t>();
    std::string effort = "nil";
    if (auto it = body.find("reasoning_effort"); it != body.end() && it->is_string()) effort = it->get<std::string>();
    std::size_t toolKB = 0;
    if (request.tools) {
        try {
            // Integer division rounds down, so tools under 1024 bytes are logged as 0, as are
            // tools that can't be serialised.
            toolKB = Json(*request.tools).dump().size() / 1024;
        } catch (const std::exception&) {}
    }
    const auto& c = request.capability;
    AIDebug::log("请求 model=" + request.model + " reasoning=" + request.reasoning +
                 " max_completion_tokens=" + std::to_string(cap) + " cap=" + std::to_string(request.maxTokens) +
                 " reasoning_effort=" + effort + " 能力=工具" + (c.supportsTools ? "true" : "false") + "/温度" +
                 (c.allowTemperature ? "true" : "false") + "/思考" + toString(c.reasoningParam) +
                 " 消息数=" + std::to_string(request.messages.size()) +
                 " 工具数=" + std::to_string(request.tools ? request.tools->size() : 0) +
                 " 工具KB=" + std::to_string(toolKB) + " 角色=" + joinedRoles(request.messages));
}

// The error body, line by line, until it holds more than 800 characters.
struct ErrorBodyReader {
    std::string text;
    // Counts one extra character per line for the newline added to the text.
    std::size_t characters = 0;
    // The start of a line whose newline has not arrived yet; a network block may end anywhere,
    // even inside a character.
    std::string pending;

    // False once enough is read.
    bool addLine(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text.append(line);
        text += '\n';
        characters += unicode::characterCount(line) + 1;
        // The line that crosses the limit is still kept whole. A first line of 799 characters
        // makes 800 with its newline and reading goes on; one of 800 makes 801 and stops it.
        return characters <= kErrorBodyCharacters;
    }
    bool append(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto feed = bytes.find('\n');
            if (feed == std::string_view::npos) {
                pending.append(bytes);
                // A line that alone passes the limit need not be read to its end.
                if (pending.size() > 4 * kErrorBodyCharacters * 4) {
                    // Reached when more than 12800 bytes are waiting without a newline; they are
                    // then counted as a line of their own.
                    const bool more = addLine(pending);
                    pending.clear();
                    return more;
                }
                return true;
            }
            pending.append(bytes.substr(0, feed));
            bytes.remove_prefix(feed + 1);
            const bool more = addLine(pending);
            pending.clear();
            if (!more) return false;
        }
        return true;
    }
    void finish() {
        // A body often ends without a newline, so the rest must be added here or its last line
        // would be lost.
        if (!pending.empty()) addLine(pending);
        pending.clear();
    }
};

}  // namespace

std::string hash(std::string_view bytes) { return SHA256::hashHex(bytes); }

std::string cacheHeadHash(std::string_view systemContent) {
    // Only the first part of the system text, up to the 4096 limit, enters the hash; a change
    // further back leaves it the same.
    return hash("sys:" + unicode::truncated(systemContent, 4096));
}

std::optional<std::string> cacheToolsHash(const std::optional<std::vector<Json>>& tools) {
    // A missing tool list has a hash of its own, different from that of an empty list, which is
    // written as a JSON array. An empty result is left to mean that the tools could not be
    // serialised.
    if (!tools) return hash("tools:nil");
    try {
        return hash("tools:" + json::write(Json(*tools)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> cachePrefixHash(std::string_view systemContent,
                                           const std::optional<std::vector<Json>>& tools) {
    const auto toolsHash = cacheToolsHash(tools);
    if (!toolsHash) return std::nullopt;
    // The prefix is a hash over the two part hashes, so it changes when either of them does.
    // streamRequest builds the same text from parts it already has, and the two must stay
    // identical for their values to be comparable.
    return hash("head:" + cacheHeadHash(systemContent) + "|tools:" + *toolsHash);
}

std::string systemContent(const std::vector<Message>& messages) {
    for (const Message& m : messages) {
        // The first system message that has content wins, even if that content is empty; later
        // ones are ignored.
        if (m.role == "system" && m.content) return *m.content;
    }
    return {};
}

std::optional<double> parseRetryAfter(const std::optional<std::string>& header) {
    if (!header || header->empty()) return std::nullopt;
    const std::string& text = *header;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole header must be a number: "120" gives 120 and "1.5" gives 1.5, while an HTTP date
    // or "5s" gives nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // from_chars also accepts "inf" and "nan", so these need their own check next to the one for
    // negative values.
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

// Blocks until the stream ends, fails or is cancelled. Cancellation leaves as CancelledError, a
// refused request as AIHTTPStatusError, and other transfer failures are thrown on unchanged.
void streamRequest(const ChatRequest& request, const std::function<void(const StreamChunk&)>& onChunk,
                   const std::function<void()>& onDone, const CancellationToken& token) {
    const bool local = isLocalEndpoint(request.endpoint);
    // An endpoint on this machine may go without a key; for all others the missing key is reported
    // before the address is checked.
    if (request.apiKey.empty() && !local) throw AIError(AIError::Kind::noAPIKey);
    const auto url = URLParts::parse(request.endpoint);
    if (!url || (url->scheme != "http" && url->scheme != "https")) throw AIError(AIError::Kind::invalidURL);

    const Json body = makeRequestBody(request.model, request.messages, request.temperature, request.maxTokens,
                                      request.reasoning, request.reasoningEffortOverride, request.tools,
                                      request.capability, request.officialRelay);

    std::optional<std::string> prefixHash, sysHash, toolsHash;
    if (CacheUsageLedger::enabled()) {
        const std::string system = systemContent(request.messages);
        sysHash = cacheHeadHash(system);
        toolsHash = cacheToolsHash(request.tools);
        if (toolsHash) prefixHash = hash("head:" + *sysHash + "|tools:" + *toolsHash);
    }
    logRequestLine(request, body);
    if (url->scheme == "http" && !local)
        AIDebug::log("警告：明文 http 发往非本机地址 " + url->host + "（请求内容与密钥未加密）");

    HTTPRequest http;
    http.method = "POST";
    http.url = request.endpoint;
    http.body = json::write(body);
    // The caller's extra headers go in first, so the fixed ones set after them replace any of the
    // same name.
    for (const auto& [name, value] : request.extraHeaders) setHeader(http.headers, name, value);
    setHeader(http.headers, "Content-Type", "application/json");
    setHeader(http.headers, "Authorization", "Bearer " + request.apiKey);
    setHeader(http.headers, "X-Qarn-Client-Version", AppVersion::versionString());
    http.idleTimeout = request.timeout;
    http.connectTimeout = request.timeout;
    http.token = token;

    const bool dumps = AIRequestDump::enabled();
    std::optional<std::string> stamp;
    std::filesystem::path dumpFolder;
    if (dumps) {
        // One stamp and folder serve both the request dump and the later response dump, which ties
        // the two together.
        stamp = AIRequestDump::stamp();
        dumpFolder = AppPaths::ensureLogsRoot();
        AIRequestDump::dumpRequest(body, *stamp, dumpFolder);
    }

    SSEStreamFold::Config config;
    config.model = request.model;
    config.endpoint = request.endpoint;
    config.prefixHash = prefixHash;
    config.sysHash = sysHash;
    config.toolsHash = toolsHash;
    config.onUsage = request.onUsage;
    config.onCacheUsage = request.onCacheUsage;
    config.onToolCallProgress = request.onToolCallProgress;
    config.onChunk = onChunk;
    config.onDone = onDone;
    config.dumpEnabled = dumps;
    config.ledger = request.ledger;
    config.replyTally = request.replyTally;
    SSEStreamFold fold(std::move(config));
    SSELineSplitter splitter;
    ErrorBodyReader errorBody;

    // Tells how far the answer has come: no head yet, a 2xx body, or an error body. The catch
    // block below needs it to decide what an exception means.
    enum class Phase { waiting, streaming, failed } phase = Phase::waiting;
    int status = 0;
    std::optional<double> retryAfter;
    bool foldEnded = false;
    // Stores and returns whether the fold has seen its end, so the splitter can stop and the code
    // after the transfer knows whether the stream was complete.
    const auto ingest = [&](std::string_view line) { return foldEnded = fold.ingestLine(line); };

    const auto onHead = [&](const HTTPResponseHead& head) {
        status = head.status;
        if (auto model = head.header("X-Qarn-Model"); model && !model->empty() && request.onActualModel)
            request.onActualModel(*model);
        if (status >= 200 && status <= 299) {
            phase = Phase::streaming;
        } else {
            phase = Phase::failed;
            retryAfter = parseRetryAfter(head.header("Retry-After"));
        }
        // Goes on for error statuses too, since their body supplies the text of the thrown error.
        return true;
    };
    const auto onBody = [&](std::string_view bytes) {
        // The splitter reports true when the fold has ended, while this callback must return false
        // to stop the transfer, hence the negation.
        if (phase == Phase::streaming) return !splitter.append(bytes, ingest);
        return errorBody.append(bytes);
    };
    const auto dumpResponse = [&](const std::vector<std::string>& lines) {
        if (stamp) AIRequestDump::dumpResponse(lines, *stamp, dumpFolder);
    };

    bool readFailed = false;
    try {
        HTTPClient::perform(http, onHead, onBody);
        // The transfer can return without the fold having ended. After a cancellation that must
        // not pass for a finished reply, so the token is checked before anything is completed.
        if (phase == Phase::streaming && !foldEnded) {
            if (token.isCancelled()) throw CancelledError();
            // The last line may lack its newline and is fed now; it can still end the fold. If it
            // doesn't, the cut is logged and finishAll closes the stream with what has arrived.
            splitter.finish(ingest);
            if (!foldEnded) {
                AIDebug::log("SSE 流在 [DONE] 之前结束（连接被截断）" + fold.interruptionSummary());
                fold.finishAll();
            }
        }
    } catch (const std::exception& error) {
        // No head has arrived, so there is no response to dump. A failure that coincides with a
        // cancelled token is reported as a cancellation.
        if (phase == Phase::waiting) {
            if (isCancellation(error) || token.isCancelled()) throw CancelledError();
            throw;
        }
        if (phase == Phase::streaming) {
            // The lines received before the break are dumped first, because every path from here
            // throws.
            dumpResponse(fold.sseLines());
            if (isCancellation(error) || token.isCancelled()) throw CancelledError();
            if (dynamic_cast<const AIStreamInlineError*>(&error))
                AIDebug::log("SSE 流内错误 " + fold.interruptionSummary() + " error=" + error.what());
            else AIDebug::log("SSE 流中断 " + fold.interruptionSummary() + " error=" + error.what());
            throw;
        }
        if (isCancellation(error) || token.isCancelled()) {
            dumpResponse({});
            throw CancelledError();
        }
        // The status is already known, so a failure while reading the error body only replaces its
        // text and the status error is still thrown below.
        readFailed = true;
    }
    if (phase == Phase::streaming) {
        dumpResponse(fold.sseLines());
        return;
    }
    errorBody.finish();
    const std::string text = readFailed ? std::string("（读取错误体失败）") : errorBody.text;
    AIDebug::log("HTTP " + std::to_string(status) + " 响应体=" + unicode::truncated(text, 500));
    // The thrown error carries at most 300 units of the body, the log line above up to 500; an
    // empty body gets a fixed text.
    const std::string snippet = text.empty() ? std::string("无响应体") : unicode::truncated(text, 300);
    dumpResponse({});
    throw AIHTTPStatusError(status, retryAfter, snippet);
}

ChatStream::ChatStream(ChatRequest request) {
    Channel<StreamChunk> channel = channel_;
    // The worker owns the request and its own copy of the channel and captures no pointer to this
    // object.
    worker_ = std::thread([channel, request = std::move(request)] {
        try {
            streamRequest(
                request, [&](const StreamChunk& chunk) { channel.yield(chunk); }, [&] { channel.finish(); },
                channel.cancellation());
            // Also reached when streamRequest returns without having called onDone, so the reader
            // is not left waiting for an end.
            channel.finish();
        } catch (const std::exception& error) {
            // To the reader a cancelled stream simply ends; other failures travel through the
            // channel as the original exception.
            if (isCancellation(error)) channel.finish();
            else channel.finish(std::current_exception());
        }
    });
}

ChatStream::~ChatStream() {
    AIDebug::log("chatStream 流终止/释放 → 取消底层请求任务");
    // Cancelling must come before the join. In the other order the destructor would wait for the
    // whole reply; even so, it blocks until the worker has noticed the cancellation and returned.
    channel_.cancel();
    if (worker_.joinable()) worker_.join();
}

std::unique_ptr<ChatStream> chatStream(ChatRequest request) { return std::make_unique<ChatStream>(std::move(request)); }

}  // namespace qarn::AIService
