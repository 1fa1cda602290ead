/*
 * Pins how provider errors become an AIProviderFailure: a code, a retryable flag, an optional wait
 * and an optional auth subcode. Raw status and text are sorted by ordered rules, and typed
 * exceptions are sorted by their type or by the status, code and message they carry. Most checks
 * compare the whole result, because a right code with a wrong retryable flag would still change
 * what a caller does. The rest covers message texts, wire names and the small helpers behind the
 * rules.
 */
#include "ai/engine/AIProviderFailure.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

using Code = AIProviderFailureCode;

TEST(AIProviderFailureClassifierTest, StatusAndTextRules) {
    struct Case {
        // When absent, a status may be recovered from the text: "HTTP 429：busy" counts as 429.
        // Quota wording alone isn't enough, so insufficient_quota without a status stays unknown.
        std::optional<int> status;
        // Matched without regard to case. An empty string adds nothing, so 401 still means auth
        // but has no subcode.
        std::optional<std::string> text;
        // Survives only in a retryable result: 120.0 is kept with 429 and dropped with 400.
        std::optional<double> retryAfter;
        AIProviderFailure expected;
    };
    // Auth wording outranks the status, so 429 with "Unauthorized" is auth and must not be
    // retried, and 404 with LOGIN_EXPIRED is auth as well. Other wording refines a status only in
    // places: insufficient_quota turns 429 into quota, but "rate limit reached" leaves 400 a
    // protocol violation. 503 is retryable transport unless the text names no_upstream_key, which
    // a retry won't cure.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, {Code::unknown, false, std::nullopt, std::nullopt}},
        {401, "login_expired", std::nullopt, {Code::auth, false, std::nullopt, AIAuthSubcode::loginExpired}},
        {403, "BAD_TOKEN here", std::nullopt, {Code::auth, false, std::nullopt, AIAuthSubcode::badToken}},
        {401, "", std::nullopt, {Code::auth, false, std::nullopt, std::nullopt}},
        {429, "Unauthorized", std::nullopt, {Code::auth, false, std::nullopt, std::nullopt}},
        {429, "insufficient_quota", std::nullopt, {Code::quota, true, std::nullopt, std::nullopt}},
        {429, "slow down", std::nullopt, {Code::rateLimited, true, std::nullopt, std::nullopt}},
        {429, "", 120.0, {Code::rateLimited, true, 120.0, std::nullopt}},
        {400, "", 120.0, {Code::protocolViolation, false, std::nullopt, std::nullopt}},
        {400,
         "This model's maximum context length is 8192",
         std::nullopt,
         {Code::contextExceeded, false, std::nullopt, std::nullopt}},
        {400, "rate limit reached", std::nullopt, {Code::protocolViolation, false, std::nullopt, std::nullopt}},
        {503, "no_upstream_key for model", std::nullopt, {Code::noUpstreamKey, false, std::nullopt, std::nullopt}},
        {503, "busy", 5.0, {Code::transport, true, 5.0, std::nullopt}},
        {404, "LOGIN_EXPIRED", std::nullopt, {Code::auth, false, std::nullopt, AIAuthSubcode::loginExpired}},
        {404, "nothing", std::nullopt, {Code::unknown, false, std::nullopt, std::nullopt}},
        {600, "nothing", std::nullopt, {Code::unknown, false, std::nullopt, std::nullopt}},
        {std::nullopt, "insufficient_quota", std::nullopt, {Code::unknown, false, std::nullopt, std::nullopt}},
        {std::nullopt,
         "upstream said HTTP 429：busy",
         std::nullopt,
         {Code::rateLimited, true, std::nullopt, std::nullopt}},
        {std::nullopt,
         "code 813020 from upstream",
         std::nullopt,
         {Code::rateLimited, true, std::nullopt, std::nullopt}},
        {std::nullopt, "Connection reset by peer", std::nullopt, {Code::transport, true, std::nullopt, std::nullopt}},
        {std::nullopt, "上下文超限", std::nullopt, {Code::contextExceeded, false, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output; a missing status is shown as 0.
        SCOPED_TRACE(c.text.value_or("(none)") + " " + std::to_string(c.status.value_or(0)));
        EXPECT_EQ(AIProviderFailureClassifier::classify(c.status, c.text, c.retryAfter), c.expected);
    }
}

TEST(AIProviderFailureClassifierTest, ErrorsByType) {
    // Passes each error as a plain std::exception reference, so the classifier has to find the
    // real type at run time.
    auto classify = [](const std::exception& e) { return AIProviderFailureClassifier::classify(e); };
    EXPECT_EQ(classify(AIStreamIdleTimeoutError(90.7)).code, Code::streamIdle);
    EXPECT_TRUE(classify(AIStreamIdleTimeoutError(90.7)).retryable);
    EXPECT_EQ(classify(AIHTTPStatusError(429, 120.0, "")),
              (AIProviderFailure{Code::rateLimited, true, 120.0, std::nullopt}));
    EXPECT_EQ(classify(AIStreamInlineError("rate_limited", "", "")).code, Code::rateLimited);
    // Inline codes ignore case too, and an auth code also yields its subcode.
    EXPECT_EQ(classify(AIStreamInlineError("TOKEN_REVOKED", "", "")),
              (AIProviderFailure{Code::auth, false, std::nullopt, AIAuthSubcode::tokenRevoked}));
    EXPECT_EQ(classify(AIStreamInlineError("upstream_error", "x", "")).code, Code::transport);
    // The message built here is "HTTP 401：无响应体". With no inline code to go by, the status is read
    // back out of that text, so changing the what() format would break this path.
    EXPECT_EQ(classify(AIStreamInlineError(std::nullopt, AIHTTPStatusError(401, std::nullopt, "").what(), "")).code,
              Code::auth);
    // Failures to reach or keep a connection are the network errors worth retrying.
    for (auto code : {NetworkErrorCode::timedOut, NetworkErrorCode::cannotFindHost, NetworkErrorCode::dnsLookupFailed,
                      NetworkErrorCode::cannotConnectToHost, NetworkErrorCode::networkConnectionLost,
                      NetworkErrorCode::notConnectedToInternet})
        EXPECT_EQ(classify(NetworkError(code)), (AIProviderFailure{Code::transport, true, std::nullopt, std::nullopt}));
    // A cancellation must never look like a dropped connection, or an aborted turn would be retried.
    EXPECT_EQ(classify(NetworkError(NetworkErrorCode::cancelled, "connection reset")).code, Code::unknown);
    EXPECT_EQ(classify(CancelledError()).code, Code::unknown);
    // A network error outside the list above isn't assumed to be transient.
    EXPECT_EQ(classify(NetworkError(NetworkErrorCode::badServerResponse)).code, Code::unknown);
    // An exception of no special type is judged by its message.
    EXPECT_EQ(classify(std::runtime_error("The request timed out.")).code, Code::transport);
    // Bypasses the lambda, which needs a real exception. A null pointer must be caught before any
    // rethrow, since rethrowing null is undefined.
    EXPECT_EQ(AIProviderFailureClassifier::classify(std::exception_ptr()).code, Code::unknown);
}

TEST(AIProviderFailureTest, Descriptions) {
    // Seconds are cut, not rounded: 90.7 prints as 90.
    EXPECT_STREQ(AIStreamIdleTimeoutError(90.7).what(), "流空闲超时（90 秒无增量）");
    // An empty body is replaced by a placeholder, so the text never ends at the colon.
    EXPECT_STREQ(AIHTTPStatusError(502, std::nullopt, "").what(), "HTTP 502：无响应体");
    EXPECT_STREQ(AIHTTPStatusError(500, std::nullopt, "oops").what(), "HTTP 500：oops");
    // The message is preferred, then the code in brackets, then the bare label; the three inline
    // cases here cover each step.
    EXPECT_STREQ(AIStreamInlineError("E1", "", "").what(), "流内错误（E1）");
    EXPECT_STREQ(AIStreamInlineError(std::nullopt, "", "").what(), "流内错误");
    EXPECT_STREQ(AIStreamInlineError("E1", "msg", "").what(), "msg");
}

TEST(AIProviderFailureTest, WireNamesHintsAndShapeViolations) {
    // Walks the shared list, so a code added there is checked for a matching name in both
    // directions.
    for (auto code : allAIProviderFailureCodes) EXPECT_EQ(providerFailureCodeFromString(toString(code)), code);
    EXPECT_FALSE(providerFailureCodeFromString("Quota"));
    // The status is found in the middle of a sentence, not just at its start.
    EXPECT_EQ(AIProviderFailureClassifier::httpStatusHint("failed: http 503 upstream"), 503);
    EXPECT_FALSE(AIProviderFailureClassifier::httpStatusHint("HTTP 503"));  // the classifier lower-cases first
    // The subcode may stand anywhere in the text.
    EXPECT_EQ(detectAuthSubcode("x no_token y"), AIAuthSubcode::noToken);
    EXPECT_TRUE(AIProviderFailureClassifier::isMessageShapeViolation(
        "Messages with role 'tool' must be a response to a preceding message with \"tool_calls\""));
    // Absent text is a plain no, so callers needn't test for it first.
    EXPECT_FALSE(AIProviderFailureClassifier::isMessageShapeViolation(std::nullopt));
    // Agrees with the cancellation result in ErrorsByType; if this became true, an aborted request
    // could look retryable.
    EXPECT_FALSE(AIProviderFailureClassifier::networkTransientFailure(NetworkErrorCode::cancelled));
}

}  // namespace
}  // namespace qarn
