#pragma once
// The sign-in and sign-out commands behind the account dialogs. They belong to the chat panel's
// settings commands, which sit above this folder: the chat side fills this table at start-up and
// the sign-in model and the account entry call through it. Main thread only.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/QarnAccountClient.h"
#include "account/QarnAccountSession.h"
#include "platform/Json.h"

namespace qarn {

class SettingsStore;

struct QarnAccountCommands {
    struct SendCodeOutcome {
        enum class Kind { failed, sent, captchaRequired, dailyCap };
        Kind kind = Kind::sent;
        std::string text;  // with `failed` only: the user-facing reason

        static SendCodeOutcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
        static SendCodeOutcome sent() { return {Kind::sent, {}}; }
        static SendCodeOutcome captchaRequired() { return {Kind::captchaRequired, {}}; }
        static SendCodeOutcome dailyCap() { return {Kind::dailyCap, {}}; }
        bool operator==(const SendCodeOutcome&) const = default;
    };
    using Client = std::shared_ptr<QarnAccountClient>;
    using LoginResult = std::function<void(bool success, std::optional<std::string> text)>;

    // Each checks the payload at once: a returned text is a refusal (nothing sent, no callback);
    // none means the callback follows exactly once on the main thread.
    using SendCode = std::function<std::optional<std::string>(const Json& payload, SettingsStore& store, Client client,
                                                              std::function<void(SendCodeOutcome)> onResult)>;
    using Login = std::function<std::optional<std::string>(const Json& payload, SettingsStore& store, Client client,
                                                           LoginResult onResult)>;
    // Never refuses; reports once, when the session is already signed out.
    using Logout = std::function<void(const Json& payload, SettingsStore& store, Client client, LoginResult onResult)>;

    SendCode sendCode;
    Login login;
    Logout logout;

    // The table the dialogs use. Until the chat side installs its own, `sendCode` and `login` are
    // empty (the dialogs then send nothing) and `logout` is signOutLocallyThenTellService.
    static QarnAccountCommands installed();
    // Empty members keep the defaults above.
    static void install(QarnAccountCommands commands);
    static void resetForTesting();

    // Signs the store's session out at once, so that an unreachable service cannot keep the user
    // signed in, then tells the service about the former token off the main thread (its answer is
    // ignored) and calls `onResult(true, none)` on the main loop.
    static void signOutLocallyThenTellService(SettingsStore& store, Client client, LoginResult onResult);

    // The text of a failed account request: the service's own message or status text for its
    // refusal, otherwise "网络错误：" and the error's description.
    static std::string failureText(const std::exception_ptr& error);
};

// The store's session when it is the account session (it is once the account installed its maker).
std::shared_ptr<QarnAccountSession> qarnAccountSession(const SettingsStore& store);

}  // namespace qarn
