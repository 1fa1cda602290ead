/*
 * Keeps secrets in one JSON file that is read and checked in full for each operation. Saving and
 * deleting load the whole map, change one entry and write the whole map back, with a process-wide
 * mutex held throughout. Every check happens in the read, so a refused file throws before anything
 * is written. A missing file counts as an empty map, which is how the first save starts.
 */
#include "foundation/FileCredentialStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "foundation/Logger.h"
#include "platform/Files.h"
#include "platform/Json.h"

namespace qarn {
namespace {

// One read-modify-write at a time in this process, whichever store object runs it.
std::mutex fileCredentialMutex;

using Secrets = std::map<std::string, std::string>;

// The mask drops the file type bits, leaving at most four octal digits: a regular file with mode
// 0100644 gives "0644".
std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Only the first refusal reaches the log; later ones, even for another reason, are just thrown.
[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& reason) {
    FileError error(file, "Refusing to use the credentials file", EPERM, reason);
    // Logged once per process: each caller reports the failure in its own way, or not at all.
    static std::once_flag logged;
    std::call_once(logged, [&] { Logger::error(std::string("[Credentials] ") + error.what()); });
    throw error;
}

// The secrets in the file; none stored when it does not exist.
Secrets readSecrets(const std::filesystem::path& file) {
    // O_NOFOLLOW makes a link in the last path component fail with ELOOP, and O_NONBLOCK lets a
    // FIFO open at once so that the type check below can refuse it.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP) refuse(file, "it is a symbolic link; remove it and start Qarn again");
        throw FileError(file, "Could not open", errno);
    }
    struct stat info {};
    if (::fstat(fd.fd, &info) != 0) throw FileError(file, "Could not inspect", errno);
    if (!S_ISREG(info.st_mode)) refuse(file, "it is not a regular file; remove it and start Qarn again");
    if (info.st_uid != ::geteuid()) {
        refuse(file, "it belongs to another user; remove it and start Qarn again");
    }
    // Any bit for group or others is enough: 0640 & 077 is 040 and is refused, while 0600 and 0400
    // pass.
    if ((info.st_mode & 077) != 0) {
        refuse(file, "other users can read or change it (mode " + octalMode(info.st_mode) +
                         "); make it private with \"chmod 600 " + file.string() + "\" and start Qarn again");
    }
    // Tested before the buffer is allocated, so a huge file costs no memory. A file of exactly
    // 4194304 bytes is still accepted.
    if (static_cast<std::uintmax_t>(info.st_size) > FileCredentialStore::maxFileBytes) {
        refuse(file, "it is larger than any credentials file Qarn writes; move it away and start Qarn again");
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::read(fd.fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw FileError(file, "Could not read", errno);
        // The file became shorter after fstat; the text is cut to what was read and the parser
        // judges it.
        if (count == 0) break;
        done += static_cast<size_t>(count);
    }
    text.resize(done);
    Secrets secrets;
    try {
        const Json document = json::parse(text, 8);
        // A document without "version" counts as version 1; any other version is refused.
        if (!document.is_object() || !document.contains("secrets") || !document["secrets"].is_object() ||
            document.value("version", Json(1)) != Json(1)) {
            throw JsonError("", "not a credentials file");
        }
        for (const auto& [name, value] : document["secrets"].items()) {
            // A value that is not a string throws here and refuses the whole file, so a later save
            // cannot drop an entry it failed to read.
            secrets.emplace(name, value.get<std::string>());
        }
    } catch (const std::exception&) {
        refuse(file, "it is not a credentials file Qarn can read; move it away and start Qarn again");
    }
    return secrets;
}

// The folder, made if missing, and kept to its owner alone.
void prepareFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw FileError(folder, "Could not create", error.value());
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) throw FileError(folder, "Could not inspect", errno);
    // Only a folder of this user is narrowed; one that belongs to somebody else is left as it is.
    if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0) {
        throw FileError(folder, "Could not restrict the permissions of", errno);
    }
}

// Replaces the entire file, so the map must hold every secret that is to survive, not just the
// changed one.
void writeSecrets(const std::filesystem::path& folder, const std::filesystem::path& file, const Secrets& secrets) {
    Json stored = Json::object();
    for (const auto& [name, value] : secrets) stored[name] = value;
    const Json document{{"secrets", stored}, {"version", 1}};
    prepareFolder(folder);
    // Refused files were caught by the read before; a new file is created private.
    writeFileAtomically(file, json::write(document, json::Style::pretty) + "\n", 0600);
}

}  // namespace

// file_ is built from folder_ because the parameter has already been moved from; this relies on
// folder_ being declared first.
FileCredentialStore::FileCredentialStore(std::filesystem::path folder)
    : folder_(std::move(folder)), file_(folder_ / fileName) {}

void FileCredentialStore::saveSecret(const std::string& secret, const CredentialKey& key) {
    // Held from the read to the end of the write; otherwise two threads could start from the same
    // map and the later write would lose the other's secret.
    const std::lock_guard lock(fileCredentialMutex);
    Secrets secrets = readSecrets(file_);
    secrets[key.storageName()] = secret;
    writeSecrets(folder_, file_, secrets);
}

std::optional<std::string> FileCredentialStore::secret(const CredentialKey& key) {
    const std::lock_guard lock(fileCredentialMutex);
    const Secrets secrets = readSecrets(file_);
    const auto found = secrets.find(key.storageName());
    if (found == secrets.end()) return std::nullopt;
    return found->second;
}

void FileCredentialStore::deleteSecret(const CredentialKey& key) {
    const std::lock_guard lock(fileCredentialMutex);
    Secrets secrets = readSecrets(file_);
    // An unknown key leaves the file untouched and creates neither file nor folder.
    if (secrets.erase(key.storageName()) == 0) return;
    writeSecrets(folder_, file_, secrets);
}

}  // namespace qarn
