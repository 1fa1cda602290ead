/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, either piece by piece or for a whole
 * buffer or file. The one-shot functions run the same update and finish steps on a temporary
 * hasher. Failures are thrown as SHA256Error, which separates an unreadable file from a refusal by
 * the library. A moved-from hasher has a null context and throws on use until another hasher is
 * assigned to it.
 */
#include "platform/SHA256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Files.h"

namespace qarn {

namespace {

// The class stores its context as void*, so its header needs no OpenSSL include; the type is
// restored here.
EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

[[noreturn]] void digestFailed(const char* step) { throw SHA256Error(SHA256Error::Kind::digestFailed, step); }

constexpr size_t fileChunkSize = 1 << 20;

}  // namespace

// The base class message is built before detail is moved into detail_, since bases are initialised
// first. An errorNumber of 0 leaves the system's error text out.
SHA256Error::SHA256Error(Kind kind, std::string detail, int errorNumber)
    : Error(kind == Kind::fileUnreadable
                ? "Could not read \"" + detail + "\" to compute its digest" +
                      (errorNumber ? std::string(": ") + systemErrorText(errorNumber) : std::string())
                : "SHA-256 computation failed (" + detail + ")"),
      kind_(kind), detail_(std::move(detail)), errorNumber_(errorNumber) {}

std::string SHA256Error::describe() const {
    if (kind_ == Kind::fileUnreadable)
        return "fileUnreadable(\"" + detail_ + "\", errno: " + std::to_string(errorNumber_) + ")";
    return "digestFailed(\"" + detail_ + "\")";
}

SHA256::SHA256() : context_(EVP_MD_CTX_new()) {
    if (!context_) digestFailed("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context must be freed by
        // hand here.
        EVP_MD_CTX_free(ctx(context_));
        digestFailed("EVP_DigestInit_ex");
    }
}

// EVP_MD_CTX_free accepts null, so a moved-from hasher can be destroyed.
SHA256::~SHA256() { EVP_MD_CTX_free(ctx(context_)); }

SHA256::SHA256(SHA256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

SHA256& SHA256::operator=(SHA256&& other) noexcept {
    // Without this check, self-assignment would free the context and then keep the dangling
    // pointer.
    if (this != &other) {
        EVP_MD_CTX_free(ctx(context_));
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

void SHA256::update(const void* data, size_t size) {
    if (!context_) digestFailed("update after move");
    // Empty input leaves the digest unchanged and may come with a null pointer.
    if (size == 0) return;
    if (EVP_DigestUpdate(ctx(context_), data, size) != 1) digestFailed("EVP_DigestUpdate");
}

SHA256::Digest SHA256::finish() const {
    if (!context_) digestFailed("finish after move");
    // Finalise a copy so the running state can take more data.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx(context_)) != 1) digestFailed("EVP_MD_CTX_copy_ex");
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(copy.get(), digest.data(), &length) != 1 || length != digest.size())
        digestFailed("EVP_DigestFinal_ex");
    return digest;
}

SHA256::Digest SHA256::hash(const void* data, size_t size) {
    SHA256 hasher;
    hasher.update(data, size);
    return hasher.finish();
}

SHA256::Digest SHA256::hashFile(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO in a file's place cannot stall the caller; only regular files
    // are hashed.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.fd;
    if (fd < 0) throw SHA256Error(SHA256Error::Kind::fileUnreadable, path.string(), errno);
    struct stat info {};
    // Checks the open descriptor rather than the path, so the file examined is the one that is
    // read.
    if (::fstat(fd, &info) != 0) throw SHA256Error(SHA256Error::Kind::fileUnreadable, path.string(), errno);
    if (!S_ISREG(info.st_mode))
        throw SHA256Error(SHA256Error::Kind::fileUnreadable, path.string(), S_ISDIR(info.st_mode) ? EISDIR : EINVAL);

    SHA256 hasher;
    std::vector<uint8_t> chunk(fileChunkSize);
    for (;;) {
        ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            throw SHA256Error(SHA256Error::Kind::fileUnreadable, path.string(), errno);
        }
        // Zero means end of file. Short reads are fine, as only the bytes received are hashed; an
        // empty file gives the digest of no data.
        if (got == 0) break;
        hasher.update(chunk.data(), static_cast<size_t>(got));
    }
    return hasher.finish();
}

std::string SHA256::hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (uint8_t b : digest) {
        // The high half comes first: 0xA7 gives 'a' (10), then '7'.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace qarn
