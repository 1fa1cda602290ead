#pragma once
#include <functional>
#include <memory>

#include "platform/CredentialStore.h"

namespace qarn {

// The account session as the settings store creates it, over the store's credential store; a
// signed-out session that reads nothing at construction. The sign-in code installs its maker;
// until it does, no session is made.
class AccountSession {
public:
    virtual ~AccountSession() = default;
};

struct AccountSessionFactory {
    AccountSessionFactory() = delete;

    using Maker = std::function<std::shared_ptr<AccountSession>(std::shared_ptr<CredentialStore> credentialStore)>;

    static std::shared_ptr<AccountSession> make(std::shared_ptr<CredentialStore> credentialStore);
    // nullptr removes the maker.
    static void setMaker(Maker maker);
};

}  // namespace qarn
