#pragma once
// One process at a time works on an application-support folder: a host for its whole life, a
// setup run that changes clients or settings from before it reads settings.json to its end. The
// claim is an exclusive flock on a file in the folder; its holder writes its process id and kind
// there, so that a run refused can say what holds the folder. Nobody waits for the claim.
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
    // when the holder said so in time, its process id and kind.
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

    // What a holder writes into the file, and what is read back from it: "PID host" or "PID setup".
    static std::string holderText(pid_t pid, Holder holder);
    static std::optional<std::pair<pid_t, Holder>> parseHolder(std::string_view text);

    ~AppSupportClaim();
    AppSupportClaim(const AppSupportClaim&) = delete;
    AppSupportClaim& operator=(const AppSupportClaim&) = delete;

private:
    explicit AppSupportClaim(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace qarn
