#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "agent/executor/AgentProjectLifecycle.h"

namespace qarn {

class Arranger;
class SoundLibraryStore;

// The headless host's project files over the project storage. It keeps one arranger for its whole
// life: another project replaces the document and empties the undo stack, so an edit queued
// behind a switch acts on the project that is open when it runs. Main thread only.
class HeadlessProjectLifecycle : public AgentProjectLifecycleHost {
public:
    // `library` records the user sounds a saved project uses; it must outlive this object.
    HeadlessProjectLifecycle(std::shared_ptr<Arranger> arranger, const SoundLibraryStore& library);

    std::shared_ptr<Arranger> arranger() const override { return arranger_; }
    // No real-time engine yet.
    std::shared_ptr<AgentPlaybackEngine> player() const override { return nullptr; }

    AgentProjectSnapshot openProject(const std::filesystem::path& at) override;
    AgentProjectSnapshot saveProject(const std::filesystem::path& to) override;
    AgentProjectSnapshot newProject() override;
    // Saves the open document first, so the package holds what the project shows now.
    AgentProjectPackageSummary exportPackage(const std::filesystem::path& to, bool includeSounds) override;
    // The archive must hold a readable document; then it replaces the project's document (the
    // current one goes to the history first) and the project is opened again.
    AgentProjectSnapshot restoreBackup(const std::filesystem::path& from) override;

    // The open project's folder; none for a project never saved.
    const std::optional<std::filesystem::path>& projectRoot() const { return root_; }
    AgentProjectSnapshot snapshot() const;

private:
    std::shared_ptr<Arranger> arranger_;
    const SoundLibraryStore& library_;
    std::optional<std::filesystem::path> root_;
};

}  // namespace qarn
