/*
 * Turns the bytes of a streamed chat reply into typed chunks and callbacks. SSELineSplitter cuts
 * the bytes into lines, and SSEStreamFold::ingestLine takes such lines, joins the data of an event
 * until it parses as JSON and passes it to apply. There, text goes out at once, while tool-call
 * pieces gather in a ToolCallStreamAccumulator until a finish reason or the end of the stream
 * releases them. Both line handlers use the same signal: true means stop reading. `finished_` is
 * set at the end marker or by an error event and makes later lines have no effect.
 */
#include "ai/transport/SSEStreamFold.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ai/engine/AIProviderFailure.h"
#include "ai/transport/CacheUsageLedger.h"
#include "foundation/AIDebug.h"
#include "foundation/L10n.h"
#include "platform/NetworkError.h"
#include "platform/Unicode.h"

namespace qarn::AIService {

namespace {

// Returns a pointer into `object`, valid while that object lives and the member stays in place.
// Null stands for a missing key as well as for a value that is not an object, so lookups can be
// chained without type checks.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textAt(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<int64_t> integerAt(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) {
        // An unsigned number above INT64_MAX would turn negative in the conversion, so it counts
        // as absent. Numbers written with a fraction, such as 12.0, are not integers here either.
        if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return v->get<int64_t>();
    }
    return std::nullopt;
}

int64_t characters(std::string_view text) { return static_cast<int64_t>(unicode::characterCount(text)); }

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

[[noreturn]] void failOversized() {
    throw NetworkError(NetworkErrorCode::badServerResponse, "server-sent event larger than 8 MiB");
}

// The bytes of tool arguments that one event's tool-call pieces add.
std::size_t argumentBytes(const Json& pieces) {
    std::size_t bytes = 0;
    if (!pieces.is_array()) return bytes;
    for (const Json& piece : pieces) {
        const Json* function = member(piece, "function");
        const Json* arguments = function ? member(*function, "arguments") : nullptr;
        if (arguments && arguments->is_string()) bytes += arguments->get_ref<const std::string&>().size();
    }
    return bytes;
}

}  // namespace

std::pair<std::optional<int64_t>, std::optional<int64_t>> parseCacheUsage(const Json& usage) {
    std::optional<int64_t> hit = integerAt(usage, "prompt_cache_hit_tokens");
    std::optional<int64_t> miss = integerAt(usage, "prompt_cache_miss_tokens");
    if (const Json* details = member(usage, "prompt_tokens_details"); details && details->is_object()) {
        // Each number falls back on its own. A top-level hit of 100 with nested values of 80
        // cached and 20 uncached gives {100, 20}.
        if (!hit) hit = integerAt(*details, "cached_tokens");
        if (!miss) miss = integerAt(*details, "uncached_tokens");
    }
    return {hit, miss};
}

void ToolCallStreamAccumulator::apply(const Json& pieces, const std::function<void(const AIToolCall&)>& onProgress) {
    if (!pieces.is_array()) return;
    for (const Json& piece : pieces) {
        const auto index = integerAt(piece, "index");
        if (!index) continue;
        // Creates the entry when the index is first seen, even if the piece carries nothing else;
        // `emit` passes over a call that never got a name.
        AIToolCall& call = pendingToolCalls[*index];
        if (auto id = textAt(piece, "id")) call.id = std::move(*id);
        if (const Json* function = member(piece, "function"); function && function->is_object()) {
            if (auto name = textAt(*function, "name")) call.name = std::move(*name);
            if (auto arguments = textAt(*function, "arguments"); arguments && !arguments->empty()) {
                // Arguments arrive in fragments and are joined in order of arrival, while id and
                // name are replaced as a whole. `{"a":` followed by `1}` becomes `{"a":1}`.
                call.arguments += *arguments;
                DeltaStats& stats = deltaStats[*index];
                const int64_t length = characters(*arguments);
                stats.count += 1;
                stats.chars += length;
                stats.min = std::min(stats.min, length);
                stats.max = std::max(stats.max, length);
            }
        }
        // Reports the call as it stands, so its arguments may still be incomplete JSON.
        if (onProgress) onProgress(call);
    }
}

void ToolCallStreamAccumulator::emit(const std::function<void(const StreamChunk&)>& onChunk) {
    for (const auto& [index, call] : pendingToolCalls) {
        if (call.name.empty()) continue;
        if (const auto stats = deltaStats.find(index); stats != deltaStats.end() && AIDebug::enabled) {
            const DeltaStats& s = stats->second;
            AIDebug::log("TD-381 参数流式统计 index=" + std::to_string(index) + " call=" + call.name + "(" +
                         unicode::truncated(call.id, 10) + ") 增量次数=" + std::to_string(s.count) +
                         " 总字节=" + std::to_string(s.chars) + " 平均=" +
                         oneDecimal(s.count == 0 ? 0.0 : static_cast<double>(s.chars) / static_cast<double>(s.count)) +
                         " 最小=" + std::to_string(s.min == INT64_MAX ? 0 : s.min) + " 最大=" + std::to_string(s.max));
        }
        if (onChunk) onChunk(ToolCallChunk{call});
    }
    // Clearing makes a second call harmless: after a "tool_calls" finish reason has released the
    // calls, finishAll emits again and finds nothing to repeat.
    pendingToolCalls.clear();
    deltaStats.clear();
}

// The tally is read from `config_` because the parameter has been moved from by then; this relies
// on `config_` being declared before `earlierReplyBytes_`. The value is a snapshot, so bytes added
// to the tally later do not count against this stream.
SSEStreamFold::SSEStreamFold(Config config)
    : config_(std::move(config)), earlierReplyBytes_(config_.replyTally ? config_.replyTally->kept() : 0) {}

double SSEStreamFold::elapsedSeconds() const {
    // The steady clock keeps the duration right when the system time is changed during the stream.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - config_.startedAt).count();
}

bool SSEStreamFold::ingestLine(std::string_view line) {
    if (finished_) return true;
    if (config_.dumpEnabled) sseLines_.emplace_back(line);
    if (line.empty()) {
        // The blank line ends an event: data that never became a JSON object would otherwise
        // swallow every later event.
        if (!buffer_.empty()) {
            AIDebug::log("SSE 丢弃无法解析的数据 " + std::to_string(buffer_.size()) + " 字节");
            buffer_.clear();
        }
        return false;
    }
    // Other lines, such as event names and comments, carry nothing this fold uses and are ignored.
    if (!line.starts_with("data: ")) return false;
    const std::string_view payload = line.substr(6);
    if (payload == "[DONE]") {
        finishAll();
        return true;
    }
    // Checked before anything is parsed or appended, so the waiting data cannot grow past the
    // limit.
    if (buffer_.size() + payload.size() > sseBufferLimit) {
        buffer_.clear();
        failOversized();
    }
    // Most events arrive on one line: parse them in place and keep only what must wait.
    Json object;
    try {
        if (buffer_.empty()) {
            object = json::parse(payload);
        } else {
            buffer_.append(payload);
            object = json::parse(buffer_);
        }
    } catch (const JsonError&) {
        // An empty buffer means the parse was made on the line itself, so the line has to be saved
        // now. Otherwise it was already appended above, and saving it again would lose the earlier
        // part.
        if (buffer_.empty()) buffer_.assign(payload);
        return false;
    }
    // Emptied before the event is applied, so an exception from there leaves no stale data behind.
    buffer_.clear();
    if (!object.is_object()) {
        AIDebug::log("SSE 丢弃非对象数据");
        return false;
    }
    apply(object, payload);
    return false;
}

void SSEStreamFold::apply(Json& object, std::string_view payload) {
    if (const Json* error = member(object, "error")) {
        // Set before the throw: further lines then return true at once, and finishAll does
        // nothing, so no DoneChunk follows an error.
        finished_ = true;
        std::optional<std::string> code;
        std::string message;
        if (error->is_object()) {
            code = textAt(*error, "code");
            // A code that is missing or not a string is replaced by the error's type.
            if (!code) code = textAt(*error, "type");
            message = textAt(*error, "message").value_or("");
        } else if (error->is_string()) {
            message = error->get<std::string>();
        }
        throw AIStreamInlineError(std::move(code), std::move(message), unicode::truncated(payload, 500));
    }
    // Handled before the choices, because an event that reports usage may come with an empty list
    // of choices and would otherwise be left at the return below.
    if (const Json* usage = member(object, "usage"); usage && usage->is_object()) {
        const int64_t prompt = integerAt(*usage, "prompt_tokens").value_or(0);
        const int64_t completion = integerAt(*usage, "completion_tokens").value_or(0);
        const auto [hit, miss] = parseCacheUsage(*usage);
        const Json* total = member(*usage, "total_tokens");
        std::string summary = "prompt=" + std::to_string(prompt) + " completion=" + std::to_string(completion) +
                              " total=" +
                              (total ? (total->is_string() ? total->get<std::string>() : total->dump()) : "?");
        if (hit) summary += " cache_hit=" + std::to_string(*hit);
        if (miss) summary += " cache_miss=" + std::to_string(*miss);
        usageSummary_ = std::move(summary);
        if (CacheUsageLedger::enabled()) {
            // Without a reported miss it is derived from the prompt and kept from going negative:
            // prompt 1000 and hit 800 give 200, hit 1200 gives 0. When neither number is reported,
            // the miss is recorded as 0 and the hit stays absent.
            int64_t ledgerMiss = 0;
            if (miss) ledgerMiss = std::max<int64_t>(*miss, 0);
            else if (hit) ledgerMiss = std::max<int64_t>(prompt - *hit, 0);
            auto ledger = config_.ledger ? config_.ledger : CacheUsageLedger::shared();
            ledger->record(config_.model, config_.endpoint, prompt, hit, ledgerMiss, completion, config_.prefixHash,
                           config_.sysHash, config_.toolsHash);
        }
        if (config_.onUsage) config_.onUsage(prompt, completion);
        if ((hit || miss) && config_.onCacheUsage) config_.onCacheUsage(hit.value_or(0), miss.value_or(0));
    }
    const Json* choices = member(object, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return;
    const Json& choice = (*choices)[0];
    const Json* delta = member(choice, "delta");
    if (!delta || !delta->is_object()) return;
    // The texts move out of the parsed event, which is dropped afterwards.
    const auto takeText = [&](const char* key) -> std::string {
        auto it = object["choices"][0]["delta"].find(key);
        if (it == object["choices"][0]["delta"].end() || !it->is_string()) return {};
        return std::move(it->get_ref<std::string&>());
    };
    const Json* calls = member(*delta, "tool_calls");
    const auto count = [&](std::size_t bytes) {
        replyBytes_ += bytes;
        // The min keeps the unsigned subtraction from wrapping when earlier replies already exceed
        // the limit. With a limit of 100 and 70 bytes kept earlier, 30 bytes pass and the 31st
        // throws.
        if (replyBytes_ > replyByteLimit - std::min(earlierReplyBytes_, replyByteLimit))
            throw AIReplyTooLargeError(
                replyByteLimit,
                L10n::shared().t("error.replyTooLarge", {{"limit", std::to_string(replyByteLimit >> 20) + " MiB"}}));
    };
    // Counting comes before delivery throughout, so a piece that breaks the limit is neither
    // passed on nor stored.
    if (calls) count(argumentBytes(*calls));
    if (std::string reasoning = takeText("reasoning_content"); !reasoning.empty()) {
        count(reasoning.size());
        reasoningChars_ += characters(reasoning);
        if (config_.onChunk) config_.onChunk(ReasoningChunk{std::move(reasoning)});
    }
    if (std::string content = takeText("content"); !content.empty()) {
        count(content.size());
        contentChars_ += characters(content);
        if (config_.onChunk) config_.onChunk(ContentChunk{std::move(content)});
    }
    if (calls && calls->is_array()) toolAccumulator_.apply(*calls, config_.onToolCallProgress);
    if (auto reason = textAt(choice, "finish_reason")) {
        finishReason_ = *reason;
        // With any other finish reason the gathered calls wait for finishAll.
        if (*reason == "tool_calls") toolAccumulator_.emit(config_.onChunk);
    }
}

void SSEStreamFold::finishAll() {
    if (finished_) return;
    finished_ = true;
    // Bytes are added to the tally only when a stream ends normally; one that ended in an error
    // event or at the size limit leaves it unchanged.
    if (config_.replyTally) config_.replyTally->keep(replyBytes_);
    // Taken before `emit` empties the map. It counts the calls still waiting, so it is 0 when a
    // "tool_calls" finish reason has already released them.
    const std::size_t pending = toolAccumulator_.pendingToolCalls.size();
    toolAccumulator_.emit(config_.onChunk);
    if (AIDebug::enabled)
        AIDebug::log("响应摘要 model=" + config_.model + " 耗时=" + oneDecimal(elapsedSeconds()) +
                     "s finish_reason=" + finishReason_.value_or("nil") + " 推理=" + std::to_string(reasoningChars_) +
                     "字 内容=" + std::to_string(contentChars_) + "字 工具=" + std::to_string(pending) +
                     " usage=" + usageSummary_.value_or("无"));
    // Comes after the remaining tool calls, so a receiver can treat it as the last chunk; onDone
    // follows it.
    if (config_.onChunk) config_.onChunk(DoneChunk{finishReason_});
    if (config_.onDone) config_.onDone();
}

std::string SSEStreamFold::interruptionSummary() const {
    return "耗时=" + oneDecimal(elapsedSeconds()) + "s 已收推理=" + std::to_string(reasoningChars_) +
           "字 内容=" + std::to_string(contentChars_) +
           "字 工具=" + std::to_string(toolAccumulator_.pendingToolCalls.size()) +
           " finish_reason=" + finishReason_.value_or("nil");
}

// The view given to `onLine` is valid only during that call. "data: a\r\nda" hands over "data: a"
// and keeps "da"; a following "ta: b\n" completes "data: b".
bool SSELineSplitter::append(std::string_view bytes, const std::function<bool(std::string_view)>& onLine) {
    while (!bytes.empty()) {
        const std::size_t feed = bytes.find('\n');
        if (feed == std::string_view::npos) {
            // Tested before appending, so a sender that never ends its line cannot make the buffer
            // grow without bound.
            if (pending_.size() + bytes.size() > maxLineBytes_) failOversized();
            pending_.append(bytes);
            return false;
        }
        std::string_view line;
        if (pending_.empty()) {
            line = bytes.substr(0, feed);
        } else {
            if (pending_.size() + feed > maxLineBytes_) failOversized();
            pending_.append(bytes.substr(0, feed));
            line = pending_;
        }
        // Needed for a line that lies whole inside `bytes`, which has passed neither of the other
        // length checks.
        if (line.size() > maxLineBytes_) failOversized();
        // Done after the pieces are joined, so a carriage return that arrived in an earlier piece
        // than its line feed is removed too.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        bytes.remove_prefix(feed + 1);
        const bool stop = onLine(line);
        // Must wait until `onLine` has returned, because `line` may point into this buffer. On a
        // stop, the rest of `bytes` is dropped.
        pending_.clear();
        if (stop) return true;
    }
    return false;
}

// Delivers a last line that the stream ended without a line feed. The text is moved out first, so
// a second call finds nothing and returns false.
bool SSELineSplitter::finish(const std::function<bool(std::string_view)>& onLine) {
    if (pending_.empty()) return false;
    std::string line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return onLine(line);
}

}  // namespace qarn::AIService
