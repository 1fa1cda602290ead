#include <gtest/gtest.h>

#include <filesystem>

#include "HeadlessProjectLifecycle.h"
#include "arranger/Arranger.h"
#include "demos/DemoProjectFactory.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"
#include "storage/ProjectPackage.h"
#include "support/FileText.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Kind = AgentProjectFileError::Kind;

class HeadlessProjectLifecycleTest : public ::testing::Test {
protected:
    // Saves a project of `trackCount` empty tracks named `name` into `folder`.
    fs::path makeProject(const std::string& folder, const std::string& name, int trackCount) {
        Arrangement arrangement(name);
        for (int i = 0; i < trackCount; ++i) arrangement.tracks.emplace_back("gm-0", std::vector<Block>{});
        ProjectDocument::save(arrangement, dir / folder, home.library());
        return dir / folder;
    }
    static Kind kindOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const AgentProjectFileError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "no AgentProjectFileError";
        return Kind::noProjectOpen;
    }

    testing::TempDir dir;
    testing::SoundLibraryHome home{dir.path()};
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    HeadlessProjectLifecycle lifecycle{arranger, home.library()};
};

TEST_F(HeadlessProjectLifecycleTest, OpeningReplacesTheDocumentOfTheSameArrangerAndEmptiesUndo) {
    const fs::path demo = DemoProjectFactory::ensureDemoProject(dir / "Demo");
    ASSERT_TRUE(arranger->setTempo(90));
    ASSERT_EQ(arranger->undoStack().depth(), 1u);

    const AgentProjectSnapshot snapshot = lifecycle.openProject(demo);
    EXPECT_EQ(lifecycle.arranger(), arranger);
    EXPECT_EQ(lifecycle.player(), nullptr);
    EXPECT_EQ(snapshot.root, std::optional<fs::path>(demo));
    EXPECT_EQ(snapshot.name, "Demo");
    EXPECT_EQ(snapshot.trackCount, static_cast<int64_t>(ProjectDocument::load(demo).arrangement.tracks.size()));
    EXPECT_GT(snapshot.trackCount, 0);
    EXPECT_EQ(snapshot.audioTrackCount, 1);
    EXPECT_EQ(snapshot.threadCount, 0);
    EXPECT_EQ(arranger->arrangement(), ProjectDocument::load(demo).arrangement);
    EXPECT_EQ(arranger->undoStack().depth(), 0u);
    EXPECT_FALSE(arranger->canUndo());
    EXPECT_EQ(lifecycle.projectRoot(), std::optional<fs::path>(demo));
}

TEST_F(HeadlessProjectLifecycleTest, OpeningFailuresLeaveTheOpenProjectAlone) {
    const fs::path first = makeProject("First", "First", 2);
    lifecycle.openProject(first);
    fs::create_directories(dir / "Empty");
    testing::writeText(dir / "Broken" / "arrangement.json", "{not json");

    EXPECT_EQ(kindOf([&] { lifecycle.openProject(dir / "Missing"); }), Kind::notADirectory);
    EXPECT_EQ(kindOf([&] { lifecycle.openProject(dir / "Empty"); }), Kind::openFailed);
    EXPECT_EQ(kindOf([&] { lifecycle.openProject(dir / "Broken"); }), Kind::openFailed);
    EXPECT_EQ(arranger->arrangement().tracks.size(), 2u);
    EXPECT_EQ(lifecycle.projectRoot(), std::optional<fs::path>(first));
}

TEST_F(HeadlessProjectLifecycleTest, SavingMovesTheProjectAndNewProjectHasNoFolder) {
    lifecycle.openProject(makeProject("First", "First", 1));
    ASSERT_TRUE(arranger->setTempo(100));

    const AgentProjectSnapshot saved = lifecycle.saveProject(dir / "Copy");
    EXPECT_EQ(saved.root, std::optional<fs::path>(dir / "Copy"));
    EXPECT_EQ(saved.name, "Copy");
    EXPECT_EQ(ProjectDocument::load(dir / "Copy").arrangement.tempos.front().tempo, 100);
    EXPECT_EQ(ProjectDocument::load(dir / "First").arrangement.tempos.front().tempo, 120);

    const AgentProjectSnapshot fresh = lifecycle.newProject();
    EXPECT_EQ(fresh, (AgentProjectSnapshot{std::nullopt, "New Arrangement", 0, 0, 0}));
    EXPECT_FALSE(lifecycle.projectRoot());
    EXPECT_FALSE(arranger->canUndo());
    EXPECT_TRUE(fs::exists(dir / "Copy" / "arrangement.json"));  // files on disk stay

    testing::writeText(dir / "File", "x");
    EXPECT_EQ(kindOf([&] { lifecycle.saveProject(dir / "File" / "Below"); }), Kind::writeFailed);
}

TEST_F(HeadlessProjectLifecycleTest, PackagesHoldTheDocumentAsItIsNow) {
    EXPECT_EQ(kindOf([&] { lifecycle.exportPackage(dir / "song.qarnzip", false); }), Kind::noProjectOpen);

    lifecycle.openProject(makeProject("First", "First", 1));
    ASSERT_TRUE(arranger->setProjectName("Renamed"));
    const AgentProjectPackageSummary summary = lifecycle.exportPackage(dir / "song.qarnzip", false);
    EXPECT_EQ(summary.path, dir / "song.qarnzip");
    EXPECT_EQ(summary.bytes, static_cast<int64_t>(fs::file_size(dir / "song.qarnzip")));
    EXPECT_FALSE(summary.includeSounds);

    ProjectPackage::install(dir / "song.qarnzip", dir / "Installed");
    EXPECT_EQ(ProjectDocument::load(dir / "Installed").arrangement.name, "Renamed");
}

TEST_F(HeadlessProjectLifecycleTest, RestoringABackupChecksItBeforeReplacingTheDocument) {
    const fs::path project = makeProject("First", "First", 1);
    EXPECT_EQ(kindOf([&] { lifecycle.restoreBackup(dir / "any.json"); }), Kind::noProjectOpen);
    lifecycle.openProject(project);

    const std::string before = readFile(project / "arrangement.json");
    testing::writeText(dir / "junk.json", "{\"projectVersion\":1}");
    EXPECT_EQ(kindOf([&] { lifecycle.restoreBackup(dir / "junk.json"); }), Kind::openFailed);
    EXPECT_EQ(readFile(project / "arrangement.json"), before);

    ProjectDocument::save(Arrangement("Older", {Track("gm-0", {}), Track("gm-0", {}), Track("gm-0", {})}),
                          dir / "Older", home.library());
    ASSERT_TRUE(arranger->setTempo(80));
    const AgentProjectSnapshot restored = lifecycle.restoreBackup(dir / "Older" / "arrangement.json");
    EXPECT_EQ(restored.trackCount, 3);
    EXPECT_EQ(arranger->arrangement().name, "Older");
    EXPECT_FALSE(arranger->canUndo());
    EXPECT_EQ(ProjectDocument::listHistoryArchives(project).size(), 1u);  // the replaced document
}

}  // namespace
}  // namespace qarn
