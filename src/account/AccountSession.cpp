/*
 * Converts session states and token reasons to fixed names and back, and makes sessions through a
 * replaceable maker. The names stand in arrays indexed by the enum's value, so both directions
 * rest on position alone. An installed maker takes precedence over the default QarnAccountSession.
 */
#include "account/AccountSession.h"

#include <array>
#include <mutex>

#include "account/QarnAccountSession.h"

namespace qarn {

namespace {
std::mutex& makerLock() {
    static std::mutex m;
    return m;
}
AccountSessionFactory::Maker& installedMaker() {
    static AccountSessionFactory::Maker maker;
    return maker;
}

// The order must follow the enumerators, since toString indexes here without a range check; a new
// state needs its name at the same position.
constexpr std::array<std::string_view, 3> stateNames = {"loggedOut", "loggedIn", "tokenInvalid"};
constexpr std::array<std::string_view, 5> reasonNames = {"NO_TOKEN", "BAD_TOKEN", "TOKEN_REVOKED", "LOGIN_EXPIRED",
                                                         "unknown"};
}  // namespace

std::string_view toString(AccountSession::State state) { return stateNames[static_cast<size_t>(state)]; }

std::optional<AccountSession::State> accountStateFromString(std::string_view text) {
    for (size_t i = 0; i < stateNames.size(); ++i)
        if (stateNames[i] == text) return static_cast<AccountSession::State>(i);
    return std::nullopt;
}

std::string_view toString(AccountSession::TokenInvalidReason reason) {
    return reasonNames[static_cast<size_t>(reason)];
}

std::optional<AccountSession::TokenInvalidReason> tokenInvalidReasonFromString(std::string_view text) {
    for (size_t i = 0; i < reasonNames.size(); ++i)
        if (reasonNames[i] == text) return static_cast<AccountSession::TokenInvalidReason>(i);
    return std::nullopt;
}

std::shared_ptr<AccountSession> AccountSessionFactory::make(std::shared_ptr<CredentialStore> credentialStore) {
    Maker maker;
    {
        // Copied under the lock and called after its release, so a maker may itself call setMaker
        // without deadlocking.
        std::lock_guard lock(makerLock());
        maker = installedMaker();
    }
    if (maker) return maker(std::move(credentialStore));
    return std::make_shared<QarnAccountSession>(std::move(credentialStore));
}

void AccountSessionFactory::setMaker(Maker maker) {
    std::lock_guard lock(makerLock());
    installedMaker() = std::move(maker);
}

}  // namespace qarn
