#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/QarnAccountRecords.h"
#include "account/QarnAccountWire.h"
#include "ai/engine/AIProviderFailure.h"
#include "model/settings/AccountSession.h"
#include "model/settings/QarnAIRouteConfig.h"
#include "platform/CredentialStore.h"
#include "platform/Observable.h"
#include "platform/Subject.h"

namespace qarn {

// The application's one sign-in to the account service: the bearer token (kept in the credential
// store between runs), the last profile and the relay's last route configuration. Talks to no
// server. Commands never throw and drop credential-store failures; in each, `state` is assigned
// last, so its observers find everything else already updated. Main thread only.
class QarnAccountSession : public AccountSession, public std::enable_shared_from_this<QarnAccountSession> {
public:
    // Reads nothing from the store: a new session is signed out.
    explicit QarnAccountSession(std::shared_ptr<CredentialStore> credentialStore);

    // The reason for a relay's refusal detail; none gives `unknown`.
    // Makes the settings store's account session one of these; done once at start-up, before any
    // settings store is created.
    static void installMaker();

    static TokenInvalidReason reasonFor(std::optional<AIAuthSubcode> subcode);

    // Adopts the stored token (signed in) or, with none, an empty one or a failed read, signs out.
    // The reason and the profile stay as they were.
    void restoreFromStore();
    void activate(const std::string& token);
    void cacheProfile(const QarnAccountProfile& profile);
    void cacheAIConfig(const QarnAIRouteConfig& config);
    // The same, for an answer fetched with `fetchedWith`: stored only while that token is still
    // the current one, so a late answer for a former sign-in is dropped. True when stored.
    bool cacheProfile(const QarnAccountProfile& profile, const std::string& fetchedWith);
    bool cacheAIConfig(const QarnAIRouteConfig& config, const std::string& fetchedWith);
    using AccountSession::handleUnauthorized;
    void handleUnauthorized(TokenInvalidReason reason, const std::optional<std::string>& refusedToken) override;
    void signOut();

    State state() const override { return state_.get(); }
    std::optional<std::string> currentToken() const override { return currentToken_; }
    std::optional<QarnAIRouteConfig> aiRouteConfig() const override { return aiRouteConfig_.get(); }
    std::optional<TokenInvalidReason> tokenInvalidReason() const { return tokenInvalidReason_.get(); }
    const std::optional<QarnAccountProfile>& profile() const { return profile_; }

    // Subscribers see the new value before it is stored (will-set).
    Subscription subscribeState(std::function<void(const State&)> fn) { return state_.subscribe(std::move(fn)); }
    Subscription subscribeTokenInvalidReason(std::function<void(const std::optional<TokenInvalidReason>&)> fn) {
        return tokenInvalidReason_.subscribe(std::move(fn));
    }
    Subscription subscribeAIRouteConfig(std::function<void(const std::optional<QarnAIRouteConfig>&)> fn) override {
        return aiRouteConfig_.subscribe(std::move(fn));
    }
    // The object's change notification: before every assignment of the state, the reason or the
    // route configuration (equal values too), and after cacheProfile stored a profile.
    Subscription subscribeChanges(std::function<void()> fn) { return changes_.subscribe(std::move(fn)); }

    // With a fresh client from QarnAccountClientFactory, through QarnAccountSessionBootstrap.
    void retryRouteConfigIfNeeded(bool force, int attempts, std::function<void(bool held)> done) override;

    // "138****5678", "a***@x.com"; see the masking rules in the implementation.
    std::optional<std::string> maskedIdentifier() const;
    bool canEditOfficialContent() const;
    std::optional<std::string> officialRoleLabelKey() const;
    std::string authExpiredHintKey() const;
    QarnAccountWire wire() const;

private:
    void setState(State state);
    void setReason(std::optional<TokenInvalidReason> reason);
    void setRouteConfig(std::optional<QarnAIRouteConfig> config);
    void discard(std::optional<TokenInvalidReason> reason, State state);

    std::shared_ptr<CredentialStore> credentialStore_;
    Observable<State> state_{State::loggedOut};
    Observable<std::optional<TokenInvalidReason>> tokenInvalidReason_;
    Observable<std::optional<QarnAIRouteConfig>> aiRouteConfig_;
    std::optional<std::string> currentToken_;
    std::optional<QarnAccountProfile> profile_;
    Subject<> changes_;
};

}  // namespace qarn
