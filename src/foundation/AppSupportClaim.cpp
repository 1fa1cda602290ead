#include "foundation/AppSupportClaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/L10n.h"
#include "platform/Files.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// The claims this process holds, by the identity of their folder: the lock refuses a second open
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

struct flock claimRange(short type, off_t length) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = length;
    return range;
}

int lockCall(int fd, int command, struct flock& range) {
    int result;
    do result = ::fcntl(fd, command, &range);
    while (result != 0 && errno == EINTR);
    return result;
}

// `otherBuild`: the program of a holder that is a run of another build of Qarn.
AppSupportClaim::Refused refusal(const fs::path& folder,
                                 std::optional<std::pair<pid_t, AppSupportClaim::Holder>> holder,
                                 const std::optional<std::string>& otherBuild = std::nullopt) {
    L10n::Values values{{"folder", folder.string()}};
    std::string key = "appSupportClaim.heldByUnknown";
    if (holder) {
        values["pid"] = std::to_string(holder->first);
        const bool host = holder->second == AppSupportClaim::Holder::host;
        if (otherBuild) {
            values["program"] = *otherBuild;
            key = host ? "appSupportClaim.heldByOtherBuildHost" : "appSupportClaim.heldByOtherBuildSetup";
        } else {
            key = host ? "appSupportClaim.heldByHost" : "appSupportClaim.heldBySetup";
        }
    }
    return {L10n::shared().t(key, values), holder ? std::optional(holder->first) : std::nullopt,
            holder ? std::optional(holder->second) : std::nullopt};
}

std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
}

// What process `pid` is, as this process sees it, when it has the claim file open: only a run of
// Qarn locks a range that names its own process, and it holds the file open while it does. Another
// program may lock any range, and a run in another process namespace names a number that means
// another process here: neither has the file open under that number. A run whose program is
// another file than this one's is a run of another build of Qarn (another copy of the build, or
// this program as it was before it was built again).
struct SeenHolder {
    bool holding = false;
    std::optional<std::string> otherBuild{};  // that run's program, when it is not this one
};

SeenHolder seenHolder(pid_t pid, std::pair<dev_t, ino_t> claimFile) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto program = fileIdentity(proc + "/exe");
    if (!program) return {};
    bool open = false;
    std::error_code error;
    for (fs::directory_iterator it(proc + "/fd", error), end; !error && !open && it != end; it.increment(error))
        open = fileIdentity(it->path().string()) == claimFile;
    if (!open) return {};
    if (program == fileIdentity("/proc/self/exe")) return {true};
    const fs::path path = fs::read_symlink(proc + "/exe", error);
    return {true, error ? proc + "/exe" : path.string()};
}

}  // namespace

off_t AppSupportClaim::lockLength(pid_t pid, Holder holder) {
    return 2 + 2 * static_cast<off_t>(pid) + (holder == Holder::setup ? 1 : 0);
}

std::optional<std::pair<pid_t, AppSupportClaim::Holder>> AppSupportClaim::holderOfLock(off_t start, off_t length) {
    // Every holder's range starts at 0 and is longer than 3; pid_t is a 32-bit signed number.
    if (start != 0 || length < 4) return std::nullopt;
    const off_t pid = (length - 2) / 2;
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return std::pair{static_cast<pid_t>(pid), (length - 2) % 2 == 0 ? Holder::host : Holder::setup};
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
    // Each refusal asks who holds the range at once; one that finds it free again (the holder ended
    // meanwhile) tries again. Only a string of holders ending between the two calls can run this
    // out, and then the run is refused naming no holder.
    int ending = 0;
    for (int attempt = 0;; ++attempt) {
        struct flock mine = claimRange(F_WRLCK, lockLength(::getpid(), holder));
        if (lockCall(fd.fd, F_OFD_SETLK, mine) == 0) break;
        if (errno != EAGAIN && errno != EACCES) throw FileError(file, "Cannot lock the folder's claim", errno);
        struct flock probe = claimRange(F_WRLCK, 1);
        if (lockCall(fd.fd, F_OFD_GETLK, probe) != 0) throw FileError(file, "Cannot lock the folder's claim", errno);
        if (probe.l_type != F_UNLCK) {
            // A holder of ours takes an open-file-description lock, which reports no process (-1).
            auto holder = probe.l_pid == -1 ? holderOfLock(probe.l_start, probe.l_len) : std::nullopt;
            const SeenHolder seen = holder ? seenHolder(holder->first, {info.st_dev, info.st_ino}) : SeenHolder{};
            if (holder && !seen.holding) {
                // It may have ended since the probe: only a lock that still stands is another program's.
                struct flock again = claimRange(F_WRLCK, 1);
                if (lockCall(fd.fd, F_OFD_GETLK, again) != 0)
                    throw FileError(file, "Cannot lock the folder's claim", errno);
                const bool same = again.l_type != F_UNLCK && again.l_start == probe.l_start &&
                                  again.l_len == probe.l_len && again.l_pid == probe.l_pid;
                if (!same && attempt < 16) continue;
                // A run of ours that is ending leaves /proc's view of its program and files a moment
                // before its lock goes: while that process is there, it is given a few milliseconds.
                if (same && ++ending < 40 && existsNoFollow("/proc/" + std::to_string(holder->first))) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    --attempt;
                    continue;
                }
                holder.reset();
            }
            throw refusal(folder, holder, seen.otherBuild);
        }
        if (attempt == 16) throw refusal(folder, std::nullopt);
    }
    // A line for people who look at the file; no run reads it.
    const std::string text = std::to_string(::getpid()) + (holder == Holder::host ? " host\n" : " setup\n");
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
