/*
 * Decides whether a failed request is sent again, how long to wait first and how long the next
 * stream may stay silent. The methods keep no state: the caller passes the number of attempts
 * already made, and the failure supplies its class, its retryable flag and a possible server wait.
 */
#include "ai/engine/AIRetryPolicy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <locale>
#include <sstream>

#include "platform/Environment.h"
#include "platform/Numeric.h"

namespace qarn {
namespace {

// A real read whole in the C locale; only finite values above 0 count, since an infinite wait or
// cap would make every later conversion of the delay undefined.
std::optional<double> positiveFiniteReal(const std::string& text) {
    // The stream would skip leading blanks, so they are refused here. With the end-of-text test
    // below, "30" is accepted while " 30", "30 " and "30s" are not.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    if (in.fail() || !in.eof()) return std::nullopt;  // out of range, or something left over
    if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
    return value;
}

}  // namespace

// Without a server wait, the pauses here run 2, 4, 8, 16, 32 and then 60 s each, ten in all for 11
// attempts. The relay policy below makes 3 attempts, with pauses of 0.5 and 1 s.
const AIRetryPolicy AIRetryPolicy::standard{11, 11, 2.0, 60.0, 60.0, 30.0};
const AIRetryPolicy AIRetryPolicy::officialRelay{3, 3, 0.5, 2.0, 60.0, 30.0};

AIRetryPolicy::AIRetryPolicy(int64_t maxAttempts, std::optional<int64_t> rateLimitMaxAttempts, double baseDelay,
                             double maxDelay, double idleBaseTimeout, double idleStepSeconds)
    : maxAttempts(maxAttempts), rateLimitMaxAttempts(rateLimitMaxAttempts.value_or(maxAttempts)), baseDelay(baseDelay),
      maxDelay(maxDelay), idleBaseTimeout(idleBaseTimeout), idleStepSeconds(idleStepSeconds) {}

AIRetryPolicy AIRetryPolicy::fromEnvironment(const std::map<std::string, std::string>& env) {
    AIRetryPolicy policy = standard;
    auto lookup = [&](const char* name) -> const std::string* {
        auto found = env.find(name);
        return found == env.end() ? nullptr : &found->second;
    };
    if (const std::string* text = lookup("QARN_AI_RETRY_MAX")) {
        if (auto value = parseSignedDecimal(*text); value && *value > 0) {
            // One variable sets both limits, so an override also replaces the separate limit for
            // quota and rate-limit failures.
            policy.maxAttempts = *value;
            policy.rateLimitMaxAttempts = *value;
        }
    }
    if (const std::string* text = lookup("QARN_AI_RETRY_BASE_SECONDS"))
        if (auto value = positiveFiniteReal(*text)) policy.baseDelay = *value;
    if (const std::string* text = lookup("QARN_AI_RETRY_CAP_SECONDS"))
        if (auto value = positiveFiniteReal(*text)) policy.maxDelay = *value;
    if (const std::string* text = lookup("QARN_AI_IDLE_TIMEOUT_BASE"))
        if (auto value = positiveFiniteReal(*text)) policy.idleBaseTimeout = *value;
    policy.idleStepSeconds = 30.0;
    return policy;
}

AIRetryPolicy AIRetryPolicy::fromEnvironment() {
    std::map<std::string, std::string> env;
    for (const char* name :
         {"QARN_AI_RETRY_MAX", "QARN_AI_RETRY_BASE_SECONDS", "QARN_AI_RETRY_CAP_SECONDS", "QARN_AI_IDLE_TIMEOUT_BASE"})
        if (auto value = environment::get(name)) env[name] = *value;
    return fromEnvironment(env);
}

// The limit counts the first attempt too: with a limit of 3, attempts 1 and 2 may be followed by
// another, attempt 3 may not.
bool AIRetryPolicy::shouldRetry(const AIProviderFailure& failure, int64_t afterAttempt) const {
    return failure.retryable && afterAttempt < attemptLimit(failure.code);
}

int64_t AIRetryPolicy::attemptLimit(AIProviderFailureCode code) const {
    return code == AIProviderFailureCode::quota || code == AIProviderFailureCode::rateLimited ? rateLimitMaxAttempts
                                                                                              : maxAttempts;
}

std::optional<double> AIRetryPolicy::clampedRetryAfter(std::optional<double> retryAfterSeconds) {
    // Infinity and NaN count as no wait at all, so the caller falls back to its own backoff.
    // Finite values are clamped: 120 becomes 60, -5 becomes 0.
    if (!retryAfterSeconds || !std::isfinite(*retryAfterSeconds)) return std::nullopt;
    return std::clamp(*retryAfterSeconds, 0.0, retryAfterClampSeconds);
}

double AIRetryPolicy::delay(const AIProviderFailure& failure, int64_t afterAttempt) const {
    // A server's wait replaces the backoff and ignores `maxDelay`: the relay policy, capped at 2
    // s, still waits 45 s when told to. A wait of 0 means an immediate retry.
    if (auto wait = clampedRetryAfter(failure.retryAfterSeconds)) return *wait;
    return delay(afterAttempt);
}

double AIRetryPolicy::delay(int64_t afterAttempt) const {
    if (afterAttempt <= 0) return baseDelay;
    // In floating point: 2^(n-1) of a large attempt number is infinite, and the cap takes over.
    return std::min(maxDelay, baseDelay * std::pow(2.0, static_cast<double>(afterAttempt - 1)));
}

// Grows by a fixed step without a cap: with the standard values, 60 s after attempt 1, 90 s after
// attempt 2, 120 s after attempt 3.
double AIRetryPolicy::idleTimeout(int64_t afterAttempt) const {
    if (afterAttempt <= 0) return idleBaseTimeout;
    return idleBaseTimeout + idleStepSeconds * static_cast<double>(afterAttempt - 1);
}

}  // namespace qarn
