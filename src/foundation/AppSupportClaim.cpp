#include "foundation/AppSupportClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include "foundation/L10n.h"
#include "platform/Files.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// What a holder writes is one short line; a longer file is not one of ours and reads as no holder.
constexpr std::size_t holderTextLimit = 64;

// The claims this process holds, by the identity of their folder: flock refuses a second open
// file of the same process too, so a second taker shares the first one's.
struct HeldClaims {
    std::mutex mutex;
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::weak_ptr<AppSupportClaim>>> held;
};

HeldClaims& heldClaims() {
    static HeldClaims claims;
    return claims;
}

std::optional<std::pair<dev_t, ino_t>> folderIdentity(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
}

std::shared_ptr<AppSupportClaim> heldLocked(HeldClaims& claims, std::pair<dev_t, ino_t> identity) {
    std::erase_if(claims.held, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& [key, claim] : claims.held)
        if (key == identity) return claim.lock();
    return nullptr;
}

std::string readHolder(int fd) {
    char buffer[holderTextLimit + 1];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || static_cast<std::size_t>(n) > holderTextLimit) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

AppSupportClaim::Refused refusal(const fs::path& folder, int fd) {
    const auto holder = AppSupportClaim::parseHolder(readHolder(fd));
    L10n::Values values{{"folder", folder.string()}};
    std::string key = "appSupportClaim.heldByUnknown";
    if (holder) {
        values["pid"] = std::to_string(holder->first);
        key = holder->second == AppSupportClaim::Holder::host ? "appSupportClaim.heldByHost"
                                                              : "appSupportClaim.heldBySetup";
    }
    return {L10n::shared().t(key, values), holder ? std::optional(holder->first) : std::nullopt,
            holder ? std::optional(holder->second) : std::nullopt};
}

}  // namespace

std::string AppSupportClaim::holderText(pid_t pid, Holder holder) {
    return std::to_string(pid) + (holder == Holder::host ? " host\n" : " setup\n");
}

std::optional<std::pair<pid_t, AppSupportClaim::Holder>> AppSupportClaim::parseHolder(std::string_view text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    pid_t pid = 0;
    const auto [at, problem] = std::from_chars(line.data(), line.data() + space, pid);
    if (problem != std::errc() || at != line.data() + space || pid <= 0) return std::nullopt;
    const std::string_view kind = line.substr(space + 1);
    if (kind == "host") return std::pair{pid, Holder::host};
    if (kind == "setup") return std::pair{pid, Holder::setup};
    return std::nullopt;
}

std::shared_ptr<AppSupportClaim> AppSupportClaim::take(const fs::path& folder, Holder holder) {
    std::error_code error;
    fs::create_directories(folder, error);
    const auto identity = folderIdentity(folder);
    if (!identity) throw FileError(folder, "Cannot claim the folder", errno);
    HeldClaims& claims = heldClaims();
    std::lock_guard lock(claims.mutex);
    if (auto shared = heldLocked(claims, *identity)) return shared;

    const fs::path file = folder / fileName;
    // Not inherited by the programs this one starts (one that outlives it would hold the folder),
    // never through a link, and never blocking on a pipe planted there.
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (fd.fd < 0) throw FileError(file, "Cannot open the folder's claim", errno);
    struct stat info {};
    if (::fstat(fd.fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw FileError(file, "Cannot open the folder's claim", EINVAL, "not a plain file");
    int locked;
    do locked = ::flock(fd.fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) throw refusal(folder, fd.fd);
        throw FileError(file, "Cannot lock the folder's claim", errno);
    }
    // The holder's line is written over the old one before the file is cut to it, so a reader
    // meanwhile reads one whole line.
    const std::string text = holderText(::getpid(), holder);
    if (::pwrite(fd.fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
        (void)::ftruncate(fd.fd, static_cast<off_t>(text.size()));
    std::shared_ptr<AppSupportClaim> claim(new AppSupportClaim(fd.release()));
    claims.held.emplace_back(*identity, claim);
    return claim;
}

bool AppSupportClaim::heldHere(const fs::path& folder) {
    const auto identity = folderIdentity(folder);
    if (!identity) return false;
    HeldClaims& claims = heldClaims();
    std::lock_guard lock(claims.mutex);
    return heldLocked(claims, *identity) != nullptr;
}

AppSupportClaim::~AppSupportClaim() {
    // Emptied first: a run refused from now on names no holder that is gone.
    (void)::ftruncate(fd_, 0);
    ::close(fd_);
}

}  // namespace qarn
