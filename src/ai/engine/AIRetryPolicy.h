#pragma once
// How often and after what wait a failed model request is sent again, and how long each
// attempt's stream may stay silent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ai/engine/AIProviderFailure.h"

namespace qarn {

struct AIRetryPolicy {
    int64_t maxAttempts = 11;
    int64_t rateLimitMaxAttempts = 11;
    double baseDelay = 2.0;
    double maxDelay = 60.0;
    double idleBaseTimeout = 60.0;
    double idleStepSeconds = 30.0;

    static constexpr double retryAfterClampSeconds = 60.0;
    static const AIRetryPolicy standard;
    static const AIRetryPolicy officialRelay;

    AIRetryPolicy() = default;
    // An absent rate-limit limit takes `maxAttempts`; nothing is checked or clamped.
    AIRetryPolicy(int64_t maxAttempts, std::optional<int64_t> rateLimitMaxAttempts, double baseDelay, double maxDelay,
                  double idleBaseTimeout, double idleStepSeconds);
    // QARN_AI_RETRY_MAX, QARN_AI_RETRY_BASE_SECONDS, QARN_AI_RETRY_CAP_SECONDS and
    // QARN_AI_IDLE_TIMEOUT_BASE; a missing or unusable value keeps its default.
    static AIRetryPolicy fromEnvironment(const std::map<std::string, std::string>& env);
    static AIRetryPolicy fromEnvironment();

    bool shouldRetry(const AIProviderFailure& failure, int64_t afterAttempt) const;
    int64_t attemptLimit(AIProviderFailureCode code) const;
    double delay(const AIProviderFailure& failure, int64_t afterAttempt) const;
    double delay(int64_t afterAttempt) const;
    double idleTimeout(int64_t afterAttempt) const;

    // A server's wait within 0...60 s; none when absent or not finite.
    static std::optional<double> clampedRetryAfter(std::optional<double> retryAfterSeconds);

    bool operator==(const AIRetryPolicy&) const = default;
};

}  // namespace qarn
