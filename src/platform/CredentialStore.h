#pragma once
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace qarn {

// Which secret. Equal and hashed by case and, for the cases with an identifier, by its exact text.
class CredentialKey {
public:
    enum class Kind { cloudProviderAPIKey, agentClientToken, qarnAccountToken };

    static CredentialKey cloudProviderAPIKey(std::string id) { return {Kind::cloudProviderAPIKey, std::move(id)}; }
    static CredentialKey agentClientToken(std::string id) { return {Kind::agentClientToken, std::move(id)}; }
    static CredentialKey qarnAccountToken() { return {Kind::qarnAccountToken, {}}; }

    Kind kind() const { return kind_; }
    const std::string& id() const { return id_; }  // empty for qarnAccountToken

    // The name a persistent store files the secret under: "cloud-provider-key-" + id,
    // "agent-client-token-" + id or "qarn-account-token". Characters (grapheme clusters) that are
    // letters, numbers or "-" stay; every other one is percent-encoded byte by byte ("a.b" gives
    // "a%2Eb"), so distinct identifiers never share a name.
    std::string storageName() const;

    auto operator<=>(const CredentialKey&) const =
        default;  // NOLINT(modernize-use-nullptr): a clang-tidy 14 misreading
    bool operator==(const CredentialKey&) const = default;

private:
    CredentialKey(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
    Kind kind_;
    std::string id_;
};

// The error of the credential stores. It carries no message of its own; `what()` and
// `describe()` both give the case with its payload, e.g. "keychain(status: -25293)".
class QarnCredentialStoreError : public Error {
public:
    enum class Kind { keychain, dpapi, corruptedItem };

    static QarnCredentialStoreError keychain(int32_t status) { return {Kind::keychain, status, {}}; }
    static QarnCredentialStoreError dpapi(std::string operation) { return {Kind::dpapi, 0, std::move(operation)}; }
    static QarnCredentialStoreError corruptedItem() { return {Kind::corruptedItem, 0, {}}; }

    Kind kind() const { return kind_; }
    int32_t status() const { return status_; }
    const std::string& operation() const { return operation_; }
    std::string describe() const override;

    bool operator==(const QarnCredentialStoreError& other) const {
        return kind_ == other.kind_ && status_ == other.status_ && operation_ == other.operation_;
    }

private:
    QarnCredentialStoreError(Kind kind, int32_t status, std::string operation);
    static std::string caseText(Kind kind, int32_t status, const std::string& operation);
    Kind kind_;
    int32_t status_;
    std::string operation_;
};

// A store of named secrets. Every operation is synchronous and may throw QarnCredentialStoreError.
// Holders share one store object by reference.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Stores the secret under the key, replacing any earlier one.
    virtual void saveSecret(const std::string& secret, const CredentialKey& key) = 0;
    // The stored secret; none when nothing is stored under the key.
    virtual std::optional<std::string> secret(const CredentialKey& key) = 0;
    // Removes the secret; removing one that does not exist succeeds.
    virtual void deleteSecret(const CredentialKey& key) = 0;
};

}  // namespace qarn

template <> struct std::hash<qarn::CredentialKey> {
    size_t operator()(const qarn::CredentialKey& key) const noexcept {
        return std::hash<std::string>()(key.id()) * 31 + static_cast<size_t>(key.kind());
    }
};
