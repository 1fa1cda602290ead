#include "platform/CredentialStore.h"

#include "platform/InMemoryCredentialStore.h"
#include "platform/Unicode.h"

#include <algorithm>

namespace qarn {

namespace {

// Overwrites a secret's bytes before its memory goes back to the allocator.
void wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

}  // namespace

std::string CredentialKey::storageName() const {
    std::string raw;
    switch (kind_) {
        case Kind::cloudProviderAPIKey: raw = "cloud-provider-key-" + id_; break;
        case Kind::agentClientToken: raw = "agent-client-token-" + id_; break;
        case Kind::qarnAccountToken: raw = "qarn-account-token"; break;
    }
    // Characters that are letters, numbers or "-" stay, so identifiers made of them (UUIDs among
    // them) keep the plain name; every other character is written as "%XX" per UTF-8 byte. Kept
    // characters never hold "%", so two identifiers never share a name (a.b and a_b once did).
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string name;
    name.reserve(raw.size());
    for (std::string_view character : unicode::characters(raw)) {
        // A character is judged by its first code point.
        unicode::DecodedCodePoint first = unicode::decodeUTF8(character, 0);
        if (character == "-" || (first.valid && (unicode::isLetter(first.value) || unicode::isNumeric(first.value)))) {
            name += character;
            continue;
        }
        for (char byte : character) {
            const auto b = static_cast<unsigned char>(byte);
            name += '%';
            name += hex[b >> 4];
            name += hex[b & 0xF];
        }
    }
    return name;
}

QarnCredentialStoreError::QarnCredentialStoreError(Kind kind, int32_t status, std::string operation)
    : Error(caseText(kind, status, operation)), kind_(kind), status_(status), operation_(std::move(operation)) {}

std::string QarnCredentialStoreError::caseText(Kind kind, int32_t status, const std::string& operation) {
    switch (kind) {
        case Kind::keychain: return "keychain(status: " + std::to_string(status) + ")";
        case Kind::dpapi: return "dpapi(operation: \"" + operation + "\")";
        case Kind::corruptedItem: return "corruptedItem";
    }
    return {};
}

std::string QarnCredentialStoreError::describe() const { return caseText(kind_, status_, operation_); }

InMemoryCredentialStore::~InMemoryCredentialStore() {
    for (auto& [key, secret] : storage_) wipe(secret);
}

void InMemoryCredentialStore::saveSecret(const std::string& secret, const CredentialKey& key) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = storage_.try_emplace(key);
    if (!inserted) wipe(it->second);
    it->second = secret;
}

std::optional<std::string> InMemoryCredentialStore::secret(const CredentialKey& key) {
    std::lock_guard lock(mutex_);
    auto it = storage_.find(key);
    if (it == storage_.end()) return std::nullopt;
    return it->second;
}

void InMemoryCredentialStore::deleteSecret(const CredentialKey& key) {
    std::lock_guard lock(mutex_);
    auto it = storage_.find(key);
    if (it == storage_.end()) return;
    wipe(it->second);
    storage_.erase(it);
}

}  // namespace qarn
