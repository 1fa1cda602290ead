#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "agent/executor/AgentProjectLifecycle.h"
#include "platform/Subscription.h"

namespace qarn {

class Arranger;
class SoundLibraryStore;

// The headless host's project files over the project storage. It keeps one arranger for its whole
// life: another project replaces the document and empties the undo stack, so an edit queued
// behind a switch acts on the project that is open when it runs. It knows whether the document
// changed since it was last read or written, and saves such changes before another project
// replaces it. A new project has no folder until it is saved as another; its changes, when they
// must be kept (another project replaces it, the host quits), go into a new folder among the
// user's projects, which becomes its folder. Main thread only.
class HeadlessProjectLifecycle : public AgentProjectLifecycleHost {
public:
    // `library` records the user sounds a saved project uses; it must outlive this object.
    // `player` is the engine the arranger plays through: the agent's mixer edits reach it and
    // the transport reads its rate. Without one the agent edits the document only.
    // `projectsFolder`: where a new project's changes are kept; none: the user's "Projects".
    HeadlessProjectLifecycle(std::shared_ptr<Arranger> arranger, const SoundLibraryStore& library,
                             std::shared_ptr<AgentPlaybackEngine> player = nullptr,
                             std::optional<std::filesystem::path> projectsFolder = std::nullopt);

    std::shared_ptr<Arranger> arranger() const override { return arranger_; }
    std::shared_ptr<AgentPlaybackEngine> player() const override { return player_; }

    AgentProjectSnapshot openProject(const std::filesystem::path& at) override;
    // Into another folder, the project's stored audio, history and takes come along.
    AgentProjectSnapshot saveProject(const std::filesystem::path& to) override;
    AgentProjectSnapshot newProject() override;
    // Packs the document as it is now, without writing to the project's folder.
    AgentProjectPackageSummary exportPackage(const std::filesystem::path& to, bool includeSounds) override;
    // The archive must hold a readable document; then it replaces the project's document (the
    // current one goes to the history first) and the project is opened again.
    AgentProjectSnapshot restoreBackup(const std::filesystem::path& from) override;

    // The open project's folder; none for a project never saved.
    const std::optional<std::filesystem::path>& projectRoot() const { return root_; }
    AgentProjectSnapshot snapshot() const;
    // Called before another project (opened, new or restored) replaces the document, before the
    // document's changes are saved.
    std::function<void()> onWillReplaceProject;
    // Called after another project (opened, new or restored) has replaced the document.
    std::function<void()> onProjectReplaced;

    // The document changed since it was opened, made or saved.
    bool hasUnsavedChanges() const { return revision_ != savedRevision_; }
    // Writes the document into its folder when it has unsaved changes; a project without one gets
    // a new folder in the projects folder, named after the project (" 2", " 3"... when taken), and
    // appears there whole or not at all. Throws AgentProjectFileError(writeFailed); the changes
    // stay unsaved then.
    void saveChanges();

    // Removes from `projectsFolder` the hidden folders of such saves that a killed host left
    // (".staging-<UUID>"), those last changed more than fileTimeMarginSeconds before
    // `writtenBefore`, so that a save under way in another host stays. Best effort; the names
    // removed.
    static std::vector<std::string> removeStagingLeftovers(const std::filesystem::path& projectsFolder,
                                                           const timespec& writtenBefore);

private:
    void markSaved() { savedRevision_ = revision_; }
    std::filesystem::path saveIntoNewFolder();
    static constexpr std::string_view stagingPrefix = ".staging-";

    std::shared_ptr<Arranger> arranger_;
    const SoundLibraryStore& library_;
    std::shared_ptr<AgentPlaybackEngine> player_;
    std::filesystem::path projectsFolder_;
    std::optional<std::filesystem::path> root_;
    // Raised by every publication of the document.
    uint64_t revision_ = 0;
    uint64_t savedRevision_ = 0;
    Subscription publications_;
};

}  // namespace qarn
