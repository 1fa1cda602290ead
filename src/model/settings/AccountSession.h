#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/settings/QarnAIRouteConfig.h"
#include "platform/CredentialStore.h"
#include "platform/Subscription.h"

namespace qarn {

// What the assistant needs of the account session: the sign-in state, the token for the official
// relay, the relay's route configuration and the way to report a refused token. The settings
// store holds the application's one session through it (a QarnAccountSession once the account
// installs its maker). This base is the always signed-out session. Main thread only.
class AccountSession {
public:
    enum class State { loggedOut, loggedIn, tokenInvalid };
    enum class TokenInvalidReason { noToken, badToken, tokenRevoked, loginExpired, unknown };

    virtual ~AccountSession() = default;

    virtual State state() const { return State::loggedOut; }
    virtual std::optional<std::string> currentToken() const { return std::nullopt; }
    virtual std::optional<QarnAIRouteConfig> aiRouteConfig() const { return std::nullopt; }
    // Called with each new route configuration before it is stored.
    virtual Subscription subscribeAIRouteConfig(std::function<void(const std::optional<QarnAIRouteConfig>&)>) {
        return {};
    }

    // The service or the relay refused `refusedToken`: the session drops it and everything learned
    // with it. A token that is no longer the current one (the user signed out, or in again, since
    // the request left) changes nothing; without a token the current one is taken as refused.
    virtual void handleUnauthorized(TokenInvalidReason reason, const std::optional<std::string>& refusedToken) {
        (void)reason;
        (void)refusedToken;
    }
    void handleUnauthorized(TokenInvalidReason reason) { handleUnauthorized(reason, std::nullopt); }

    // Makes sure a route configuration is held before a turn on the official relay (fetching it
    // when missing, or when forced at most once per 2 s, with up to `attempts` requests), then
    // calls `done` on the main thread with whether one is held. Never waits.
    virtual void retryRouteConfigIfNeeded(bool force, int attempts, std::function<void(bool held)> done) {
        (void)force;
        (void)attempts;
        if (done) done(aiRouteConfig().has_value());
    }
};

std::string_view toString(AccountSession::State state);
std::optional<AccountSession::State> accountStateFromString(std::string_view text);
std::string_view toString(AccountSession::TokenInvalidReason reason);
// Exact, case-sensitive match of a raw value ("NO_TOKEN", ..., "unknown").
std::optional<AccountSession::TokenInvalidReason> tokenInvalidReasonFromString(std::string_view text);

struct AccountSessionFactory {
    AccountSessionFactory() = delete;

    using Maker = std::function<std::shared_ptr<AccountSession>(std::shared_ptr<CredentialStore> credentialStore)>;

    // A new signed-out session over the store, made by the installed maker, else the base
    // session. Reads nothing from the store.
    static std::shared_ptr<AccountSession> make(std::shared_ptr<CredentialStore> credentialStore);
    // nullptr restores the default.
    static void setMaker(Maker maker);
};

}  // namespace qarn
