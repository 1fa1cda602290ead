#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace qarn {

class SHA256Error : public Error {
public:
    enum class Kind {
        fileUnreadable,  // the file could not be opened or read
        digestFailed     // the cryptography library refused
    };
    SHA256Error(Kind kind, std::string detail, int errorNumber = 0);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }  // the path, or the failing step
    int errorNumber() const { return errorNumber_; }
    std::string describe() const override;

private:
    Kind kind_;
    std::string detail_;
    int errorNumber_;
};

// Streamed SHA-256. `finish` may be called at any point and leaves the running state as it was,
// so more data can follow.
class SHA256 {
public:
    using Digest = std::array<uint8_t, 32>;

    SHA256();
    ~SHA256();
    SHA256(SHA256&& other) noexcept;
    SHA256& operator=(SHA256&& other) noexcept;
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;

    void update(const void* data, size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    Digest finish() const;
    std::string finishHex() const { return hex(finish()); }

    static Digest hash(const void* data, size_t size);
    static Digest hash(std::string_view bytes) { return hash(bytes.data(), bytes.size()); }
    static std::string hashHex(std::string_view bytes) { return hex(hash(bytes)); }
    // The digest of a regular file's contents, read in chunks of 1 MiB. Throws SHA256Error.
    static Digest hashFile(const std::filesystem::path& path);
    static std::string hashFileHex(const std::filesystem::path& path) { return hex(hashFile(path)); }

    // 64 lower-case hexadecimal digits.
    static std::string hex(const Digest& digest);

private:
    void* context_;  // EVP_MD_CTX
};

}  // namespace qarn
