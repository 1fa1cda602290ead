/*
 * Learns a model's reasoning parameter by posting small chat requests and reading only the status
 * of the answer. Both probing entry points go through sharedProbe, which lets one caller per
 * endpoint and model do the run while the others wait on its future. The run itself walks the
 * candidates in order and uses stored verdicts before it sends anything. One process-wide state
 * holds the verdicts and the current runs; its mutex is taken for map access only, never across a
 * request.
 */
#include "ai/transport/AICapabilityProbe.h"

#include <future>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "platform/URLParts.h"

namespace qarn::AICapabilityProbe {

using Param = AIEngineModelCapability::ReasoningParam;

namespace {

struct ProbeState {
    std::mutex mutex;
    std::map<std::string, bool> cache;  // "<endpoint>#<model>#<candidate>" -> accepted
    // Probes running now, by "<endpoint>#<model>"; none when the run proved nothing.
    std::map<std::string, std::shared_future<std::optional<Result>>> running;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
ProbeState& probeState() {
    static ProbeState state;
    return state;
}

// An empty result means no verdict is stored yet, which differs from a stored false: false skips
// the candidate, empty leads to a request.
std::optional<bool> cachedVerdict(const std::string& key) {
    auto& state = probeState();
    std::lock_guard lock(state.mutex);
    const auto found = state.cache.find(key);
    if (found == state.cache.end()) return std::nullopt;
    return found->second;
}

void storeVerdict(const std::string& key, bool accepted) {
    auto& state = probeState();
    std::lock_guard lock(state.mutex);
    state.cache[key] = accepted;
}

std::pair<int, std::string> sendOverHTTP(const HTTPRequest& request) {
    // The status is all that counts: the transfer stops at the head.
    const auto result = HTTPClient::perform(
        request, [](const HTTPResponseHead&) { return false; }, [](std::string_view) { return true; });
    return {result.head.status, {}};
}

// None when nothing was proved: no candidate accepted and at least one left undecided.
std::optional<Result> runProbe(const std::string& endpoint, const std::string& apiKey, const std::string& model,
                               const Sender& send) {
    // Set when a candidate gives no verdict. With 401 for the first and 400 for the second, the
    // run returns nothing; with 400 for both it returns Param::none as a proven result.
    bool undecided = false;
    for (const Param candidate : {Param::thinking, Param::reasoningEffort}) {
        const std::string key = endpoint + "#" + model + "#" + toString(candidate);
        // A stored acceptance ends the run without a request, while a stored refusal moves on to
        // the next candidate.
        if (const auto verdict = cachedVerdict(key)) {
            if (*verdict) return Result{candidate};
            continue;
        }
        if (!URLParts::parse(endpoint)) {
            undecided = true;
            continue;
        }
        // One token and no streaming keep the reply tiny; the only field that differs between the
        // two candidates is the one added below.
        Json body{{"model", model},
                  {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                  {"max_tokens", 1},
                  {"stream", false}};
        if (candidate == Param::thinking) body["thinking"] = Json{{"type", "enabled"}};
        else body["reasoning_effort"] = "low";
        HTTPRequest request;
        request.method = "POST";
        request.url = endpoint;
        request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}};
        request.connectTimeout = requestTimeout;
        request.idleTimeout = requestTimeout;
        try {
            request.body = body.dump();
        } catch (const std::exception&) {
            request.body.clear();
        }
        int status = -1;
        try {
            // An empty Sender tests as false, so the default argument selects real HTTP. Only the
            // status is used from either.
            status = send ? send(request).first : sendOverHTTP(request).first;
        } catch (const std::exception&) {
            undecided = true;
            continue;
        }
        if (status >= 200 && status <= 299) {
            storeVerdict(key, true);
            return Result{candidate};
        }
        // Only a refusal of the request's shape says the parameter is unknown; a wrong key, a
        // wrong path, a rate limit or a server fault says nothing about it.
        if (status == 400 || status == 422) {
            storeVerdict(key, false);
            continue;
        }
        // Statuses such as 401, 404, 429 or 500 end here. The loop still goes on, because a later
        // candidate that is accepted settles the run.
        undecided = true;
    }
    if (undecided) return std::nullopt;
    return Result{Param::none};
}

std::optional<Result> sharedProbe(std::string_view endpoint, std::string_view apiKey, std::string_view model,
                                  const Sender& send) {
    const std::string runKey = std::string(endpoint) + "#" + std::string(model);
    auto& state = probeState();
    std::promise<std::optional<Result>> promise;
    std::shared_future<std::optional<Result>> future;
    bool owner = false;
    {
        // Lookup and insertion share one lock, so exactly one of several simultaneous callers
        // becomes the owner.
        std::lock_guard lock(state.mutex);
        const auto found = state.running.find(runKey);
        if (found != state.running.end()) {
            future = found->second;
        } else {
            future = promise.get_future().share();
            state.running.emplace(runKey, future);
            owner = true;
        }
    }
    // The wait happens after the lock is released; the owner needs the same mutex to store
    // verdicts and to remove the run, so waiting under it would deadlock.
    if (!owner) return future.get();
    std::optional<Result> result;
    // A failure becomes an empty result here so that the removal and set_value below are still
    // reached and the waiting callers are released.
    try {
        result = runProbe(std::string(endpoint), std::string(apiKey), std::string(model), send);
    } catch (const std::exception&) {
        result.reset();
    }
    {
        // The run is removed before its value is published. A caller arriving in between starts a
        // new run, which finds any stored verdicts; callers already holding the future still get
        // this value.
        std::lock_guard lock(state.mutex);
        state.running.erase(runKey);
    }
    promise.set_value(result);
    return result;
}

}  // namespace

Result probeReasoning(std::string_view endpoint, std::string_view apiKey, std::string_view model, const Sender& send) {
    // An unproved run looks like Param::none to this caller. probeAndRegisterIfUnknown calls
    // sharedProbe directly because it has to tell the two apart.
    return sharedProbe(endpoint, apiKey, model, send).value_or(Result{Param::none});
}

AIEngineModelCapability registeredCapability(Param param) {
    AIEngineModelCapability capability = AIEngineModelCapability::defaultCapability();
    capability.reasoningParam = param;
    switch (param) {
        case Param::none: capability.displayNote = "已探测：无思考参数"; break;
        case Param::thinking: capability.displayNote = "已探测：支持 thinking 思考参数"; break;
        case Param::reasoningEffort: capability.displayNote = "已探测：支持 reasoning_effort"; break;
    }
    return capability;
}

void probeAndRegisterIfUnknown(std::string_view model, std::string_view endpoint, std::string_view apiKey,
                               const Sender& send) {
    // A model counts as unknown when its capability equals the default one. This and the override
    // check come first, so a known model costs no request.
    if (AIEngineModelCapability::forModel(model) != AIEngineModelCapability::defaultCapability()) return;
    if (AIEngineModelCapability::runtimeOverride(model)) return;
    const auto result = sharedProbe(endpoint, apiKey, model, send);
    if (!result) return;
    AIEngineModelCapability::setRuntimeOverride(model, registeredCapability(result->reasoningParam));
}

void resetForTesting() {
    auto& state = probeState();
    // Only verdicts are dropped; runs in progress stay listed until their owners remove them.
    std::lock_guard lock(state.mutex);
    state.cache.clear();
}

}  // namespace qarn::AICapabilityProbe
