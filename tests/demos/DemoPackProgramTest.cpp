// qarn-demo-pack over sources the test writes, and the demo pack the build ships.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DemoProgramRun.h"
#include "DemoSourceFixture.h"
#include "demos/DemoProjectFactory.h"
#include "demos/DemoProjectTool.h"
#include "demos/WelcomeDemoSource.h"
#include "platform/SHA256.h"
#include "storage/ProjectPackage.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// Four runs share one temporary folder, and the exit status tells them apart: 0 when packs are
// written, 1 when a finding is an error, 2 when the source folder is missing or the output
// argument is left out.
TEST(DemoPackProgram, WritesTheOutputOnlyWhenNoFindingIsAnError) {
    testing::TempDir dir;
    DemoManifest manifest;
    manifest.projects = {DemoManifestEntry("one", "k", "s", "", "1", 0, true)};
    testing::writeDemoManifest(dir / "src", manifest);
    testing::writeDemoProject(dir / "src", "one", Arrangement("One", {testing::demoNoteTrack("Lead", "gm-0")}));
    const std::string program = testing::builtProgram("qarn-demo-pack").string();

    const auto written = testing::runProgram({program, (dir / "src").string(), (dir / "out").string()});
    EXPECT_EQ(written.status, 0);
    EXPECT_TRUE(fs::exists(dir / "out" / "one.qarnzip"));
    EXPECT_EQ(DemoManifest::decode(testing::readText(dir / "out" / "manifest.json")).projects.at(0).id, "one");

    fs::create_directories(dir / "src" / "stray");  // an orphan folder: an error finding
    // The refused run gets its own output path, because "out" exists since the first run and could
    // not show that nothing was written.
    EXPECT_EQ(testing::runProgram({program, (dir / "src").string(), (dir / "refused").string()}).status, 1);
    EXPECT_FALSE(fs::exists(dir / "refused"));

    EXPECT_EQ(testing::runProgram({program, (dir / "nothing").string(), (dir / "none").string()}).status, 2);
    EXPECT_EQ(testing::runProgram({program, (dir / "src").string()}).status, 2);
    EXPECT_FALSE(fs::exists(dir / "none"));
}

// Checks the bundled pack from three sides: its bytes against the manifest entry, its installed
// song against the source arrangement, and its bytes against a pack generated on the spot.
TEST(ShippedDemo, TheCatalogueListsTheWelcomeSongWhosePackMatchesItsEntry) {
    const auto manifest = DemoCatalog::loadBundledManifest();
    ASSERT_TRUE(manifest) << "the build writes DemoProjects into the resource bundle";
    ASSERT_EQ(manifest->projects.size(), 1u);
    const auto welcome = manifest->welcomeEntry();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->id, WelcomeDemoSource::demoID);
    EXPECT_EQ(welcome->bpm, 120);
    EXPECT_EQ(welcome->key, "C");
    const auto pack = DemoCatalog::bundledPackURL(welcome->id);
    ASSERT_TRUE(pack);
    const std::string bytes = testing::readText(*pack);
    EXPECT_EQ(welcome->sha256, SHA256::hashHex(bytes));
    EXPECT_EQ(welcome->sizeBytes, int64_t(bytes.size()));

    testing::TempDir dir;
    // A matching hash only shows that the pack is the one listed. Installing it and loading the
    // document shows that it also unpacks into a usable project.
    const auto installed = ProjectPackage::install(*pack, dir / "welcome");
    const Arrangement song = ProjectDocument::load(installed.projectRoot).arrangement;
    const Arrangement source = WelcomeDemoSource::arrangement();
    // The counts are asserted, not just expected, because the loops below index both songs with
    // the same numbers and would run past the shorter one.
    ASSERT_EQ(song.tracks.size(), source.tracks.size());
    for (size_t i = 0; i < song.tracks.size(); ++i) {
        EXPECT_EQ(song.tracks[i].customName, source.tracks[i].customName);
        EXPECT_EQ(song.tracks[i].soundID, source.tracks[i].soundID);
        ASSERT_EQ(song.tracks[i].blocks.size(), source.tracks[i].blocks.size());
        for (size_t b = 0; b < song.tracks[i].blocks.size(); ++b)
            EXPECT_EQ(song.tracks[i].blocks[b].notes.size(), source.tracks[i].blocks[b].notes.size());
    }
    EXPECT_TRUE(song.audioTracks.empty());
    ASSERT_EQ(song.tempos.size(), 1u);
    EXPECT_EQ(song.tempos[0].tempo, source.tempos[0].tempo);

    // The same source gives the same bytes: a fresh source tree, generated again.
    WelcomeDemoSource::write(dir / "src");
    // Anything that varies between runs, such as a random identifier or the current time, would
    // change the pack's bytes, and with them the hash and the manifest compared below.
    const auto again = DemoProjectTool::generateFactory(dir / "src");
    EXPECT_TRUE(again.issues.empty());
    ASSERT_EQ(again.packs.size(), 1u);
    EXPECT_EQ(again.packs[0].data, bytes);
    EXPECT_EQ(again.manifest, *manifest);
}

}  // namespace
}  // namespace qarn
