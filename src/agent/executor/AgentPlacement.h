#pragma once
// Placing an export's files over the user's files of the same names, all or none, and settling at
// the next start what a placement cut off by a kill left: its record, its commit, how it knows its
// own files, and where the user's earlier files go.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/executor/AgentPlacementLock.h"
#include "agent/executor/AgentPlacementRecord.h"
#include "agent/executor/AgentStagedWAV.h"

namespace qarn::agent_export_detail {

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

// Tests: `hook` is called before each step of placeAll that changes a name (the record's write,
// each keeping and placing, the commit, each kept file's removal, the end), with the step's
// number from 0; `withoutLinks` keeps the user's files as a folder without hard links does, and
// `withoutAttributes` marks the export's files as a disk without extended attributes has them.
void setPlacementStepHookForTesting(std::function<void(std::size_t step)> hook, bool withoutLinks = false,
                                    bool withoutAttributes = false);

// Tests: the disk answers a file's change time with its modification time, as FAT and exFAT, which
// keep one time for both, do.
void setPlacementDiskKeepsOneTimeForTesting(bool one);

// Whether an export's files are to be marked as on a disk without extended attributes (tests).
bool placementMarksWithoutAttributes();

// A visible name beside `destination`: "<stem> (<word>)<extension>", numbered when taken. Moves
// `from` there without replacing anything; the name it got, or nothing (errno set). `move`, when
// given, makes each attempt in place of the plain move and answers as `renameWithoutReplacing`.
std::optional<std::filesystem::path> moveBeside(
    const std::filesystem::path& from, const std::filesystem::path& destination, const std::string& word,
    const std::function<int(const std::filesystem::path& beside)>& move = {});

// At the start, before any export and before a project opens: settles what the placements of a
// killed host left, in whatever folder they were, from their records. Before a placement's commit,
// each name gets its earlier file back where it still holds the placement's file or nothing; after
// it, the kept files go where their names still hold the placement's files. A file is the
// placement's only when it carries its mark. A file the placement did not put at a name is never
// removed or replaced: the earlier file of that name stays beside it under a visible name. A record
// waits for a later start, its kept files held meanwhile, when its folder is out of reach or is not
// the folder it placed into, when another program holds that folder's lock or the record's (never
// waited for), or when a step cannot be taken. One whose folder cannot be shown to be the one it
// placed into (a disk without birth times, remounted) changes nothing there and lets go once none
// of the files it hid there is left. `say` gets one plain line for each of these cases, as
// soon as it is known. The number of files put back.
std::size_t restoreKeptFilesOfKilledPlacements(const std::function<void(const std::string&)>& say = {});

}  // namespace qarn::agent_export_detail
