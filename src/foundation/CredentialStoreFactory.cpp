/*
 * Picks the credential store for this process. Test programs get a new in-memory store before the
 * keyring is ever probed; otherwise a live probe of the Secret Service decides between it and the
 * private file. Later calls probe again and build another store object, while both logging
 * branches share one flag.
 */
#include "foundation/CredentialStoreFactory.h"

#include <atomic>

#include "foundation/AppPaths.h"
#include "foundation/FileCredentialStore.h"
#include "foundation/KeychainCredentialStore.h"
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
    // Said once per process, whichever part of the program asks first.
    static std::atomic<bool> told{false};
    if (!KeychainCredentialStore::isAvailable()) {
        auto store = std::make_shared<FileCredentialStore>(AppPaths::appSupportRoot());
        // exchange returns the old value, so of several threads arriving together exactly one sees
        // false and logs.
        if (!told.exchange(true)) {
            Logger::info("[Credentials] No Secret Service answers: credentials are kept in " + store->file().string() +
                         ", readable by this user only");
        }
        return store;
    }
    if (!told.exchange(true)) {
        Logger::info("[Credentials] Credentials are kept by the Secret Service under \"" + serviceName() + "\"");
    }
    return std::make_shared<KeychainCredentialStore>(serviceName());
}

}  // namespace qarn
