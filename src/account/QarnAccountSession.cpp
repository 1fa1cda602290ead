#include "account/QarnAccountSession.h"

#include <algorithm>

#include "account/QarnAccountClient.h"
#include "account/QarnAccountSessionBootstrap.h"
#include "platform/Unicode.h"

namespace qarn {

QarnAccountSession::QarnAccountSession(std::shared_ptr<CredentialStore> credentialStore)
    : credentialStore_(std::move(credentialStore)) {}

void QarnAccountSession::installMaker() {
    AccountSessionFactory::setMaker(
        [](std::shared_ptr<CredentialStore> credentialStore) -> std::shared_ptr<AccountSession> {
            return std::make_shared<QarnAccountSession>(std::move(credentialStore));
        });
}

AccountSession::TokenInvalidReason QarnAccountSession::reasonFor(std::optional<AIAuthSubcode> subcode) {
    if (!subcode) return TokenInvalidReason::unknown;
    switch (*subcode) {
        case AIAuthSubcode::noToken: return TokenInvalidReason::noToken;
        case AIAuthSubcode::badToken: return TokenInvalidReason::badToken;
        case AIAuthSubcode::tokenRevoked: return TokenInvalidReason::tokenRevoked;
        case AIAuthSubcode::loginExpired: return TokenInvalidReason::loginExpired;
    }
    return TokenInvalidReason::unknown;
}

void QarnAccountSession::setState(State state) {
    changes_.send();
    state_.set(state);
}

void QarnAccountSession::setReason(std::optional<TokenInvalidReason> reason) {
    changes_.send();
    tokenInvalidReason_.set(reason);
}

void QarnAccountSession::setRouteConfig(std::optional<QarnAIRouteConfig> config) {
    changes_.send();
    aiRouteConfig_.set(std::move(config));
}

void QarnAccountSession::restoreFromStore() {
    std::optional<std::string> stored;
    try {
        if (credentialStore_) stored = credentialStore_->secret(CredentialKey::qarnAccountToken());
    } catch (const std::exception&) {
        stored.reset();  // an unreadable store counts as an empty one
    }
    if (stored && !stored->empty()) {
        currentToken_ = std::move(stored);
        setState(State::loggedIn);
    } else {
        currentToken_.reset();
        setState(State::loggedOut);
    }
}

void QarnAccountSession::activate(const std::string& token) {
    currentToken_ = token;
    try {
        if (credentialStore_) credentialStore_->saveSecret(token, CredentialKey::qarnAccountToken());
    } catch (const std::exception&) {
        // Signed in for this run only.
    }
    setReason(std::nullopt);
    setState(State::loggedIn);
}

void QarnAccountSession::cacheProfile(const QarnAccountProfile& profile) {
    profile_ = profile;
    changes_.send();
}

void QarnAccountSession::cacheAIConfig(const QarnAIRouteConfig& config) { setRouteConfig(config); }

bool QarnAccountSession::cacheProfile(const QarnAccountProfile& profile, const std::string& fetchedWith) {
    if (currentToken_ != fetchedWith) return false;
    cacheProfile(profile);
    return true;
}

bool QarnAccountSession::cacheAIConfig(const QarnAIRouteConfig& config, const std::string& fetchedWith) {
    if (currentToken_ != fetchedWith) return false;
    cacheAIConfig(config);
    return true;
}

void QarnAccountSession::discard(std::optional<TokenInvalidReason> reason, State state) {
    try {
        if (credentialStore_) credentialStore_->deleteSecret(CredentialKey::qarnAccountToken());
    } catch (const std::exception&) {
        // The session is cleared all the same.
    }
    currentToken_.reset();
    profile_.reset();
    setRouteConfig(std::nullopt);
    setReason(reason);
    setState(state);
}

void QarnAccountSession::handleUnauthorized(TokenInvalidReason reason, const std::optional<std::string>& refusedToken) {
    if (refusedToken && refusedToken != currentToken_) return;
    discard(reason, State::tokenInvalid);
}

void QarnAccountSession::signOut() { discard(std::nullopt, State::loggedOut); }

void QarnAccountSession::retryRouteConfigIfNeeded(bool force, int attempts, std::function<void(bool held)> done) {
    auto self = weak_from_this().lock();
    if (!self) {
        if (done) done(aiRouteConfig().has_value());
        return;
    }
    QarnAccountSessionBootstrap::retryRouteConfigIfNeeded(std::move(self), QarnAccountClientFactory::make(), force,
                                                          attempts, std::move(done));
}

std::optional<std::string> QarnAccountSession::maskedIdentifier() const {
    if (!profile_) return std::nullopt;
    const auto join = [](const std::vector<std::string_view>& parts, size_t from, size_t to) {
        std::string out;
        for (size_t i = from; i < to; ++i) out += parts[i];
        return out;
    };
    if (profile_->phone) {
        const auto digits = unicode::characters(*profile_->phone);
        if (digits.size() == 11) return join(digits, 0, 3) + "****" + join(digits, 7, 11);
    }
    if (profile_->email) {
        const auto characters = unicode::characters(*profile_->email);
        const auto at = std::find(characters.begin(), characters.end(), std::string_view("@"));
        const size_t local = static_cast<size_t>(at - characters.begin());
        if (at != characters.end() && local > 0) {
            const std::string head = local >= 2 ? std::string(characters[0]) + "***" : join(characters, 0, local);
            return head + join(characters, local, characters.size());
        }
    }
    if (profile_->phone) return profile_->phone;
    return profile_->email;
}

bool QarnAccountSession::canEditOfficialContent() const {
    if (state() != State::loggedIn || !profile_) return false;
    const auto& roles = profile_->roles;
    if (std::find(roles.begin(), roles.end(), "official_editor") != roles.end()) return true;
    const auto capability = profile_->capabilities.find("official_content");
    return capability != profile_->capabilities.end() && capability->second;
}

std::optional<std::string> QarnAccountSession::officialRoleLabelKey() const {
    if (state() != State::loggedIn) return std::nullopt;
    return canEditOfficialContent() ? "officialContent.roleEditor" : "officialContent.roleReadOnly";
}

std::string QarnAccountSession::authExpiredHintKey() const {
    switch (tokenInvalidReason().value_or(TokenInvalidReason::unknown)) {
        case TokenInvalidReason::tokenRevoked: return "error.qarnAuthExpiredRevoked";
        case TokenInvalidReason::loginExpired: return "error.qarnLoginExpired";
        default: return "error.qarnAuthExpired";
    }
}

QarnAccountWire QarnAccountSession::wire() const {
    QarnAccountWire wire;
    wire.state = std::string(toString(state()));
    wire.identifier = maskedIdentifier();
    if (profile_) wire.wechat = profile_->wechat;
    return wire;
}

}  // namespace qarn
