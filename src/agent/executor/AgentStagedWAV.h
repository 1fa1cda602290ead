#pragma once
// An export's finished WAV file, written off the main loop and made the destination's only on the
// main thread, so the answer to a request that was given up on and what the folder holds agree.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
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
    // replaces. Throws the file system's error, leaving the destination as it was.
    void place();

private:
    StagedWAV() = default;

    std::filesystem::path destination_;
    int fd_ = -1;
    // Set while the file has a temporary name of its own.
    std::filesystem::path named_;
    // The name an unnamed file will get when placed.
    std::filesystem::path reserved_;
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

// Main thread: places every file or none. A record of the placement, written and synced in the
// application-support folder before the first name changes, names each destination, the hidden
// name its earlier file is kept under (a second link, or the file itself where the folder cannot
// hold one: a name no sweep removes) and the export's file. When one cannot be placed, those
// placed before are taken back and what they replaced is put back. Never waits for another
// program's lock. Throws the error of the one that failed.
void placeAll(const std::vector<std::unique_ptr<StagedWAV>>& files);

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
// each keeping and placing, each kept file's removal, the end), with the step's number from 0;
// `withoutLinks` keeps the user's files as a folder without hard links does.
void setPlacementStepHookForTesting(std::function<void(std::size_t step)> hook, bool withoutLinks = false);

// At the start, before any export: settles what the placements of a killed host left, in whatever
// folder they were, from their records: every name of a placement as it was before it, or, once
// every name had its new file, the kept files removed. The number of files put back.
std::size_t restoreKeptFilesOfKilledPlacements();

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
