#pragma once
// The chat page's settings and account commands. Each handler takes the command's JSON payload
// (an object; anything else reads as an empty one), checks all of it before it changes anything
// and returns one error text, or none on success; a refused command changes nothing and sends
// nothing. No exception leaves a handler. Main thread only; network follow-ups run off the main
// thread and report back on it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/QarnAccountCommands.h"
#include "account/QarnWeChatLoginFlow.h"
#include "platform/Json.h"

namespace qarn {

class AISession;
class LocalAIEngineViewModel;
class QarnAccountClient;
class SettingsStore;

struct ChatSettingsCommandCore {
    ChatSettingsCommandCore() = delete;

    using Result = std::optional<std::string>;

    enum class EngineAction { start, stop, restart };

    // --- Model supply

    static Result providerAdd(const Json& payload, SettingsStore& store);
    static Result providerUpdate(const Json& payload, SettingsStore& store);
    static Result providerRemove(const Json& payload, SettingsStore& store);
    static Result providerActivate(const Json& payload, SettingsStore& store, AISession* activeSession,
                                   LocalAIEngineViewModel* engine);
    static Result providerReorder(const Json& payload, SettingsStore& store);
    static Result modelOverride(const Json& payload, SettingsStore& store);
    static Result switchModel(const Json& payload, SettingsStore& store, AISession* activeSession);
    static Result setReasoning(const Json& payload, SettingsStore& store, AISession* activeSession);
    static Result aiSupplySet(const Json& payload, SettingsStore& store, LocalAIEngineViewModel* engine);
    static Result localEngineUpdate(const Json& payload, SettingsStore& store, LocalAIEngineViewModel* engine);

    // Provider id, ok, HTTP status (0 without a response), latency in ms, error text.
    using ConnectivityCallback = std::function<void(const std::string& providerID, bool ok, int status,
                                                    int64_t latencyMs, const std::optional<std::string>& error)>;
    static constexpr double connectivityTimeout = 8;
    static constexpr int connectivityRedirects = 5;
    // The request goes out off the main thread; `onResult` is called once on the main thread, or
    // at once on the calling thread when no address can be formed from the endpoint.
    static Result connectivityTest(const Json& payload, SettingsStore& store, ConnectivityCallback onResult);
    // The models-list address of a chat-completions endpoint: one trailing "/" and then a trailing
    // "/chat/completions" removed, "/models" appended. None unless the result is an absolute http
    // or https address.
    static std::optional<std::string> modelsURL(const std::string& endpoint);

    static std::optional<EngineAction> engineAction(std::optional<bool> patchEnabled, bool settingsEnabled);

    // --- Appearance, behaviour, skills

    static Result appearanceUpdate(const Json& payload, SettingsStore& store,
                                   const std::function<void(const std::string& theme)>& themeApplier);
    static Result aiBehaviorUpdate(const Json& payload, SettingsStore& store, AISession* activeSession);
    static Result skillCreate(const Json& payload, SettingsStore& store);
    static Result skillUpdate(const Json& payload, SettingsStore& store);
    static Result skillDelete(const Json& payload, SettingsStore& store);

    // --- Account
    // A returned text means nothing was sent and the callback is never called; otherwise the
    // callback is called exactly once, on the main thread. Passwords, codes and tokens are never
    // logged.

    using AccountSendCodeOutcome = QarnAccountCommands::SendCodeOutcome;
    using SendCodeCallback = std::function<void(const AccountSendCodeOutcome&)>;
    using LoginCallback = std::function<void(bool ok, const std::optional<std::string>& error)>;

    static constexpr const char* phoneRuleText = "手机号需为中国大陆 11 位（1 开头，不带 +86/空格/连字符）";

    static Result accountSendCode(const Json& payload, SettingsStore& store, std::shared_ptr<QarnAccountClient> client,
                                  SendCodeCallback onResult);
    // On success the session is signed in with the new token (and holds the profile when it could
    // be fetched) before the callback runs.
    static Result accountLogin(const Json& payload, SettingsStore& store, std::shared_ptr<QarnAccountClient> client,
                               LoginCallback onResult);
    // Signs the store's account session out at once, then tells the service in the background
    // (its answer is ignored); the callback follows on the main loop with (true, none). Always
    // none. The payload is not read.
    static Result accountLogout(const Json& payload, SettingsStore& store, std::shared_ptr<QarnAccountClient> client,
                                LoginCallback onResult);
    // Creates and starts the WeChat QR sign-in over the store's account session.
    static std::shared_ptr<QarnWeChatLoginFlow> startWeChatLoginFlow(
        SettingsStore& store, std::shared_ptr<QarnAccountClient> client, double pollInterval,
        std::function<void(const QarnWeChatLoginFlow::Phase&)> onPhase);
    // Puts the three account commands above behind the sign-in dialog and the account entry.
    static void installAccountCommands();

    // --- Test seams

    // Replaces the capability probe started after an add or an activation (model, endpoint, key);
    // nullptr restores the real probe, run on the shared worker pool.
    using Probe = std::function<void(const std::string& model, const std::string& endpoint, const std::string& apiKey)>;
    static void setProbeForTesting(Probe probe);
};

}  // namespace qarn
