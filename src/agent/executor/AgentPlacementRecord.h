#pragma once
// A placement's record: what the next start needs to bring a placement cut off by a kill to one of
// its ends. One file each in the application-support folder, written and synced before the first
// name changes, until a start has settled what the placement left. Its text comes from the disk,
// so reading it takes any bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/executor/AgentPlacementMark.h"
#include "platform/Files.h"

namespace qarn::agent_export_detail {

// What a placement's record says of one file: its destination, where the user's file of that
// name is kept while the placement runs (empty when there was none), the name the export's file
// carries before it takes the destination's, and that file's identity: device and inode, and
// its size with (in the second form) its SHA-256 digest, or (from the third on) its mark and last
// change.
struct PlacementEntry {
    std::filesystem::path destination;
    std::filesystem::path kept;
    std::filesystem::path staged;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::string digest;
    std::uint64_t modified = 0;
    std::string mark;
    // Its disk numbers files anew after a remount (vfat, exFAT): only the content tells it.
    bool contentOnly = false;
};

struct PlacementRecord {
    // 1: written by an older host, without a commit mark nor content identity; 2: without marks.
    int form = 3;
    bool committed = false;
    // The folder placed into (from the third form on).
    std::optional<FolderIdentity> folder;
    std::vector<PlacementEntry> entries;
};

// Where placements keep their records.
std::filesystem::path placementNotesFolder();

// The record's text (the form `placementRecordText` writes is the newest one). Fields are ended by
// NUL: a path may hold any byte but that one.
std::string placementRecordText(const PlacementRecord& record);
// A placement's record; nothing when it is not one (an older host's note, or a damaged file).
std::optional<PlacementRecord> parsePlacementRecord(const std::string& text);
// Whether `text` begins as a placement's record does (a damaged one among them), rather than as an
// older host's note of folders.
bool startsAsPlacementRecord(const std::string& text);

// Writes `text` as the record `note`, synced with its folder before anything is placed, and holds
// it locked while the placement runs, so that a start of another host in the same application-
// support folder leaves it be. Throws PlacementRecordError.
FileDescriptor writePlacementRecord(const std::filesystem::path& note, const std::string& text);
// The commit: from the moment this byte is on the disk, a start keeps the placed files. Throws the
// file system's error.
void commitPlacementRecord(const FileDescriptor& record, const std::filesystem::path& note);

// What placing throws when its record cannot be written, before any name changed: the folder of
// records, which the user can mend, and the file system's error.
class PlacementRecordError : public std::system_error {
public:
    PlacementRecordError(int code, std::filesystem::path folder);
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

}  // namespace qarn::agent_export_detail
