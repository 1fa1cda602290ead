/*
 * Serialises placements into one folder by an exclusive flock on the folder itself, held for as
 * long as the descriptor stays open. Both constructors first try without waiting; then one blocks
 * in the kernel, while the other polls until a deadline or a cancellation and throws. Polling
 * waits share a quit token and a patience behind one mutex, and each copies both before its loop,
 * so a later change of patience does not reach a wait already running.
 */
#include "agent/executor/AgentPlacementLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "agent/executor/AgentPlacementMark.h"

namespace qarn::agent_export_detail {

namespace fs = std::filesystem;

namespace {

std::function<void()>& placementLockWaitHook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

PlacementFolderLock::PlacementFolderLock(const fs::path& folder) : folder_(folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || tryLockFolder(fd_)) return;
    if (const auto& hook = placementLockWaitHook()) hook();
    int r;
    do r = ::flock(fd_, LOCK_EX);
    while (r != 0 && errno == EINTR);
}

namespace {

// What every export's wait for a folder shares: the host's quit, which ends them all, and how long
// each waits.
struct PlacementLockWaits {
    std::mutex mutex;
    CancellationToken quit;
    double patience = defaultPlacementLockPatience;
};

PlacementLockWaits& placementLockWaits() {
    static auto* waits = [] {
        // Made once on first use and never deleted, so a thread still waiting while the process
        // exits does not meet a destroyed mutex.
        auto* made = new PlacementLockWaits;
        // Tests of a whole host set the wait longer than they wait themselves.
        if (const char* given = std::getenv("QARN_TEST_PLACEMENT_LOCK_PATIENCE")) {  // NOLINT(concurrency-mt-unsafe)
            char* end = nullptr;
            const double seconds = std::strtod(given, &end);
            // The whole value must be a number in range: "2.5" is taken, while "5s", "-1", "nan"
            // and "inf" leave the default.
            if (end != given && *end == '\0' && seconds >= 0 && seconds < 1e9) made->patience = seconds;
        }
        return made;
    }();
    return *waits;
}

}  // namespace

PlacementFolderLock::PlacementFolderLock(const fs::path& folder, const CancellationToken& cancellation)
    : folder_(folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || tryLockFolder(fd_)) return;
    CancellationToken quit;
    double patience = 0;
    {
        PlacementLockWaits& waits = placementLockWaits();
        std::lock_guard lock(waits.mutex);
        quit = waits.quit;
        patience = waits.patience;
    }
    if (const auto& hook = placementLockWaitHook()) hook();
    // One token stands for both endings: the child follows the request's cancellation, and the
    // registration passes the host's quit on to it for as long as the loop runs.
    const CancellationToken ended = cancellation.child();
    const CancellationToken::Registration quitting = quit.onCancel([ended] { ended.cancel(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
    // Looked at again soon at first (another placement is over in moments), then less often.
    double pause = 0.01;
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // Cancellation is reported even when the deadline has passed too. The descriptor is closed
        // by hand, because a constructor that throws never runs its destructor.
        if (ended.isCancelled() || left <= 0) {
            ::close(fd_);
            fd_ = -1;
            if (ended.isCancelled()) throw CancelledError();
            throw PlacementFolderBusyError(folder, patience);
        }
        // The pauses run 0.01, 0.02, 0.04, 0.08, 0.16, then 0.25 seconds, each cut to the time
        // left. A sleep that gives false goes back to the checks above without trying the lock.
        if (!ended.sleep(std::min(pause, left))) continue;
        pause = std::min(pause * 2, 0.25);
        if (tryLockFolder(fd_)) return;
    }
}

PlacementFolderLock::~PlacementFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

PlacementFolderBusyError::PlacementFolderBusyError(fs::path folder, double waited)
    : std::system_error(EWOULDBLOCK, std::generic_category(), "lock " + folder.string()), folder_(std::move(folder)),
      waited_(waited) {}

double placementLockPatience() {
    PlacementLockWaits& waits = placementLockWaits();
    std::lock_guard lock(waits.mutex);
    return waits.patience;
}

void endPlacementLockWaits() {
    CancellationToken quit;
    {
        PlacementLockWaits& waits = placementLockWaits();
        std::lock_guard lock(waits.mutex);
        quit = waits.quit;
    }
    // Cancelled once the mutex is let go, so nothing that cancelling sets off runs while it is
    // held.
    quit.cancel();
}

bool placementLockWaitsEnded() {
    PlacementLockWaits& waits = placementLockWaits();
    std::lock_guard lock(waits.mutex);
    return waits.quit.isCancelled();
}

void setPlacementLockPatienceForTesting(double seconds) {
    PlacementLockWaits& waits = placementLockWaits();
    std::lock_guard lock(waits.mutex);
    waits.patience = seconds < 0 ? defaultPlacementLockPatience : seconds;
    waits.quit = CancellationToken();
}

void setPlacementLockWaitHookForTesting(std::function<void()> hook) { placementLockWaitHook() = std::move(hook); }

}  // namespace qarn::agent_export_detail
