/*
 * Sorts a failed model request into a failure code with a retry flag and, where known, a wait time
 * and an authentication subcode. An exception is first judged by its type: in-stream errors by
 * their own code, HTTP errors by status and body, network errors by their error code. What remains
 * undecided goes to classifyCore, which applies status and wording rules in a fixed order, and
 * that order settles cases where several fit. The error classes here also build the user-visible
 * text that failureText returns.
 */
#include "ai/engine/AIProviderFailure.h"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>

#include "platform/Regex.h"
#include "platform/Unicode.h"

namespace qarn {
namespace {

// Indexed by the enum's numeric value in both directions, so the order here must follow
// AIProviderFailureCode.
constexpr std::array<const char*, 9> failureCodeNames{"context_exceeded",   "quota",           "rate_limited",
                                                      "stream_idle",        "transport",       "auth",
                                                      "protocol_violation", "no_upstream_key", "unknown"};
// The order follows AIAuthSubcode, and it also ranks the names in detectAuthSubcode.
constexpr std::array<const char*, 4> authSubcodeNames{"NO_TOKEN", "BAD_TOKEN", "TOKEN_REVOKED", "LOGIN_EXPIRED"};

// Compares bytes exactly. The patterns are lower case, so the callers pass text that has already
// been lower-cased.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> patterns) {
    for (auto pattern : patterns)
        if (text.find(pattern) != std::string_view::npos) return true;
    return false;
}

bool hasAuthPattern(std::string_view l) {
    return containsAny(l, {"invalid_api_key", "invalid api key", "incorrect api key", "api key not valid",
                           "api_key_invalid", "authentication error", "authentication_failed", "unauthorized",
                           "鉴权失败", "密钥无效", "api key 无效", "key 失效"});
}

bool hasContextPattern(std::string_view l) {
    return containsAny(l, {"maximum context length", "prompt is too long", "context length", "context_length",
                           "上下文超限", "context window", "context size", "exceed_context_size"});
}

bool hasQuotaPattern(std::string_view l) {
    return containsAny(
        l, {"insufficient quota", "insufficient_quota", "quota exceeded", "配额", "余额不足", "arrearage", "欠费"});
}

bool hasRateLimitPattern(std::string_view l) {
    return containsAny(
        l, {"rate limit", "rate_limit", "too many requests", "1302", "1305", "限流", "频率过高", "请求过于频繁"});
}

bool hasNetworkPattern(std::string_view l) {
    return containsAny(l, {"network connection was lost", "connection lost", "connection reset", "timed out",
                           "couldn't connect", "software caused connection abort", "empty reply", "断流", "连接中断"});
}

// Leaves the wait time empty; classify adds it afterwards where it applies.
AIProviderFailure failure(AIProviderFailureCode code, bool retryable,
                          std::optional<AIAuthSubcode> subcode = std::nullopt) {
    return {code, retryable, std::nullopt, subcode};
}

// Drops the fraction, so 29.9 reads "29".
std::string integerText(double seconds) {
    if (!std::isfinite(seconds)) return std::isnan(seconds) ? "0" : (seconds > 0 ? "inf" : "-inf");
    double whole = std::trunc(seconds);
    // Converting a double outside the range of long long is undefined behaviour, so values near
    // the limits are clamped to text before the cast.
    if (whole >= 9.2e18 || whole <= -9.2e18) return whole > 0 ? "9223372036854775807" : "-9223372036854775808";
    return std::to_string(static_cast<long long>(whole));
}

std::string inlineDescription(const std::optional<std::string>& code, const std::string& message) {
    if (!message.empty()) return message;
    if (code && !code->empty()) return "流内错误（" + *code + "）";
    return "流内错误";
}

}  // namespace

const char* toString(AIProviderFailureCode code) { return failureCodeNames[static_cast<size_t>(code)]; }

std::optional<AIProviderFailureCode> providerFailureCodeFromString(std::string_view text) {
    for (size_t i = 0; i < failureCodeNames.size(); ++i)
        if (text == failureCodeNames[i]) return static_cast<AIProviderFailureCode>(i);
    return std::nullopt;
}

const char* toString(AIAuthSubcode subcode) { return authSubcodeNames[static_cast<size_t>(subcode)]; }

std::optional<AIAuthSubcode> authSubcodeFromString(std::string_view text) {
    for (size_t i = 0; i < authSubcodeNames.size(); ++i)
        if (text == authSubcodeNames[i]) return static_cast<AIAuthSubcode>(i);
    return std::nullopt;
}

// Finds a subcode name anywhere in the text, ignoring case. If several occur, the one earlier in
// the array wins: BAD_TOKEN before TOKEN_REVOKED.
std::optional<AIAuthSubcode> detectAuthSubcode(std::string_view text) {
    std::string lower = unicode::lowercased(text);
    for (size_t i = 0; i < authSubcodeNames.size(); ++i)
        if (lower.find(unicode::lowercased(authSubcodeNames[i])) != std::string::npos)
            return static_cast<AIAuthSubcode>(i);
    return std::nullopt;
}

// The base is initialised before the members, so the description is built from code and message
// while they still hold their values; only then are they moved.
AIStreamInlineError::AIStreamInlineError(std::optional<std::string> code, std::string message,
                                         std::string payloadSnippet)
    : Error(inlineDescription(code, message)), code_(std::move(code)), message_(std::move(message)),
      payloadSnippet_(std::move(payloadSnippet)) {}

// The body is copied into the message before the member takes it over, as the base comes first.
AIHTTPStatusError::AIHTTPStatusError(int status, std::optional<double> retryAfterSeconds, std::string bodySnippet)
    : Error("HTTP " + std::to_string(status) + "：" + (bodySnippet.empty() ? std::string("无响应体") : bodySnippet)),
      status_(status), retryAfterSeconds_(retryAfterSeconds), bodySnippet_(std::move(bodySnippet)) {}

AIStreamIdleTimeoutError::AIStreamIdleTimeoutError(double idleSeconds)
    : Error("流空闲超时（" + integerText(idleSeconds) + " 秒无增量）"), idleSeconds_(idleSeconds) {}

AIReplyTooLargeError::AIReplyTooLargeError(std::size_t limitBytes, std::string message)
    : Error(std::move(message)), limitBytes_(limitBytes) {}

namespace AIProviderFailureClassifier {

// Recovers a status from text alone. classifyCore passes lower-cased text, in which the "HTTP
// 503：" written by AIHTTPStatusError reads "http 503". A failing search counts as no hint.
std::optional<int> httpStatusHint(std::string_view text) {
    static const Regex pattern("http (\\d{3})");
    std::optional<RegexMatch> match;
    try {
        match = pattern.search(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!match) return std::nullopt;
    const std::string digits = match->group(1).value_or("");
    int value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Demands that the digits be consumed whole, so a match from_chars cannot read gives no hint
    // instead of a wrong status.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The first rule that fits wins, so moving one changes results. A given status takes precedence
// over one hinted in the text, and absent text is treated as empty.
AIProviderFailure classifyCore(std::optional<int> statusCode, const std::optional<std::string>& text) {
    const std::string l = unicode::lowercased(text.value_or(""));
    // No status (given or hinted) is 0, which no rule names.
    const int s = (statusCode ? statusCode : httpStatusHint(l)).value_or(0);
    using Code = AIProviderFailureCode;
    if (s == 401 || s == 403) return failure(Code::auth, false, detectAuthSubcode(l));
    // Stands before the remaining status rules, so a 400 that says "invalid api key" is an auth
    // failure, not a protocol violation.
    if (hasAuthPattern(l)) return failure(Code::auth, false, detectAuthSubcode(l));
    // Must precede the general 5xx rule, which would make this 503 retryable.
    if (s == 503 && l.find("no_upstream_key") != std::string::npos) return failure(Code::noUpstreamKey, false);
    if (s == 404 && l.find("login_expired") != std::string::npos)
        return failure(Code::auth, false, AIAuthSubcode::loginExpired);
    // Must precede the 400 rule: a 400 with "prompt is too long" is contextExceeded.
    if (hasContextPattern(l)) return failure(Code::contextExceeded, false);
    // The wording only chooses the code here; both outcomes are retryable.
    if (s == 429) return failure(hasQuotaPattern(l) ? Code::quota : Code::rateLimited, true);
    if (s == 400) return failure(Code::protocolViolation, false);
    // Catches rate limits reported under another status or none: a 500 with "too many requests" is
    // rateLimited, not transport.
    if (hasRateLimitPattern(l)) return failure(Code::rateLimited, true);
    if (s >= 500 && s <= 599) return failure(Code::transport, true);
    if (hasNetworkPattern(l)) return failure(Code::transport, true);
    return failure(Code::unknown, false);
}

AIProviderFailure classify(std::optional<int> statusCode, const std::optional<std::string>& text,
                           std::optional<double> retryAfter) {
    AIProviderFailure result = classifyCore(statusCode, text);
    // A wait time is kept only where a retry makes sense; a 401 with one loses it.
    if (result.retryable && retryAfter) result.retryAfterSeconds = retryAfter;
    return result;
}

// The code is compared in upper case, so "bad_token" and "BAD_TOKEN" are equal. Known codes decide
// at once, whatever the message says.
AIProviderFailure classifyInline(const std::optional<std::string>& code, const std::string& message) {
    const std::string c = unicode::uppercased(code.value_or(""));
    using Code = AIProviderFailureCode;
    if (auto subcode = authSubcodeFromString(c)) return failure(Code::auth, false, subcode);
    if (c == "NO_UPSTREAM_KEY") return failure(Code::noUpstreamKey, false);
    if (c == "RATE_LIMITED") return failure(Code::rateLimited, true);
    if (c == "QUEUE_TIMEOUT" || c == "UPSTREAM_ERROR" || c == "UPSTREAM_UNREACHABLE")
        return failure(Code::transport, true);
    // Code and message are searched together, so an unlisted code can still match by its wording:
    // "rate_limit_exceeded" with an empty message contains "rate_limit" and becomes rateLimited.
    return classifyCore(std::nullopt, code.value_or("") + " " + message);
}

AIProviderFailure streamIdleFailure() { return failure(AIProviderFailureCode::streamIdle, true); }

std::optional<AIProviderFailure> networkTransientFailure(NetworkErrorCode code) {
    switch (code) {
        case NetworkErrorCode::timedOut:
        case NetworkErrorCode::cannotFindHost:
        case NetworkErrorCode::cannotConnectToHost:
        case NetworkErrorCode::networkConnectionLost:
        case NetworkErrorCode::dnsLookupFailed:
        case NetworkErrorCode::notConnectedToInternet: return failure(AIProviderFailureCode::transport, true);
        // Empty means undecided, not permanent: classify goes on to judge such an error by its
        // text.
        default: return std::nullopt;
    }
}

// The types with a fixed meaning are tested before the text is read, since their messages could
// contain words that match a pattern.
AIProviderFailure classify(const std::exception& error) {
    if (dynamic_cast<const AIStreamIdleTimeoutError*>(&error)) return streamIdleFailure();
    // Not retryable, and decided by type because the message is free text from the thrower.
    if (dynamic_cast<const AIReplyTooLargeError*>(&error)) return failure(AIProviderFailureCode::unknown, false);
    if (const auto* inlineError = dynamic_cast<const AIStreamInlineError*>(&error))
        return classifyInline(inlineError->code(), inlineError->message());
    if (const auto* status = dynamic_cast<const AIHTTPStatusError*>(&error))
        return classify(status->status(), status->bodySnippet(), status->retryAfterSeconds());
    if (const auto* network = dynamic_cast<const NetworkError*>(&error)) {
        // A cancelled transfer is no network fault: classified by code alone, never as transport.
        if (network->isCancellation()) return failure(AIProviderFailureCode::unknown, false);
        if (auto transient = networkTransientFailure(network->code())) return *transient;
    }
    if (dynamic_cast<const CancelledError*>(&error)) return failure(AIProviderFailureCode::unknown, false);
    return classifyCore(std::nullopt, std::string(error.what()));
}

// Rethrowing is the way to reach the object behind the pointer. A null pointer, or a thrown value
// not derived from std::exception, ends as unknown and not retryable.
AIProviderFailure classify(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classify(e);
    } catch (...) {}
    return failure(AIProviderFailureCode::unknown, false);
}

// Answers a separate question from the failure code: whether the text complains about how tool
// messages are arranged. classifyCore does not use these patterns. Absent text matches nothing.
bool isMessageShapeViolation(const std::optional<std::string>& text) {
    const std::string l = unicode::lowercased(text.value_or(""));
    return containsAny(l,
                       {"must be a response to a preceding message with 'tool_calls'",
                        "must be a response to a preceding message with \"tool_calls\"", "insufficient tool messages",
                        "tool message must follow", "messages with role 'tool'", "invalid request messages"});
}

}  // namespace AIProviderFailureClassifier

// The text is copied into the result while the exception is still being handled. A null pointer or
// a value outside std::exception gives the fixed text.
std::string failureText(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {}
    return "未知错误";
}

}  // namespace qarn
