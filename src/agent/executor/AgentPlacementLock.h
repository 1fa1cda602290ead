#pragma once
// The lock that placements into one folder take, by whichever host, and how long an export waits
// for it.
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/CancellationToken.h"

namespace qarn::agent_export_detail {

// Held while an export places files into a folder, by whichever host: placements into one folder
// wait for each other, so that neither replaces what the other is placing. A lock on the folder
// itself (nothing is left in it); another program's lock on a file in it holds nothing up. Where
// the file system has no locks, nothing is held. Never on the main loop: it waits for as long as
// another placement into the folder runs.
class PlacementFolderLock {
public:
    explicit PlacementFolderLock(const std::filesystem::path& folder);
    // An export's claim: waits for another placement (or any program's lock on the folder) at most
    // `placementLockPatience()` seconds, by looking again now and then, never by blocking in the
    // kernel. Throws PlacementFolderBusyError once that time has passed, and CancelledError at once
    // when `cancellation` is cancelled (the host gave up on the request) or the host quits.
    PlacementFolderLock(const std::filesystem::path& folder, const CancellationToken& cancellation);
    ~PlacementFolderLock();
    PlacementFolderLock(const PlacementFolderLock&) = delete;
    PlacementFolderLock& operator=(const PlacementFolderLock&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    int fd_ = -1;
};

// What an export's claim on its folder throws when another placement or program held the folder
// for longer than the export waits.
class PlacementFolderBusyError : public std::system_error {
public:
    PlacementFolderBusyError(std::filesystem::path folder, double waited);
    const std::filesystem::path& folder() const { return folder_; }
    double waited() const { return waited_; }

private:
    std::filesystem::path folder_;
    double waited_;
};

// How long an export waits for another placement into its folder: seconds (the environment's
// QARN_TEST_PLACEMENT_LOCK_PATIENCE, where a test of a whole host sets it).
inline constexpr double defaultPlacementLockPatience = 10;
double placementLockPatience();
// The host quits: every export's wait for a folder ends now, and none waits from then on.
void endPlacementLockWaits();
bool placementLockWaitsEnded();
// Tests: how long an export waits (negative: the default); the waits start afresh after
// endPlacementLockWaits.
void setPlacementLockPatienceForTesting(double seconds);

// Tests: called when a placement finds another one placing into its folder, before it waits.
void setPlacementLockWaitHookForTesting(std::function<void()> hook);

}  // namespace qarn::agent_export_detail
