/*
 * Handles the chat page's model-supply commands: providers, model choice, reasoning, supply mode,
 * the local engine and the connectivity test. A handler reads its fields through settings_payload,
 * refuses with a text before touching anything, then writes to the SettingsStore and passes the
 * change on to the session or engine if one was given. Two kinds of work leave the calling thread:
 * the capability probe, whose outcome is dropped, and the connectivity request, whose outcome
 * returns through MainLoop. The store holds both the provider list and the active endpoint, key
 * and model copied from the selected provider, so changes to that provider have to reach both
 * places.
 */
#include "ui/chat/ChatSettingsCommandCore.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "ai/transport/AICapabilityProbe.h"
#include "ai/transport/LocalAIEngineViewModel.h"
#include "model/settings/SettingsStore.h"
#include "platform/HTTPClient.h"
#include "platform/MainLoop.h"
#include "platform/URLParts.h"
#include "platform/UUID.h"
#include "platform/WorkerPool.h"
#include "ui/chat/ChatSettingsPayload.h"

namespace qarn {

namespace {

// Guards the override below. Being a function-local static, it is built on first use and does not
// depend on the initialization order of other globals.
std::mutex& capabilityProbeMutex() {
    static std::mutex mutex;
    return mutex;
}

// An empty function means that no override is set and the real probe runs. Read or write it only
// with capabilityProbeMutex held.
ChatSettingsCommandCore::Probe& capabilityProbeOverride() {
    static ChatSettingsCommandCore::Probe probe;
    return probe;
}

// Started and forgotten: the probe is silent whatever it finds.
void startCapabilityProbe(const std::string& model, const std::string& endpoint, const std::string& apiKey) {
    // The override is copied under the lock and called after the lock is released, so a probe that
    // itself calls setProbeForTesting does not deadlock.
    ChatSettingsCommandCore::Probe probe;
    {
        std::lock_guard lock(capabilityProbeMutex());
        probe = capabilityProbeOverride();
    }
    // An override runs synchronously on the calling thread, unlike the real probe, so its effects
    // are there when the handler returns.
    if (probe) return probe(model, endpoint, apiKey);
    // The strings are captured by value because the caller's references may be gone by the time
    // the job runs.
    WorkerPool::shared().submit([model, endpoint, apiKey] {
        try {
            AICapabilityProbe::probeAndRegisterIfUnknown(model, endpoint, apiKey);
        } catch (const std::exception&) {}
    });
}

// Returns a pointer into the store's own list, or nullptr for an unknown id. It is valid only
// until that list changes, so handlers that write to the store copy the provider first.
const AICloudProvider* providerWithID(const SettingsStore& store, const std::string& id) {
    const auto& providers = store.settings().cloudProviders;
    const auto found = std::find_if(providers.begin(), providers.end(),
                                    [&](const AICloudProvider& p) { return p.id() == id; });
    return found == providers.end() ? nullptr : &*found;
}

// Keeps order and duplicates and drops only empty strings: "a", "", "b" becomes "a", "b".
std::vector<std::string> withoutEmptyEntries(const std::vector<std::string>& list) {
    std::vector<std::string> kept;
    for (const auto& entry : list)
        if (!entry.empty()) kept.push_back(entry);
    return kept;
}

// Looks at the first four characters only, which covers both http and https, and is
// case-sensitive. The scheme and host are checked later, in modelsURL, when a connectivity test
// needs them.
bool startsWithHTTPText(const std::string& text) { return text.rfind("http", 0) == 0; }

// Reads all it needs from the provider before submitting the job, so the reference into the store
// need not outlive this call. A bad address is reported through the callback at once, with status
// 0 and latency 0, not as a refused command.
void runConnectivityRequest(const AICloudProvider& provider, ChatSettingsCommandCore::ConnectivityCallback onResult) {
    const std::string id = provider.id();
    const auto url = ChatSettingsCommandCore::modelsURL(provider.endpoint);
    if (!url) {
        if (onResult) onResult(id, false, 0, 0, std::string("端点 URL 非法"));
        return;
    }
    HTTPRequest request;
    request.method = "GET";
    request.url = *url;
    request.connectTimeout = ChatSettingsCommandCore::connectivityTimeout;
    request.idleTimeout = ChatSettingsCommandCore::connectivityTimeout;
    // The transport never forwards the Authorization header to another host or scheme, and
    // follows only http and https.
    request.maxRedirects = ChatSettingsCommandCore::connectivityRedirects;
    // Without a key the header is left out entirely, so a server that needs no key does not
    // receive an empty bearer token.
    if (!provider.apiKey.empty()) request.headers.emplace_back("Authorization", "Bearer " + provider.apiKey);
    // The clock starts before the job is queued, so the reported latency includes any wait for a
    // free worker as well as the transfer.
    const auto start = std::chrono::steady_clock::now();
    WorkerPool::shared().submit([id, request = std::move(request), start, onResult = std::move(onResult)] {
        int status = 0;
        std::optional<std::string> error;
        try {
            // The status is all that counts: the transfer stops at the head.
            const auto result = HTTPClient::perform(
                request, [](const HTTPResponseHead&) { return false; }, [](std::string_view) { return true; });
            status = result.head.status;
        } catch (const std::exception& failure) {
            // Status stays 0 here, because it is assigned only after perform has returned. The
            // exception ends in this job and becomes the callback's error text.
            error = failure.what();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const int64_t latency = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        // An answer outside 200 to 299 is not ok but carries no error text: a 401 arrives as ok
        // false, status 401 and no error. Error text stands for a failed transfer.
        const bool ok = !error && status >= 200 && status <= 299;
        // Everything is captured by copy, since the worker job's locals are gone when the main
        // loop runs this.
        MainLoop::post([=] {
            if (onResult) onResult(id, ok, status, latency, error);
        });
    });
}

}  // namespace

// --- Model supply

ChatSettingsCommandCore::Result ChatSettingsCommandCore::providerAdd(const Json& p, SettingsStore& store) {
    const auto name = settings_payload::text(p, "name");
    if (!name || name->empty()) return "provider.add 需非空 name";
    const std::string endpoint = settings_payload::trimmedText(p, "endpoint").value_or("");
    const std::string model = settings_payload::trimmedText(p, "model").value_or("");
    const bool draft = endpoint.empty() && model.empty();
    if (!draft && (!startsWithHTTPText(endpoint) || model.empty()))
        return "provider.add 需 endpoint(http)/model 成对（或均留空=自定义草稿）";
    const std::string apiKey = settings_payload::text(p, "apiKey").value_or("");
    const auto models = withoutEmptyEntries(
        settings_payload::textList(p, "models").value_or(std::vector<std::string>{}));
    // The random id is what the other provider commands later use to find this entry.
    store.upsertCloudProvider(AICloudProvider(UUID::random().string(), *name, endpoint, apiKey, model, models));
    // A draft has nothing to probe, and in qarn mode the model is chosen by the service, so
    // neither starts a probe.
    if (!draft && store.settings().aiSupplyMode != AISupplyMode::qarn) startCapabilityProbe(model, endpoint, apiKey);
    return std::nullopt;
}

// Patches one provider. A missing, empty or wrongly typed field keeps its stored value, so this
// command cannot blank a name or key, and an endpoint that does not start with http is passed over
// without an error.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::providerUpdate(const Json& p, SettingsStore& store) {
    const auto id = settings_payload::text(p, "id");
    const AICloudProvider* found = id ? providerWithID(store, *id) : nullptr;
    if (!found) return "provider.update 无此 provider id";
    // Work on a copy: found points into the store's list, which the upsert below changes.
    AICloudProvider copy = *found;
    if (const auto name = settings_payload::text(p, "name"); name && !name->empty()) copy.name = *name;
    // Stored as an added provider's endpoint is, so that the active copy is a usable address.
    if (const auto endpoint = settings_payload::trimmedText(p, "endpoint"); endpoint && startsWithHTTPText(*endpoint))
        copy.endpoint = AICloudProvider::normalizeEndpoint(*endpoint);
    if (const auto apiKey = settings_payload::text(p, "apiKey"); apiKey && !apiKey->empty()) copy.apiKey = *apiKey;
    if (const auto model = settings_payload::text(p, "model"); model && !model->empty()) copy.model = *model;
    if (const auto models = settings_payload::textList(p, "models"); models && !models->empty())
        copy.availableModels = withoutEmptyEntries(*models);
    store.upsertCloudProvider(copy);
    // The active copies follow, so a rotated key or a moved endpoint takes effect at once.
    if (store.settings().selectedCloudProviderID == *id) {
        // Looked up again after the upsert, so that the active fields take what the store now
        // holds and the earlier pointer is not reused.
        if (const AICloudProvider* stored = providerWithID(store, *id)) {
            // Copied because the pointer leads into the same settings that the update callback is
            // changing.
            const AICloudProvider active = *stored;
            store.update([&](AppSettings& s) {
                s.aiEndpoint = active.endpoint;
                s.aiApiKey = active.apiKey;
                s.aiModel = active.model;
            });
            store.save();
        }
    }
    return std::nullopt;
}

// Only a missing or non-string id is refused here. The store's removal gives this handler no
// answer, so the command reports success for an id that matches no provider too.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::providerRemove(const Json& p, SettingsStore& store) {
    const auto id = settings_payload::text(p, "id");
    if (!id) return "provider.remove 需 id";
    store.removeCloudProvider(*id);
    return std::nullopt;
}

// Makes a stored provider the active one. Its endpoint, key and model are copied into the active
// fields together with the selected id, so the four belong to one provider.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::providerActivate(const Json& p, SettingsStore& store,
                                                                          AISession* activeSession,
                                                                          LocalAIEngineViewModel* engine) {
    const auto id = settings_payload::text(p, "id");
    const AICloudProvider* found = id ? providerWithID(store, *id) : nullptr;
    if (!found) return "provider.activate 无此 provider id";
    const AICloudProvider provider = *found;
    // The provider was copied above because this call receives the store and may change it. It
    // comes before the update, so the provider's values are the last ones written.
    if (engine) engine->switchToCloud(store);
    store.update([&](AppSettings& s) {
        s.selectedCloudProviderID = provider.id();
        s.aiEndpoint = provider.endpoint;
        s.aiApiKey = provider.apiKey;
        s.aiModel = provider.model;
    });
    store.save();
    // A running session is told separately, after the settings are saved.
    if (activeSession) activeSession->setModel(provider.model);
    if (store.settings().aiSupplyMode != AISupplyMode::qarn)
        startCapabilityProbe(provider.model, provider.endpoint, provider.apiKey);
    return std::nullopt;
}

// Puts the named providers first, in the given order, and the rest behind them in their old order,
// so an incomplete list loses no provider. With A, B, C stored and ids C, X, C, A, the unknown X
// and the second C are skipped and the result is C, A, B.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::providerReorder(const Json& p, SettingsStore& store) {
    const auto ids = settings_payload::textList(p, "ids");
    if (!ids || ids->empty() || std::any_of(ids->begin(), ids->end(), [](const auto& id) { return id.empty(); }))
        return "provider.reorder 需非空 ids 字符串数组";
    const auto& providers = store.settings().cloudProviders;
    std::vector<AICloudProvider> ordered;
    std::set<std::string> named;
    for (const auto& id : *ids) {
        // A repeated id must be skipped, or the provider would be stored twice.
        if (!named.insert(id).second) continue;
        if (const AICloudProvider* provider = providerWithID(store, id)) ordered.push_back(*provider);
    }
    // This still reads the old list. The new one consists of copies and replaces it only in the
    // update below.
    for (const auto& provider : providers)
        if (!named.count(provider.id())) ordered.push_back(provider);
    store.update([&](AppSettings& s) { s.cloudProviders = std::move(ordered); });
    store.save();
    return std::nullopt;
}

// Sets or clears the override for one model name. Setting replaces the whole entry and does not
// merge: if a stored entry has maxOutputTokens and the payload gives only contextWindow,
// maxOutputTokens becomes unset.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::modelOverride(const Json& p, SettingsStore& store) {
    const auto model = settings_payload::text(p, "model");
    if (!model || model->empty()) return "model.override 需非空 model";
    // A missing or unusable clear compares unequal to true and so falls through to setting the
    // entry.
    if (settings_payload::boolean(p, "clear") == true) {
        store.update([&](AppSettings& s) { s.aiModelOverrides.erase(*model); });
        store.save();
        return std::nullopt;
    }
    AIModelOverride entry;
    entry.contextWindow = settings_payload::integer(p, "contextWindow");
    entry.maxOutputTokens = settings_payload::integer(p, "maxOutputTokens");
    // Takes a boolean or any number, so 1 and 2 both mean true. The stricter boolean reader would
    // give none for 2.
    entry.supportsImage = settings_payload::numberAsBoolean(p, "supportsImage");
    store.update([&](AppSettings& s) { s.aiModelOverrides[*model] = entry; });
    store.save();
    return std::nullopt;
}

// Switches the model, and the provider too when providerId is given. The model is checked before
// the provider is activated, so a refusal leaves the active provider as it was.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::switchModel(const Json& p, SettingsStore& store,
                                                                     AISession* activeSession) {
    if (store.settings().aiSupplyMode == AISupplyMode::qarn) return "qarn 档模型由服务端选择，不能切换";
    const auto model = settings_payload::text(p, "model");
    if (!model || model->empty()) return "switchModel 需非空 model";
    if (const auto providerID = settings_payload::text(p, "providerId")) {
        if (providerID->empty()) return "switchModel providerId 需非空 string";
        // Activation doubles as the existence check. It has to succeed before the model is
        // recorded on that provider.
        if (!store.activateCloudProvider(*providerID)) return "switchModel 无此 provider id";
        store.updateCloudProviderModel(*providerID, *model);
    }
    // With a session the model goes through the session alone; this handler writes aiModel itself
    // only when there is none.
    if (activeSession) {
        activeSession->setModel(*model);
    } else {
        store.update([&](AppSettings& s) { s.aiModel = *model; });
        store.save();
    }
    return std::nullopt;
}

// Effort is required and mode is optional; without a mode the current one stays. As in
// switchModel, the values go to the session if there is one and otherwise straight to the store.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::setReasoning(const Json& p, SettingsStore& store,
                                                                      AISession* activeSession) {
    const auto effort = settings_payload::text(p, "effort");
    if (!effort || effort->empty()) return "setReasoning 需非空 effort";
    const auto mode = settings_payload::text(p, "mode");
    if (mode && mode->empty()) return "setReasoning mode 需非空 string";
    if (activeSession) {
        if (mode) activeSession->setReasoning(*mode);
        activeSession->setReasoningEffort(*effort);
    } else {
        store.update([&](AppSettings& s) {
            if (mode) s.aiReasoning = *mode;
            s.aiReasoningEffort = *effort;
        });
        store.save();
    }
    return std::nullopt;
}

// An unknown or missing mode name is refused before the engine is touched. Choosing local only
// stores the mode here; localEngineUpdate is the handler that starts the engine.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::aiSupplySet(const Json& p, SettingsStore& store,
                                                                     LocalAIEngineViewModel* engine) {
    const auto text = settings_payload::text(p, "mode");
    const auto mode = text ? aiSupplyModeFromString(*text) : std::nullopt;
    if (!mode) return "aiSupply.set mode 只接受 qarn|byok|local";
    // Leaving local supply hands the engine over before the new mode is stored, so the mode
    // written below has the last word.
    if (*mode != AISupplyMode::local && engine) engine->switchToCloud(store);
    store.update([&](AppSettings& s) { s.aiSupplyMode = *mode; });
    store.save();
    return std::nullopt;
}

// Patches the local engine's settings, then brings a running engine in line with them. A
// contextSize of 4096.9 is cut to 4096; 0.5 is cut to 0 and refused; 1e30 has no integer value and
// is refused too; a string counts as not given.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::localEngineUpdate(const Json& p, SettingsStore& store,
                                                                           LocalAIEngineViewModel* engine) {
    const auto enabled = settings_payload::boolean(p, "enabled");
    const auto modelPath = settings_payload::text(p, "modelPath");
    const auto contextSize = settings_payload::integer(p, "contextSize");
    // A size beyond the integers is no positive integer either.
    const bool contextSizeUnusable = !contextSize && settings_payload::isNumber(p, "contextSize");
    const auto contextAuto = settings_payload::boolean(p, "contextAuto");
    if (!enabled && !modelPath && !contextSize && !contextAuto && !contextSizeUnusable)
        return "localEngine.update 需至少一个补丁字段";
    if (contextSizeUnusable || (contextSize && *contextSize <= 0)) return "localEngine.update contextSize 需正整数";
    store.update([&](AppSettings& s) {
        if (enabled) s.localAIEngine.enabled = *enabled;
        if (modelPath) s.localAIEngine.modelPath = *modelPath;
        if (contextSize) s.localAIEngine.contextSize = *contextSize;
        if (contextAuto) s.localAIEngine.contextAuto = *contextAuto;
    });
    store.save();
    if (engine) {
        // Has to follow the update, because the enabled flag and the settings handed to start must
        // be the patched ones.
        const auto action = engineAction(enabled, store.settings().localAIEngine.enabled);
        // Start and restart take the same path: start is called with the new settings, with no
        // separate stop before it.
        if (action == EngineAction::start || action == EngineAction::restart)
            engine->start(store.settings().localAIEngine);
        else if (action == EngineAction::stop) engine->stop();
    }
    return std::nullopt;
}

// An explicit enabled in the patch decides alone. Otherwise an enabled engine restarts to pick up
// the changed settings, and a disabled one is left alone: a patch with only contextSize gives
// restart when enabled and none when disabled.
std::optional<ChatSettingsCommandCore::EngineAction> ChatSettingsCommandCore::engineAction(
    std::optional<bool> patchEnabled, bool settingsEnabled) {
    if (patchEnabled) return *patchEnabled ? EngineAction::start : EngineAction::stop;
    if (settingsEnabled) return EngineAction::restart;
    return std::nullopt;
}

// No error text means only that the provider exists. Whether it can be reached, or has a usable
// address at all, comes through the callback.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::connectivityTest(const Json& p, SettingsStore& store,
                                                                          ConnectivityCallback onResult) {
    const auto id = settings_payload::text(p, "providerId");
    const AICloudProvider* found = id ? providerWithID(store, *id) : nullptr;
    if (!found) return "connectivity.test 无此 provider id";
    runConnectivityRequest(*found, std::move(onResult));
    return std::nullopt;
}

std::optional<std::string> ChatSettingsCommandCore::modelsURL(const std::string& endpoint) {
    std::string base = endpoint;
    // The slash goes first, because the suffix test below would miss an ending of
    // "/chat/completions/". That way a path of "/v1/chat/completions/" becomes "/v1/models", and
    // plain "/v1" gives the same.
    if (!base.empty() && base.back() == '/') base.pop_back();
    static const std::string completions = "/chat/completions";
    // The size test keeps the subtraction from wrapping below zero for a short endpoint.
    if (base.size() >= completions.size() &&
        base.compare(base.size() - completions.size(), completions.size(), completions) == 0)
        base.erase(base.size() - completions.size());
    std::string url = base + "/models";
    const auto parts = URLParts::parse(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return std::nullopt;
    return url;
}

// Affects probes started from now on; one that has already copied the earlier override still runs
// it.
void ChatSettingsCommandCore::setProbeForTesting(Probe probe) {
    std::lock_guard lock(capabilityProbeMutex());
    capabilityProbeOverride() = std::move(probe);
}

}  // namespace qarn
