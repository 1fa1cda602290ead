/*
 * Checks HostAutosave against a real project folder: tests edit through the arranger, let the
 * shared main loop run, then compare the lifecycle's unsaved flag with the tempo read back from
 * disk. The fixture saves and opens a one-track project first, and each test then creates its own
 * autosave. Time passes for the autosave only while a test runs the loop, so a check made straight
 * after an edit still sees the old file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "HeadlessProjectLifecycle.h"
#include "HostAutosave.h"
#include "arranger/Arranger.h"
#include "platform/MainLoop.h"
#include "storage/ProjectDocument.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

class HostAutosaveTest : public ::testing::Test {
protected:
    HostAutosaveTest() {
        ProjectDocument::save(Arrangement("Song", {Track("gm-0", {})}), project, home.library());
        lifecycle->openProject(project);
    }

    double savedTempo() const { return ProjectDocument::load(project).arrangement.tempos.front().tempo; }
    static bool waitFor(const std::function<bool()>& condition) {
        return MainLoop::shared().runUntil(condition, testing::kPatience);
    }

    // Declaration order matters: home and project are built from dir, and lifecycle from arranger
    // and home. Destruction runs in reverse, so the folder outlives its users.
    testing::TempDir dir;
    testing::SoundLibraryHome home{dir.path()};
    fs::path project = dir / "Song";
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::shared_ptr<HeadlessProjectLifecycle> lifecycle = std::make_shared<HeadlessProjectLifecycle>(arranger,
                                                                                                     home.library());
    // The first value is the quiet time, the second the longest wait. At 50 ms against 5 s, it is
    // the quiet that brings on the save in these tests.
    HostAutosave::Timing quick{0.05, 5, 0.05, 0.01};
};

TEST_F(HostAutosaveTest, SavesAQuietMomentAfterTheLastChange) {
    HostAutosave autosave(lifecycle, MainLoop::shared(), nullptr, quick);
    ASSERT_TRUE(arranger->setTempo(100));
    ASSERT_TRUE(arranger->setTempo(101));
    // Not within the edit itself.
    EXPECT_EQ(savedTempo(), 120);
    EXPECT_TRUE(waitFor([&] { return !lifecycle->hasUnsavedChanges(); }));
    EXPECT_EQ(savedTempo(), 101);
    EXPECT_FALSE(autosave.lastSaveFailed());
}

TEST_F(HostAutosaveTest, ChangesThatKeepComingAreSavedWithinTheLongestWait) {
    HostAutosave autosave(lifecycle, MainLoop::shared(), nullptr, {0.5, 0.1, 0.05, 0.01});
    double tempo = 60;
    // A change every 20 ms never leaves the half second of quiet.
    TimerHandle edits = MainLoop::shared().repeat(0.02, [&] { arranger->setTempo(tempo += 1); });
    // The unsaved flag is no use here, as the next edit sets it again. Edits count up from 61, so
    // a saved tempo differs from 120 until the 60th edit, about 1.2 s in, far beyond the 0.1 s
    // limit.
    EXPECT_TRUE(waitFor([&] { return savedTempo() != 120; }));
    edits.cancel();
}

TEST_F(HostAutosaveTest, NothingIsSavedWhileAnEditIsUnderWay) {
    bool settled = false;
    HostAutosave autosave(
        lifecycle, MainLoop::shared(), [&] { return settled; }, quick);
    ASSERT_TRUE(arranger->setTempo(100));
    // Six times the quiet time, so only the unsettled condition can be holding the save back.
    MainLoop::shared().runFor(0.3);
    EXPECT_EQ(savedTempo(), 120);
    EXPECT_FALSE(autosave.saveNow());
    EXPECT_TRUE(lifecycle->hasUnsavedChanges());
    settled = true;
    // No further edit is made: the autosave has to notice by itself that the condition now holds.
    EXPECT_TRUE(waitFor([&] { return !lifecycle->hasUnsavedChanges(); }));
    EXPECT_EQ(savedTempo(), 100);
}

TEST_F(HostAutosaveTest, AFailedSaveIsLoggedAndTriedAgain) {
    testing::LogCapture log;
    HostAutosave autosave(lifecycle, MainLoop::shared(), nullptr, quick);
    // A folder where the document goes: no save can replace it.
    const fs::path document = ProjectDocument::arrangementFileURL(project);
    fs::rename(document, dir / "kept.json");
    fs::create_directory(document);
    ASSERT_TRUE(arranger->setTempo(100));
    EXPECT_TRUE(waitFor([&] { return autosave.lastSaveFailed(); }));
    EXPECT_TRUE(log.contains("[Host] 无法保存工程 " + project.string())) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(lifecycle->hasUnsavedChanges());
    EXPECT_FALSE(autosave.saveNow());

    // The folder must go first, since a file cannot be renamed over a directory.
    fs::remove(document);
    fs::rename(dir / "kept.json", document);
    EXPECT_TRUE(waitFor([&] { return !lifecycle->hasUnsavedChanges(); }));
    EXPECT_FALSE(autosave.lastSaveFailed());
    EXPECT_EQ(savedTempo(), 100);
    // With no changes left to save, saveNow still reports success.
    EXPECT_TRUE(autosave.saveNow());
}

}  // namespace
}  // namespace qarn
