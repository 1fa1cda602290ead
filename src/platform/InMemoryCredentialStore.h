#pragma once
#include <map>
#include <mutex>

#include "platform/CredentialStore.h"

namespace qarn {

// Secrets kept in memory for the life of the object, keyed by the CredentialKey itself (not its
// storage name). Starts empty; its operations never fail; any thread may call them.
class InMemoryCredentialStore final : public CredentialStore {
public:
    InMemoryCredentialStore() = default;
    ~InMemoryCredentialStore() override;

    void saveSecret(const std::string& secret, const CredentialKey& key) override;
    std::optional<std::string> secret(const CredentialKey& key) override;
    void deleteSecret(const CredentialKey& key) override;

private:
    std::mutex mutex_;
    std::map<CredentialKey, std::string> storage_;
};

}  // namespace qarn
