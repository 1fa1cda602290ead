#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/CredentialStore.h"

namespace qarn {

// Secrets kept in "credentials.json" in a folder of their owner's alone, where no Secret Service
// answers (servers, containers, most headless machines), the way command-line tools keep tokens
// without a keyring. The file is a JSON object with "version" 1 and "secrets", the secrets by their
// keys' storage names. It is written atomically, mode 0600, in a folder made 0700. A file that is
// not a regular file of this user, or that other users can read or write, is refused: every
// operation then throws FileError with a message saying how to fix it, and the file is left alone.
// Each operation reads the file afresh; any thread may call.
class FileCredentialStore final : public CredentialStore {
public:
    static constexpr const char* fileName = "credentials.json";

    explicit FileCredentialStore(std::filesystem::path folder);
    const std::filesystem::path& file() const { return file_; }

    void saveSecret(const std::string& secret, const CredentialKey& key) override;
    std::optional<std::string> secret(const CredentialKey& key) override;
    void deleteSecret(const CredentialKey& key) override;

    // The largest file read; a larger one is refused as unusable.
    static constexpr std::uintmax_t maxFileBytes = 4 * 1024 * 1024;

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

}  // namespace qarn
