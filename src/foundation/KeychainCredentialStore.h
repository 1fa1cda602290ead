#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/CredentialStore.h"

namespace qarn {

// Secrets kept by the desktop's Secret Service (libsecret): one item per secret, found by the
// attributes "service" (this store's service name) and "account" (the key's storage name), so
// stores with different service names never see each other's items. Holds no mutable state;
// any thread may call it.
class KeychainCredentialStore final : public CredentialStore {
public:
    static constexpr const char* defaultService = "com.qarn.credentials";

    // Touches nothing in the Secret Service.
    explicit KeychainCredentialStore(std::string service);

    const std::string& service() const { return service_; }

    // Deletes any item of the key, then adds one with the secret's UTF-8 bytes.
    void saveSecret(const std::string& secret, const CredentialKey& key) override;
    // None when no item exists; corruptedItem when its data is not UTF-8.
    std::optional<std::string> secret(const CredentialKey& key) override;
    // Removing a secret that does not exist succeeds.
    void deleteSecret(const CredentialKey& key) override;

    // `base` for a blank or missing domain, else base + ".iso-" + the first 12 hexadecimal digits
    // of the 64-bit FNV-1a hash of the domain trimmed of white space and line breaks.
    static std::string isolatedServiceName(std::string_view base, const std::optional<std::string>& domain);
    static std::string fnv1a64HexPrefix12(std::string_view text);

    // Whether a Secret Service answers: one look-up that finds nothing.
    static bool isAvailable();

    // Status codes of the failures, in the keychain's numbering.
    static constexpr int32_t statusItemNotFound = -25300;
    static constexpr int32_t statusNotAvailable = -25291;
    static constexpr int32_t statusInteractionNotAllowed = -25308;
    static constexpr int32_t statusUserCanceled = -128;
    static constexpr int32_t statusInternalComponent = -2070;

private:
    std::string service_;
};

}  // namespace qarn
