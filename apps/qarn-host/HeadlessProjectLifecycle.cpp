/*
 * Holds the one open project of a host without a window and moves it between memory and disk. A
 * switch to another project tells the listener, saves pending changes, replaces the arrangement,
 * empties the undo stack, then sets the folder and the saved mark and tells the listener again.
 * Whether anything is unsaved is a comparison of two counters, so the order of replacing and
 * marking matters. Failed loads and writes of the document surface as AgentProjectFileError, and
 * the folder changes only once the storage call has succeeded.
 */
#include "HeadlessProjectLifecycle.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "arranger/Arranger.h"
#include "foundation/Logger.h"
#include "platform/Files.h"
#include "platform/UUID.h"
#include "storage/ProjectDocument.h"
#include "storage/ProjectFolderCopy.h"
#include "storage/ProjectPackage.h"
#include "storage/TemplateStore.h"
#include "storage/ThreadStore.h"

namespace qarn {

HeadlessProjectLifecycle::HeadlessProjectLifecycle(std::shared_ptr<Arranger> arranger, const SoundLibraryStore& library,
                                                   std::shared_ptr<AgentPlaybackEngine> player,
                                                   std::optional<std::filesystem::path> projectsFolder)
    : arranger_(std::move(arranger)), library_(library), player_(std::move(player)),
      projectsFolder_(projectsFolder ? std::move(*projectsFolder) : TemplateStore::projectsRoot()) {
    // The counter only goes up and the content is never compared, so an edit that is later undone
    // still counts as unsaved.
    publications_ = arranger_->subscribeArrangement([this](const Arrangement&) { ++revision_; });
}

AgentProjectSnapshot HeadlessProjectLifecycle::snapshot() const {
    const Arrangement& arrangement = arranger_->arrangement();
    AgentProjectSnapshot out;
    out.root = root_;
    // Once there is a folder its name wins over the name inside the document: a project in
    // "Projects/Song 2" reports "Song 2".
    out.name = root_ ? root_->filename().string() : arrangement.name;
    out.trackCount = static_cast<int64_t>(arrangement.tracks.size());
    out.audioTrackCount = static_cast<int64_t>(arrangement.audioTracks.size());
    out.threadCount = root_ ? static_cast<int64_t>(ThreadStore::loadMetas(*root_).size()) : 0;
    return out;
}

AgentProjectSnapshot HeadlessProjectLifecycle::openProject(const std::filesystem::path& at) {
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a missing path is reported as
    // notADirectory too. The check comes before the hook and the save, so a wrong path leaves the
    // open project alone.
    if (!std::filesystem::is_directory(at, error))
        throw AgentProjectFileError(AgentProjectFileError::Kind::notADirectory, at.string());
    if (onWillReplaceProject) onWillReplaceProject();
    // If this throws, the switch ends with the old project still open. Saving before the load also
    // means that reopening the current folder reads back the latest edits.
    saveChanges();
    ProjectDocument::recoverTmpIfNeeded(at);
    std::optional<ProjectDocument::Snapshot> loaded;
    try {
        // Loaded into a local first: a document that cannot be read leaves the arranger, the undo
        // stack and root_ as they were.
        loaded.emplace(ProjectDocument::load(at));
    } catch (const std::exception& failure) {
        throw AgentProjectFileError(AgentProjectFileError::Kind::openFailed, describeError(failure));
    }
    arranger_->replaceArrangement(std::move(loaded->arrangement));
    arranger_->undoStack().reset();
    root_ = at;
    // Must follow the replacement, whose publication raises revision_; marked earlier, the freshly
    // opened project would count as changed.
    markSaved();
    Logger::info("[Host] 已打开工程 " + at.string());
    if (onProjectReplaced) onProjectReplaced();
    return snapshot();
}

AgentProjectSnapshot HeadlessProjectLifecycle::saveProject(const std::filesystem::path& to) {
    try {
        // The document refers to the stored audio of its folder by identifier only.
        if (root_) ProjectFolderCopy::copyOwnedFiles(*root_, to, arranger_->arrangement());
        ProjectDocument::save(arranger_->arrangement(), to, library_);
    } catch (const std::exception& failure) {
        throw AgentProjectFileError(AgentProjectFileError::Kind::writeFailed, describeError(failure));
    }
    // Reached only when the copy and the save both succeeded; after a failure the project keeps
    // its old folder and its unsaved state.
    root_ = to;
    markSaved();
    return snapshot();
}

void HeadlessProjectLifecycle::saveChanges() {
    // An untouched new project ends here, so it never gets a folder.
    if (!hasUnsavedChanges()) return;
    // Edits made while saving (none on this thread) stay unsaved.
    const uint64_t revision = revision_;
    if (!root_) {
        // root_ is assigned only when the whole save has worked. If it throws, root_ stays empty
        // and the next call tries a new folder again.
        root_ = saveIntoNewFolder();
        savedRevision_ = revision;
        Logger::info("[Host] 新工程的改动已保存到 " + root_->string());
        return;
    }
    try {
        ProjectDocument::save(arranger_->arrangement(), *root_, library_);
    } catch (const std::exception& failure) {
        throw AgentProjectFileError(AgentProjectFileError::Kind::writeFailed, describeError(failure));
    }
    // Takes the number read before the save, not the current one: with 12 read and an edit raising
    // revision_ to 13 meanwhile, 12 is stored and the project still counts as unsaved.
    savedRevision_ = revision;
}

std::filesystem::path HeadlessProjectLifecycle::saveIntoNewFolder() {
    namespace fs = std::filesystem;
    // Written beside its place and moved in whole: a save cut short leaves no half project under
    // a name the user sees, and the move never replaces what another took meanwhile.
    const fs::path staging = projectsFolder_ / (std::string(stagingPrefix) + UUID::random().string());
    try {
        ProjectDocument::save(arranger_->arrangement(), staging, library_);
        const std::string name = TemplateStore::projectFolderName(arranger_->arrangement().name);
        for (int suffix = 1;; ++suffix) {
            const fs::path folder = projectsFolder_ / (suffix == 1 ? name : name + " " + std::to_string(suffix));
            // The rename itself tests whether a name is free, which leaves no gap between a check
            // and the move. For "Song" the tries are "Song", "Song 2", "Song 3"; a taken name
            // moves on to the next, and another error leaves the loop through the catch.
            const int error = renameWithoutReplacing(staging, folder);
            if (error == 0) return folder;
            if (error != EEXIST && error != ENOTEMPTY) throw FileError(folder, "Could not move the project to", error);
        }
    } catch (const std::exception& failure) {
        std::error_code ignored;
        // Uses the overload that does not throw, so a failed clean-up cannot hide the error that
        // is reported.
        fs::remove_all(staging, ignored);
        throw AgentProjectFileError(AgentProjectFileError::Kind::writeFailed, describeError(failure));
    }
}

std::vector<std::string> HeadlessProjectLifecycle::removeStagingLeftovers(const std::filesystem::path& projectsFolder,
                                                                          const timespec& writtenBefore) {
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    const time_t cutOff = writtenBefore.tv_sec - fileTimeMarginSeconds;
    std::error_code ec;
    // A folder that cannot be listed gives an empty result, and an error midway ends the sweep
    // with the names removed so far.
    for (fs::directory_iterator it(projectsFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The rest of the name must parse as a UUID, so a folder such as ".staging-old" is kept.
        if (!name.starts_with(stagingPrefix) || !UUID::fromString(name.substr(stagingPrefix.size()))) continue;
        struct stat info {};
        // lstat does not follow links, so a symbolic link of such a name is no directory here and
        // stays. A folder last changed exactly at the cut-off second stays too.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_mtim.tv_sec >= cutOff)
            continue;
        std::error_code ignored;
        // The name is listed only when the removal ran without error; a partly removed folder is
        // not reported.
        if (fs::remove_all(it->path(), ignored) != static_cast<std::uintmax_t>(-1) && !ignored) removed.push_back(name);
    }
    return removed;
}

AgentProjectSnapshot HeadlessProjectLifecycle::newProject() {
    if (onWillReplaceProject) onWillReplaceProject();
    saveChanges();
    arranger_->replaceArrangement(Arrangement());
    arranger_->undoStack().reset();
    root_.reset();
    // The blank document counts as saved, so leaving it without an edit writes nothing.
    markSaved();
    if (onProjectReplaced) onProjectReplaced();
    return snapshot();
}

AgentProjectPackageSummary HeadlessProjectLifecycle::exportPackage(const std::filesystem::path& to,
                                                                   bool includeSounds) {
    if (!root_) throw AgentProjectFileError(AgentProjectFileError::Kind::noProjectOpen);
    try {
        ProjectPackage::exportPackage(arranger_->arrangement(), *root_, to, includeSounds, library_);
    } catch (const std::exception& failure) {
        throw AgentProjectFileError(AgentProjectFileError::Kind::writeFailed, describeError(failure));
    }
    std::error_code error;
    // The package is already written, so a size that cannot be read gives 0 bytes rather than a
    // failed export.
    const auto bytes = std::filesystem::file_size(to, error);
    return {to, error ? 0 : static_cast<int64_t>(bytes), includeSounds};
}

AgentProjectSnapshot HeadlessProjectLifecycle::restoreBackup(const std::filesystem::path& from) {
    if (!root_) throw AgentProjectFileError(AgentProjectFileError::Kind::noProjectOpen);
    try {
        // Checked before the project's document is replaced, so a file that is no document
        // cannot leave the project unopenable.
        ProjectDocument::Snapshot::decode(readFile(from, ProjectDocument::maxDocumentBytes));
    } catch (const std::exception& failure) {
        throw AgentProjectFileError(AgentProjectFileError::Kind::openFailed, describeError(failure));
    }
    // The changes go to the history with the document they replace.
    if (onWillReplaceProject) onWillReplaceProject();
    // Needed before the restore: it leaves nothing unsaved, so the saveChanges inside openProject
    // does not write the old document over the restored one.
    saveChanges();
    try {
        ProjectDocument::restore(from, *root_);
    } catch (const std::exception& failure) {
        throw AgentProjectFileError(AgentProjectFileError::Kind::writeFailed, describeError(failure));
    }
    // The argument refers to root_ itself, so openProject must not clear root_ while it still uses
    // its path. It also calls onWillReplaceProject a second time.
    return openProject(*root_);
}

}  // namespace qarn
