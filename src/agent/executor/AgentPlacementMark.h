#pragma once
// How a placement knows its own files and its folder after a kill: by a mark it alone made, and by
// the folder's identity, never by how a file looks. Another export of the same song writes the same
// bytes, and a disk such as ext4 hands a freed inode number to the next new file at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Files.h"

struct stat;

namespace qarn::agent_export_detail {

// A file's last modification: nanoseconds since the epoch.
std::uint64_t modifiedNanoseconds(const struct stat& info);

// Not on the main loop, once the export's WAV file `fd` is complete: gives it a random mark and
// syncs it. The mark goes into the extended attribute "user.qarn.placement"; where the disk takes
// none (vfat, exFAT) or `withoutAttributes`, into a chunk "qarn" appended to the WAV file, which
// players skip. The mark. Throws the file system's error.
std::string markPlacedFile(int fd, bool withoutAttributes);

// The bytes the mark's chunk adds to a file, and whether the mark of a file in `folder` goes into
// it: the folder's disk keeps no extended attributes, or does not say that it does. What a disk
// that keeps them has no room left for does not show here.
inline constexpr std::int64_t placementMarkChunkBytes = 44;
bool placementMarkTakesAChunk(const std::filesystem::path& folder);

// Whether the file open as `fd` carries `mark`, in its attribute or in its last chunk.
bool carriesPlacementMark(int fd, const std::string& mark);

// Takes `mark` off the file open as `fd` again (its attribute, or its chunk), so that no start takes
// it for the placement's own: an export's file kept beside a name it may not replace is the user's.
void unmarkPlacedFile(int fd, const std::string& mark);

// A folder as itself: moved, it keeps it; another folder made at its path has another. Where the
// disk keeps birth times, the inode and birth time tell it (a folder given the inode number of one
// deleted before it has another birth time; a drive plugged in again may get other device
// numbers); elsewhere the device and inode.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Nanoseconds since the epoch; 0 where the disk keeps no birth time.
    std::uint64_t birth = 0;
    // The mount it was seen in, until the machine starts again: the boot's identity and the mount's
    // unique number (which the kernel never gives a later mount); empty where the kernel gives
    // only the number it hands out again once a disk is unmounted.
    std::string mount;
    bool operator==(const FolderIdentity&) const = default;
};
std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& folder);
// Tests: `look` changes what folderIdentity gives for a folder, as another disk or a remount gives
// it; empty restores the disk's own answer.
void setFolderLookForTesting(std::function<void(const std::filesystem::path&, FolderIdentity&)> look);
// Whether `found` is the folder `recorded` names, seen on a disk that numbers its files anew at
// each mount (`renumbering`) or not: yes, no, or that the disk cannot tell. Where the disk keeps
// birth times, they tell it. Elsewhere the device and inode do, where the disk keeps its numbers,
// or, where it does not, within the mount they were given in (`inOneMount`): a folder numbered
// otherwise in that mount may have been numbered anew once the kernel forgot it, and after a
// remount any folder may have the number the recorded one had.
enum class FolderMatch { same, other, unprovable };
FolderMatch matchFolder(const FolderIdentity& recorded, const FolderIdentity& found, bool renumbering, bool inOneMount);
// Whether `found` was seen in the mount `recorded` was seen in.
bool sameMount(const FolderIdentity& recorded, const FolderIdentity& found);

// Takes the placements' lock on the open folder `fd` when no other process holds it; true also
// where its file system has no locks.
bool tryLockFolder(int fd);
// Takes the placements' lock on `folder` (the one PlacementFolderLock takes) without waiting: the
// held descriptor; nothing when another process holds it. Where the folder cannot be opened or
// its file system has no locks, an empty descriptor stands for it.
std::optional<FileDescriptor> tryPlacementFolderLock(const std::filesystem::path& folder);

// Main thread, at the start: holds the user's files that records still waiting keep aside, for as
// long as this process lives, as a living placement holds them, so that no sweep of their folder
// (a project opening, another host's start) puts one back under its name before its record is
// settled. Replaces what an earlier call held.
void holdKeptFilesOfWaitingRecords(const std::vector<std::filesystem::path>& kept);

}  // namespace qarn::agent_export_detail
