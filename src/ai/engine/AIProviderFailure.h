#pragma once
// Every way a model request fails, reduced to a failure class with its retry facts.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/NetworkError.h"

namespace qarn {

enum class AIProviderFailureCode {
    contextExceeded,
    quota,
    rateLimited,
    streamIdle,
    transport,
    auth,
    protocolViolation,
    noUpstreamKey,
    unknown,
};

inline constexpr AIProviderFailureCode allAIProviderFailureCodes[] = {
    AIProviderFailureCode::contextExceeded,   AIProviderFailureCode::quota,         AIProviderFailureCode::rateLimited,
    AIProviderFailureCode::streamIdle,        AIProviderFailureCode::transport,     AIProviderFailureCode::auth,
    AIProviderFailureCode::protocolViolation, AIProviderFailureCode::noUpstreamKey, AIProviderFailureCode::unknown};

const char* toString(AIProviderFailureCode code);
std::optional<AIProviderFailureCode> providerFailureCodeFromString(std::string_view text);

enum class AIAuthSubcode { noToken, badToken, tokenRevoked, loginExpired };

const char* toString(AIAuthSubcode subcode);
std::optional<AIAuthSubcode> authSubcodeFromString(std::string_view text);
// The first subcode whose raw value the text contains, ignoring case.
std::optional<AIAuthSubcode> detectAuthSubcode(std::string_view text);

struct AIProviderFailure {
    AIProviderFailureCode code = AIProviderFailureCode::unknown;
    bool retryable = false;
    std::optional<double> retryAfterSeconds;
    std::optional<AIAuthSubcode> authSubcode;
    bool operator==(const AIProviderFailure&) const = default;
};

// An "error" object inside a streamed response.
class AIStreamInlineError : public Error {
public:
    AIStreamInlineError(std::optional<std::string> code, std::string message, std::string payloadSnippet);
    const std::optional<std::string>& code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::string& payloadSnippet() const { return payloadSnippet_; }
    bool operator==(const AIStreamInlineError& other) const {
        return code_ == other.code_ && message_ == other.message_ && payloadSnippet_ == other.payloadSnippet_;
    }

private:
    std::optional<std::string> code_;
    std::string message_;
    std::string payloadSnippet_;
};

// A response whose HTTP status was not a success.
class AIHTTPStatusError : public Error {
public:
    AIHTTPStatusError(int status, std::optional<double> retryAfterSeconds, std::string bodySnippet);
    int status() const { return status_; }
    const std::optional<double>& retryAfterSeconds() const { return retryAfterSeconds_; }
    const std::string& bodySnippet() const { return bodySnippet_; }
    bool operator==(const AIHTTPStatusError& other) const {
        return status_ == other.status_ && retryAfterSeconds_ == other.retryAfterSeconds_ &&
               bodySnippet_ == other.bodySnippet_;
    }

private:
    int status_;
    std::optional<double> retryAfterSeconds_;
    std::string bodySnippet_;
};

// A stream that delivered nothing for its idle time-out.
class AIStreamIdleTimeoutError : public Error {
public:
    explicit AIStreamIdleTimeoutError(double idleSeconds);
    double idleSeconds() const { return idleSeconds_; }
    bool operator==(const AIStreamIdleTimeoutError& other) const { return idleSeconds_ == other.idleSeconds_; }

private:
    double idleSeconds_;
};

// A streamed reply that grew past the size a reply may have; its text is the user's message.
// Not retried: the same request would run away again.
class AIReplyTooLargeError : public Error {
public:
    AIReplyTooLargeError(std::size_t limitBytes, std::string message);
    std::size_t limitBytes() const { return limitBytes_; }

private:
    std::size_t limitBytes_;
};

namespace AIProviderFailureClassifier {
// Cancellations are not failures of the provider: callers test `isCancellation` first; classified
// anyway, one is `unknown`, never `transport`, so it is never retried.
AIProviderFailure classify(const std::exception& error);
AIProviderFailure classify(std::exception_ptr error);
AIProviderFailure classify(std::optional<int> statusCode, const std::optional<std::string>& text,
                           std::optional<double> retryAfter);
AIProviderFailure classifyCore(std::optional<int> statusCode, const std::optional<std::string>& text);
AIProviderFailure classifyInline(const std::optional<std::string>& code, const std::string& message);
AIProviderFailure streamIdleFailure();
std::optional<AIProviderFailure> networkTransientFailure(NetworkErrorCode code);
std::optional<int> httpStatusHint(std::string_view text);
bool isMessageShapeViolation(const std::optional<std::string>& text);
}  // namespace AIProviderFailureClassifier

// The text of a failure: the error's own description.
std::string failureText(std::exception_ptr error);

}  // namespace qarn
