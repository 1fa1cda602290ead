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

// Tests: export files are written under their hidden names from the start, as on a disk without
// unnamed temporary files (vfat, exFAT).
void setStagedWithoutUnnamedFilesForTesting(bool without);

}  // namespace agent_export_detail

}  // namespace qarn
