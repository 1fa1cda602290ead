/*
 * Names the account states and token failures, and creates sessions through a replaceable maker.
 * Names and enumerators are tied by position alone, in both directions. The maker sits in a
 * mutex-guarded static that setMaker() writes and make() copies.
 */
#include "model/settings/AccountSession.h"

#include <array>
#include <mutex>

namespace qarn {

namespace {
std::mutex& accountMakerLock() {
    static std::mutex m;
    return m;
}
AccountSessionFactory::Maker& installedAccountMaker() {
    static AccountSessionFactory::Maker maker;
    return maker;
}

// Must follow the order of State: index 1 is loggedIn, so toString() gives "loggedIn". An
// enumerator without an entry would index past the end.
constexpr std::array<std::string_view, 3> stateNames = {"loggedOut", "loggedIn", "tokenInvalid"};
// Same rule for TokenInvalidReason, though the spellings differ: tokenRevoked, index 2, gives
// "TOKEN_REVOKED".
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
    // The copy lets the maker run without the lock, so it may itself call make() or setMaker().
    Maker maker;
    {
        std::lock_guard lock(accountMakerLock());
        maker = installedAccountMaker();
    }
    if (maker) return maker(std::move(credentialStore));
    return std::make_shared<AccountSession>();
}

void AccountSessionFactory::setMaker(Maker maker) {
    std::lock_guard lock(accountMakerLock());
    installedAccountMaker() = std::move(maker);
}

}  // namespace qarn
