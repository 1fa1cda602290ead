#pragma once
#include <memory>
#include <string>

#include "platform/CredentialStore.h"

namespace qarn {

struct CredentialStoreFactory {
    CredentialStoreFactory() = delete;

    // The credential store of this installation: the Secret Service under the service name of
    // the application-support root (serviceName()); when no Secret Service answers, the private
    // file store in the application-support root, so tokens survive a restart; in the test
    // programs an in-memory store. The first call logs which store is used.
    static std::shared_ptr<CredentialStore> platformDefault();

    // "com.qarn.credentials", or its isolated form when QARN_APP_SUPPORT_HOME is set.
    static std::string serviceName();
};

}  // namespace qarn
