#pragma once
// One process at a time works on an application-support folder: a host for its whole life, a
// setup run that changes clients or settings from before it reads settings.json to its end. The
// claim is a write lock (an open-file-description lock) on a file in the folder; the length of the
// locked range carries the holder's process id and kind, so a run refused learns what holds the
// folder in the same step as the refusal, never from a line the holder may not have written yet.
// Nobody waits for the claim.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace qarn {

class AppSupportClaim {
public:
    enum class Holder { host, setup };
    static constexpr const char* fileName = "claim.lock";

    // Another process holds the claim. Its text, in the user's language, names the folder and,
    // when the holder is a live run of Qarn with the claim file open, its process id and kind (and
    // its program, when that is another build's: another copy of the build, or this one before it
    // was built again); otherwise it says that another program holds the claim file.
    class Refused : public Error {
    public:
        Refused(std::string message, std::optional<pid_t> pid, std::optional<Holder> holder)
            : Error(std::move(message)), pid_(pid), holder_(holder) {}
        const std::optional<pid_t>& pid() const { return pid_; }
        const std::optional<Holder>& holder() const { return holder_; }

    private:
        std::optional<pid_t> pid_;
        std::optional<Holder> holder_;
    };

    // The claim on `folder` (created as needed) for this process. A process that holds it already
    // shares it (its first kind stays). Throws Refused when another process holds it, FileError
    // when its file cannot be opened as a plain file of its own or locked.
    static std::shared_ptr<AppSupportClaim> take(const std::filesystem::path& folder, Holder holder);
    // Whether this process holds the claim on `folder`.
    static bool heldHere(const std::filesystem::path& folder);

    // The range a holder locks, from the start of the file, and the holder read back from a range
    // found locked (any process that can open the file may lock any range: nullopt for one not ours).
    static off_t lockLength(pid_t pid, Holder holder);
    static std::optional<std::pair<pid_t, Holder>> holderOfLock(off_t start, off_t length);

    ~AppSupportClaim();
    AppSupportClaim(const AppSupportClaim&) = delete;
    AppSupportClaim& operator=(const AppSupportClaim&) = delete;

private:
    explicit AppSupportClaim(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace qarn
