#include "account/CredentialStoreFactory.h"

#include "account/KeychainCredentialStore.h"
#include "platform/Environment.h"
#include "platform/InMemoryCredentialStore.h"

namespace qarn {

std::string CredentialStoreFactory::serviceName() {
    return KeychainCredentialStore::isolatedServiceName(KeychainCredentialStore::defaultService,
                                                        environment::get("QARN_APP_SUPPORT_HOME"));
}

std::shared_ptr<CredentialStore> CredentialStoreFactory::platformDefault() {
    if (environment::isRunningTests() || !KeychainCredentialStore::isAvailable())
        return std::make_shared<InMemoryCredentialStore>();
    return std::make_shared<KeychainCredentialStore>(serviceName());
}

}  // namespace qarn
