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
// change, and (from the fourth on) its last change once it had its name.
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
    // Nanoseconds since the epoch, as the disk keeps the file's change time; 0 until noted.
    std::uint64_t changed = 0;
    // Its disk numbers files anew after a remount (vfat, exFAT): only the content tells it.
    bool contentOnly = false;
    bool operator==(const PlacementEntry&) const = default;
};

// A line that a start is to say: noted before the step it tells of (moving the file `from` beside
// its name), so that a kill between the step and the line loses none.
struct PlacementLine {
    bool said = false;
    std::filesystem::path from;
    std::string text;
    // Where its state byte is in the record's text (as read).
    std::size_t stateOffset = 0;
    bool operator==(const PlacementLine& other) const {
        return said == other.said && from == other.from && text == other.text;
    }
};

struct PlacementRecord {
    // 1: written by an older host, without a commit mark nor content identity; 2: without marks;
    // 3: without change times nor lines; 4: without the folder's mount.
    int form = 5;
    bool committed = false;
    // The folder placed into (from the third form on).
    std::optional<FolderIdentity> folder;
    std::vector<PlacementEntry> entries;
    std::vector<PlacementLine> lines;
};

// Where placements keep their records.
std::filesystem::path placementNotesFolder();

// The record's text (the form `placementRecordText` writes is the newest one). Fields are ended by
// NUL: a path may hold any byte but that one.
// `changeOffsets`, when given, gets where each file's change time is in it.
std::string placementRecordText(const PlacementRecord& record, std::vector<std::size_t>* changeOffsets = nullptr);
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

// Notes in place, at `offset` of the record, the last change of a file once it has its name. Not
// synced: the commit syncs it. Where it cannot be written, a start cannot tell that file by it.
void notePlacedChange(const FileDescriptor& record, std::size_t offset, std::uint64_t changed);

// Appends to the record open as `record` a line to say once the file `from` has moved, synced; where
// the line's state byte is. Nothing when it cannot be written.
std::optional<std::size_t> notePlacementLine(int record, const std::filesystem::path& from, const std::string& text);
// The line whose state byte is at `stateOffset` has been said.
void markPlacementLineSaid(int record, std::size_t stateOffset);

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
