#pragma once
// An export's finished WAV file, written off the main loop and made the destination's only on the
// main thread, so the answer to a request that was given up on and what the folder holds agree.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/CancellationToken.h"

namespace qarn {

class PCMSampleBuffer;

namespace agent_export_detail {

// A file in the destination's folder that has no name yet (a hidden temporary name where the
// folder cannot hold an unnamed file). Dropped unplaced, it leaves nothing behind.
class StagedWAV {
public:
    // Not on the main loop: writes `buffer` as `AudioFileFace::writeWAV` would, piece by piece,
    // and syncs it. Throws CancelledError once `cancellation` is cancelled between two pieces, and
    // the writers' errors.
    static std::unique_ptr<StagedWAV> write(const PCMSampleBuffer& buffer, const std::filesystem::path& destination,
                                            int bitDepth, const CancellationToken& cancellation);
    // An empty file for `destination`, open for reading and writing, to be written through `fd()`.
    // Throws the file system's error, or CancelledError once the exit has discarded the exports.
    static std::unique_ptr<StagedWAV> create(const std::filesystem::path& destination);
    ~StagedWAV();
    StagedWAV(const StagedWAV&) = delete;
    StagedWAV& operator=(const StagedWAV&) = delete;

    const std::filesystem::path& destination() const { return destination_; }
    int fd() const { return fd_; }
    // The hidden name in the destination's folder that the file carries while `place` renames
    // it; fixed from the first call on.
    const std::filesystem::path& stagingName();
    // Main thread: renames it over the destination, keeping the permissions of the file it
    // replaces. Throws the file system's error, leaving the destination as it was. Where replacing
    // is not allowed and a file holds the name, that file stays and this one takes a visible name
    // beside it: NameTakenError.
    void place();
    // Whether placing may replace a file at the destination: only where the request allowed that
    // name to be replaced. Allowed unless set.
    void allowReplacing(bool allowed) { mayReplace_ = allowed; }
    bool mayReplace() const { return mayReplace_; }
    // Main thread: gives the file a visible name beside its destination, "<stem> (export)
    // <extension>" (numbered when taken), and throws NameTakenError naming both.
    [[noreturn]] void placeBeside();
    // Not on the main loop, once the file is complete: gives it the mark a placement's record
    // keeps (markPlacedFile), so that a later start knows it as this export's own whatever else
    // looks like it, and notes its size and last change. Throws the file system's error.
    void identify();
    bool identified() const { return !mark_.empty(); }
    std::uint64_t size() const { return size_; }
    const std::string& mark() const { return mark_; }
    // Nanoseconds since the epoch.
    std::uint64_t modified() const { return modified_; }

private:
    StagedWAV() = default;

    std::filesystem::path destination_;
    int fd_ = -1;
    // Set while the file has a temporary name of its own.
    std::filesystem::path named_;
    // The name an unnamed file will get when placed.
    std::filesystem::path reserved_;
    std::uint64_t size_ = 0;
    std::uint64_t modified_ = 0;
    std::string mark_;
    bool mayReplace_ = true;

    void name();
};

// What placing throws where a file the request did not allow to be replaced holds the name: that
// file stays, and the export's file was given the name `beside` next to it (empty: it could not).
class NameTakenError : public std::system_error {
public:
    NameTakenError(std::filesystem::path destination, std::filesystem::path beside);
    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& beside() const { return beside_; }

private:
    std::filesystem::path destination_;
    std::filesystem::path beside_;
};

// A folder an export made for its files. Unless kept, it goes with this object when nothing is in
// it, so an export that does not finish leaves no folder it made.
class MadeExportFolder {
public:
    explicit MadeExportFolder(std::filesystem::path folder);
    ~MadeExportFolder();
    MadeExportFolder(const MadeExportFolder&) = delete;
    MadeExportFolder& operator=(const MadeExportFolder&) = delete;

    // The export finished: the folder stays.
    void keep();

private:
    std::filesystem::path folder_;
    bool kept_ = false;
};

// Main thread, at the exit, once the main loop has stopped and so will never end the exports
// still under way: removes the files they wrote under a temporary name (where the folder cannot
// hold an unnamed file), then the folders they made, when empty. A write still running makes no
// file from then on. The number of files removed.
std::size_t discardUnfinishedExports();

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
    // when `cancellation` is cancelled (the request's connection closed) or the host quits.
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

// Places every file or none, all in one folder, which `held` locks (taken here when null: then not
// on the main loop). A record of the placement, written and synced in the application-support
// folder before the first name changes, names the folder by its identity, each destination, the
// hidden name its earlier file is kept under (a second link, or the file itself where the folder
// cannot hold one: a name no sweep removes) and the export's file by its mark, size and last
// change. When one cannot be placed, those
// placed before are taken back and what they replaced is put back. Once every file has its name,
// the record is marked committed and synced before any kept file goes: from then on only the kept
// files go. Returns once every file holds its name, whole; throws otherwise (the error of the one
// that failed, or the name another program replaced meanwhile). A name that holds a file one of
// them may not replace fails the whole placement before its commit (NameTakenError, that file kept
// beside the name). Never waits for another program's lock on a file. Files not yet identified are
// identified here.
void placeAll(const std::vector<std::unique_ptr<StagedWAV>>& files, const PlacementFolderLock* held = nullptr);

// What placeAll throws when its record cannot be written, before any name changed: the folder of
// records, which the user can mend, and the file system's error.
class PlacementRecordError : public std::system_error {
public:
    PlacementRecordError(int code, std::filesystem::path folder);
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// Tests: `hook` is called before each step of placeAll that changes a name (the record's write,
// each keeping and placing, the commit, each kept file's removal, the end), with the step's
// number from 0; `withoutLinks` keeps the user's files as a folder without hard links does, and
// `withoutAttributes` marks the export's files as a disk without extended attributes has them.
void setPlacementStepHookForTesting(std::function<void(std::size_t step)> hook, bool withoutLinks = false,
                                    bool withoutAttributes = false);

// Tests: called when a placement finds another one placing into its folder, before it waits.
void setPlacementLockWaitHookForTesting(std::function<void()> hook);

// At the start, before any export and before a project opens: settles what the placements of a
// killed host left, in whatever folder they were, from their records. Before a placement's commit,
// each name gets its earlier file back where it still holds the placement's file or nothing; after
// it, the kept files go where their names still hold the placement's files. A file is the
// placement's only when it carries its mark. A file the placement did not put at a name is never
// removed or replaced: the earlier file of that name stays beside it under a visible name. A record
// waits for a later start, its kept files held meanwhile, when its folder is out of reach or is not
// the folder it placed into, when another program holds that folder's lock or the record's (never
// waited for), or when a step cannot be taken. `say` gets one plain line for each of these cases, as
// soon as it is known. The number of files put back.
std::size_t restoreKeptFilesOfKilledPlacements(const std::function<void(const std::string&)>& say = {});

// Runs `work` on a thread of its own, then `then` on the main loop with what `work` threw (null
// when it returned), the thread joined. Where no main loop takes `then`, nobody waits for the
// thread.
void runOffMainLoop(std::function<void()> work, std::function<void(std::exception_ptr)> then);

// Tests: called on the writing thread before each piece of a finished export's file is written
// and before a streamed file is completed, with the destination and the request's token. What it
// throws is the write's failure. Empty: nothing is called.
void setFinalWriteHookForTesting(
    std::function<void(const std::filesystem::path& destination, const CancellationToken& cancellation)> hook);
void callFinalWriteHook(const std::filesystem::path& destination, const CancellationToken& cancellation);

}  // namespace agent_export_detail

}  // namespace qarn
