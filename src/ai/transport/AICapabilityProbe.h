#pragma once
// Finds out once how an unknown model takes its reasoning switch (a "thinking" object, a
// "reasoning_effort" text, or neither) with tiny test requests, and registers what it learned as
// a run-time capability override of the engine.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ai/engine/AIEngineModelCapability.h"
#include "platform/HTTPClient.h"

namespace qarn::AICapabilityProbe {

struct Result {
    AIEngineModelCapability::ReasoningParam reasoningParam = AIEngineModelCapability::ReasoningParam::none;
    bool operator==(const Result&) const = default;
};

// Sends a prepared test request; returns the status and the body. May throw.
using Sender = std::function<std::pair<int, std::string>(const HTTPRequest& request)>;

inline constexpr double requestTimeout = 10;

// Tries "thinking", then "reasoningEffort". A 2xx accepts a candidate and a 400 or 422 refuses it;
// both are remembered per endpoint, model and candidate for the process. Anything else (another
// status, a failed send, an endpoint that is no URL) proves nothing and is not remembered. Two
// probes of one endpoint and model at the same time share one run. Never throws.
Result probeReasoning(std::string_view endpoint, std::string_view apiKey, std::string_view model,
                      const Sender& send = nullptr);

// For a model the engine does not know and holds no override for: probes and registers the
// capability of the result. A probe that proved nothing registers nothing, so a wrong key or
// address does not fix the model's capability for the rest of the process.
void probeAndRegisterIfUnknown(std::string_view model, std::string_view endpoint, std::string_view apiKey,
                               const Sender& send = nullptr);

// The capability registered for a probe's result.
AIEngineModelCapability registeredCapability(AIEngineModelCapability::ReasoningParam param);

// Empties the probe cache.
void resetForTesting();

}  // namespace qarn::AICapabilityProbe
