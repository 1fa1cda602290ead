#include "account/AccountSession.h"

#include <mutex>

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
}  // namespace

std::shared_ptr<AccountSession> AccountSessionFactory::make(std::shared_ptr<CredentialStore> credentialStore) {
    Maker maker;
    {
        std::lock_guard lock(makerLock());
        maker = installedMaker();
    }
    return maker ? maker(std::move(credentialStore)) : nullptr;
}

void AccountSessionFactory::setMaker(Maker maker) {
    std::lock_guard lock(makerLock());
    installedMaker() = std::move(maker);
}

}  // namespace qarn
