/*
 * Checks how clip references become file paths, display names and rows in a report of missing
 * assets. The tests collect small files through AssetRepository into a project root inside a
 * temporary folder, then put references to them, or to files that are not there, to the static
 * AssetResolver functions. Those functions share an existence cache that outlives a single test,
 * so the fixture clears it before and after each one, and a test that deletes a file itself has to
 * clear it again before it asks.
 */
#include "storage/AssetResolver.h"

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "storage/AssetRepository.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Resolved = AssetResolver::Resolved;

class AssetResolverTest : public ::testing::Test {
protected:
    void SetUp() override { AssetResolver::invalidateExistenceCache(); }
    void TearDown() override { AssetResolver::invalidateExistenceCache(); }

    fs::path root() const { return dir / "Song"; }
    // Writes the source outside the project root, so whatever is later found under assets was put
    // there by the collection. The returned id names that copy: the id plus the extension of the
    // source.
    std::string collect(const std::string& name, const std::string& bytes,
                        const std::optional<std::string>& origName = {}) {
        fs::create_directories(dir / "src");
        writeFileAtomically(dir / "src" / name, bytes);
        return AssetRepository::collect(dir / "src" / name, AssetRepository::Kind::audio, origName, root());
    }

    testing::TempDir dir;
};

TEST_F(AssetResolverTest, ProjectAssetsNeedARootAndAManifestEntryWithItsFile) {
    const std::string id = collect("a.wav", "a", "Vocal take");
    const ClipAssetRef ref = ClipAssetRef::project(id);
    EXPECT_EQ(AssetResolver::resolve(ref, root()), Resolved::ok(root() / "assets" / (id + ".wav")));
    // The file exists, but a project reference can only be located from a root. Without one the
    // name cannot be looked up either, so it is built from the id.
    EXPECT_EQ(AssetResolver::resolve(ref, std::nullopt), Resolved::missing(ref));
    EXPECT_EQ(AssetResolver::origName(ref, std::nullopt), "资产 " + id);
    EXPECT_EQ(AssetResolver::origName(ref, root()), "Vocal take");
    EXPECT_EQ(AssetResolver::resolve(ClipAssetRef::project("FFFFFFFF-FFF"), root()),
              Resolved::missing(ClipAssetRef::project("FFFFFFFF-FFF")));

    fs::remove(root() / "assets" / (id + ".wav"));
    // The resolve at the top has already found this file, so an answer kept from then could still
    // say it exists.
    AssetResolver::invalidateExistenceCache();
    EXPECT_EQ(AssetResolver::resolve(ref, root()), Resolved::missing(ref));
    EXPECT_EQ(AssetResolver::origName(ref, root()), "Vocal take") << "the entry still names it";
}

TEST_F(AssetResolverTest, ExternalReferencesResolveWhateverExistsAtThePath) {
    EXPECT_TRUE(AssetResolver::resolve(ClipAssetRef::external(dir.path().string()), std::nullopt).isOK())
        << "a folder counts";
    // An external reference carries its own path, so the root plays no part, and its name is the
    // last path component even when the file is gone.
    const ClipAssetRef gone = ClipAssetRef::external((dir / "gone.wav").string());
    EXPECT_EQ(AssetResolver::resolve(gone, root()), Resolved::missing(gone));
    EXPECT_EQ(AssetResolver::origName(gone, root()), "gone.wav");
}

TEST_F(AssetResolverTest, AbsentReferencesAreMissingWithoutAURLOrName) {
    // An absent reference counts as missing, but there is no id or path to build a fallback name
    // from.
    EXPECT_TRUE(AssetResolver::isMissing(std::optional<ClipAssetRef>(), root()));
    EXPECT_FALSE(AssetResolver::resolvedURL(std::optional<ClipAssetRef>(), root()));
    EXPECT_FALSE(AssetResolver::origName(std::nullopt, root()));
}

TEST_F(AssetResolverTest, NewEntriesResolveWithinTheSameSecond) {
    const std::string first = collect("a.wav", "a");
    EXPECT_TRUE(AssetResolver::resolve(ClipAssetRef::project(first), root()).isOK());
    // The second collection follows a resolve at once. A manifest remembered by a timestamp in
    // whole seconds would look unchanged here and hide the new entry.
    const std::string second = collect("b.wav", "b");
    EXPECT_TRUE(AssetResolver::resolve(ClipAssetRef::project(second), root()).isOK());
    AudioClip clip(ClipAssetRef::project(second), 0, 1);
    EXPECT_EQ(AssetResolver::resolvedURL(clip, root()), root() / "assets" / (second + ".wav"));
    EXPECT_FALSE(AssetResolver::isMissing(clip, root()));
}

TEST_F(AssetResolverTest, MissingAssetReportListsClipsThenVocalRenders) {
    const std::string present = collect("ok.wav", "ok");
    Arrangement a("Song");
    Track voice = Track::vocalSynth("x");
    // Without a custom name the report shows its generic singer label, not the "x" given above.
    voice.customName.reset();
    voice.vocalRender = ClipAssetRef::project("DEADBEEF-000");
    Track named = Track::vocalSynth("Lead");
    named.customName = "Lead";
    named.vocalRender = ClipAssetRef::project(present);
    // Of these three tracks only the first may give a row: the second has a render on disk and the
    // third is given none.
    a.tracks = {voice, named, Track("gm-0")};
    AudioTrackItem first("Drums", {AudioClip(ClipAssetRef::project(present), 0, 1)});
    AudioTrackItem second("Guitar", {AudioClip(ClipAssetRef::external("/gone/gtr.wav"), 0, 1)});
    a.audioTracks = {first, second};

    const auto rows = AssetResolver::missingAssets(a, root());
    ASSERT_EQ(rows.size(), 2u);
    // A clip row is identified by track and clip, a render row by its track alone. Clip rows come
    // first although the tracks were filled in first.
    EXPECT_EQ(rows[0].id(), "c:" + second.id.string() + ":" + second.clips[0].id.string());
    EXPECT_EQ(rows[0].origName, "gtr.wav");
    EXPECT_EQ(rows[0].trackName, "Guitar");
    EXPECT_EQ(rows[0].ref, ClipAssetRef::external("/gone/gtr.wav"));
    EXPECT_EQ(rows[1].id(), "v:" + voice.id.string());
    EXPECT_EQ(rows[1].trackName, "虚拟歌手");
    EXPECT_EQ(rows[1].origName, "资产 DEADBEEF-000");
    EXPECT_EQ(rows[1].kind, AssetResolver::MissingAsset::Kind::vocalRender(voice.id.string()));
}

}  // namespace
}  // namespace qarn
