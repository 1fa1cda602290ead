#include "account/CredentialStoreFactory.h"

#include "account/KeychainCredentialStore.h"
#include "foundation/Logger.h"
#include "platform/Environment.h"
#include "platform/InMemoryCredentialStore.h"

namespace qarn {

std::string CredentialStoreFactory::serviceName() {
    return KeychainCredentialStore::isolatedServiceName(KeychainCredentialStore::defaultService,
                                                        environment::get("QARN_APP_SUPPORT_HOME"));
}

std::shared_ptr<CredentialStore> CredentialStoreFactory::platformDefault() {
    if (environment::isRunningTests()) return std::make_shared<InMemoryCredentialStore>();
    if (!KeychainCredentialStore::isAvailable()) {
        // Never a plain file: the keys live for this run only and must be entered again.
        Logger::warn("[Credentials] 系统密钥服务不可用，凭据仅保存在本次运行的内存中");
        return std::make_shared<InMemoryCredentialStore>();
    }
    return std::make_shared<KeychainCredentialStore>(serviceName());
}

}  // namespace qarn
