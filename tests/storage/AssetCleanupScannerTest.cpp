/*
 * Checks which stored files the scanner offers for deletion, and what deleting them does. Each
 * test builds a project in a temporary folder, collects assets through the repository, and puts
 * references into the document or into side files such as takes, thread states and undo stacks;
 * the candidate ids then show which references counted. A broken take or a value of the wrong type
 * adds no reference, whereas a document, manifest or state file that cannot be read empties the
 * list, so nothing is offered on incomplete knowledge.
 */
#include "storage/AssetCleanupScanner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "library/SoundLibraryStore.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "storage/AssetRepository.h"
#include "storage/ProjectDocument.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

class AssetCleanupScannerTest : public ::testing::Test {
protected:
    fs::path root() const { return dir / "Song"; }
    // The content is made from the name, so different names give different assets instead of
    // sharing one entry. The result is the bare identifier, without folder or extension.
    std::string collect(const std::string& name) {
        fs::create_directories(dir / "src");
        writeFileAtomically(dir / "src" / name, "bytes of " + name);
        return AssetRepository::collect(dir / "src" / name, AssetRepository::Kind::audio, std::nullopt, root());
    }
    // Builds one track with a clip for each reference. An empty list still gives a document that
    // can be saved, one that names no asset.
    static Arrangement using_(const std::vector<ClipAssetRef>& refs) {
        Arrangement a("Song");
        std::vector<AudioClip> clips;
        for (const auto& r : refs) clips.emplace_back(r, 0, 1);
        a.audioTracks.push_back(AudioTrackItem("A", clips));
        return a;
    }
    void saveDocument(const Arrangement& a) const { ProjectDocument::save(a, root(), library); }
    // The form of an arrangement file on disk: a version 1 snapshot around the arrangement, unlike
    // the bare arrangement that base64 encodes for the state files.
    static std::string snapshotText(const Arrangement& a) {
        return AtomicJSONFile::encode(ProjectDocument::Snapshot(1, a).toJson());
    }
    static std::string base64(const Arrangement& a) { return Base64::encode(json::write(a.toJson())); }
    // Keeps the order of the scan, so comparing with a list also checks the sorting.
    std::vector<std::string> candidateIDs() const {
        std::vector<std::string> out;
        for (const auto& c : AssetCleanupScanner::scan(root())) out.push_back(c.id);
        return out;
    }
    // Writes past ProjectDocument::save, which lets a test plant damaged, outdated or misplaced
    // content.
    void put(const fs::path& file, const std::string& text) const {
        fs::create_directories(file.parent_path());
        writeFileAtomically(file, text);
    }

    testing::TempDir dir;
    // Declared after dir because its initializer uses dir, and members are built in the order they
    // are declared.
    SoundLibraryStore library{dir / "sounds", OfficialSoundCatalog{}, false};
};

TEST_F(AssetCleanupScannerTest, AssetsNoDocumentNamesAreCandidates) {
    const std::string a = collect("a.wav");
    const std::string b = collect("b.wav");
    saveDocument(using_({ClipAssetRef::project(a)}));
    const auto candidates = AssetCleanupScanner::scan(root());
    ASSERT_EQ(candidates.size(), 1u);
    // The id is the path below the project root, while url is the full path.
    EXPECT_EQ(candidates[0].id, "assets/" + b + ".wav");
    EXPECT_EQ(candidates[0].url, root() / "assets" / (b + ".wav"));
    EXPECT_EQ(candidates[0].sizeBytes, int64_t(std::string("bytes of b.wav").size()));
}

TEST_F(AssetCleanupScannerTest, TakesThreadsSessionsHistoryUndoAndMigrationArchivesKeepTheirAssets) {
    std::vector<std::string> ids;
    // One asset for each source below, f0 to f6, so that a source the scan misses shows up as a
    // candidate.
    for (int i = 0; i < 7; ++i) ids.push_back(collect("f" + std::to_string(i) + ".wav"));
    auto ref = [&](int i) { return ClipAssetRef::project(ids[i]); };

    // An earlier version of the document, kept in the history.
    saveDocument(using_({ref(0)}));
    // This save names nothing, which leaves the history archive as the one place that still refers
    // to f0.
    saveDocument(using_({}));
    ASSERT_EQ(ProjectDocument::listHistoryArchives(root()).size(), 1u);
    put(root() / "takes" / "T1" / "arrangement.json", snapshotText(using_({ref(1)})));
    put(root() / ".appdata" / "threads" / "th" / "state.json",
        json::write(Json{{"arrangementData", base64(using_({ref(2)}))}}));
    // The undo and redo stacks hold different assets, so leaving out either one would be noticed.
    put(root() / ".appdata" / "session-state.json",
        json::write(
            Json{{"undo", {{"undoStack", {base64(using_({ref(3)}))}}, {"redoStack", {base64(using_({ref(4)}))}}}}}));
    // An archived state counts even when it lies several levels down and in a folder with a
    // leading dot.
    put(root() / ".appdata" / "threads-archive" / "2026" / ".old" / "state.json",
        json::write(Json{{"arrangementData", base64(using_({ref(5)}))}}));
    put(root() / ".appdata" / "threads-archive" / "root-before-migration" / "arrangement.json",
        snapshotText(using_({ref(6)})));

    EXPECT_TRUE(candidateIDs().empty());
    // Without those sources every asset would go.
    fs::remove_all(root() / "history");
    fs::remove_all(root() / "takes");
    fs::remove_all(root() / ".appdata");
    EXPECT_EQ(candidateIDs().size(), 7u);
}

TEST_F(AssetCleanupScannerTest, UnreadableSourcesAddNothing) {
    const std::string a = collect("a.wav");
    saveDocument(using_({}));
    put(root() / "takes" / "T1" / "arrangement.json", "{ broken");
    put(root() / ".appdata" / "threads" / "th" / "state.json", R"({"arrangementData": 5})");
    // This text does name the asset, but a file lying directly in takes is not a take folder, so
    // it protects nothing.
    put(root() / "takes" / "file-not-folder", snapshotText(using_({ClipAssetRef::project(a)})));
    EXPECT_EQ(candidateIDs(), std::vector<std::string>{"assets/" + a + ".wav"});
}

TEST_F(AssetCleanupScannerTest, ExternalReferencesInsideTheProjectProtectFilesByPath) {
    const std::string a = collect("a.wav");
    put(root() / "assets" / "recordings" / "rec1.wav", "recorded");
    put(root() / "assets" / "recordings" / "rec2.wav", "recorded");
    put(root() / "assets" / ".hidden.wav", "x");
    put(root() / "assets" / ".cache" / "big.wav", "x");
    // A stray file that happens to carry a manifest entry's name is judged by that entry alone.
    put(root() / "assets" / "recordings" / (a + ".wav"), "same name as the asset");
    // Written as it is: saving would collect the external files into the repository.
    put(ProjectDocument::arrangementFileURL(root()),
        snapshotText(using_({ClipAssetRef::external((root() / "assets" / "recordings" / "rec1.wav").string()),
                             ClipAssetRef::external((root() / "assets" / "recordings" / (a + ".wav")).string())})));
    // rec1 is protected by its path. The copy in recordings is listed although the document names
    // its path too, because its file name matches a manifest entry whose identifier nobody refers
    // to.
    EXPECT_EQ(candidateIDs(), (std::vector<std::string>{"assets/" + a + ".wav", "assets/recordings/" + a + ".wav",
                                                        "assets/recordings/rec2.wav"}))
        << "sorted by path; the manifest and hidden items never appear";
}

TEST_F(AssetCleanupScannerTest, RefusesToJudgeWhatItCannotRead) {
    const std::string a = collect("a.wav");
    // Stays unreferenced throughout, so an empty result below comes from a refusal and not from
    // having nothing to offer.
    collect("b.wav");
    EXPECT_TRUE(candidateIDs().empty()) << "no document";
    put(ProjectDocument::arrangementFileURL(root()), R"({"projectVersion": 2, "arrangement": {}})");
    EXPECT_TRUE(candidateIDs().empty()) << "a newer document";
    put(ProjectDocument::arrangementFileURL(root()), R"({"filePath": "/x.wav"})");
    EXPECT_TRUE(candidateIDs().empty()) << "the legacy format";

    saveDocument(using_({ClipAssetRef::project(a)}));
    EXPECT_EQ(candidateIDs().size(), 1u);
    const std::string manifest = readFile(AssetRepository::manifestURL(root()), 1 << 20);
    // Half of the text ends inside the list, so it no longer parses as JSON.
    put(AssetRepository::manifestURL(root()), manifest.substr(0, manifest.size() / 2));
    EXPECT_TRUE(candidateIDs().empty()) << "a damaged manifest";
    fs::remove(AssetRepository::manifestURL(root()));
    EXPECT_TRUE(candidateIDs().empty()) << "no manifest while the document names assets by identifier";
}

TEST_F(AssetCleanupScannerTest, AChatOrSessionStateThatCannotBeReadStopsTheJudgement) {
    const std::string a = collect("a.wav");
    saveDocument(using_({}));
    ASSERT_EQ(candidateIDs(), std::vector<std::string>{"assets/" + a + ".wav"});
    // The state may reference the asset; unread, it must not make the asset look unused.
    for (const char* file : {".appdata/session-state.json", ".appdata/threads/th/state.json"}) {
        SCOPED_TRACE(file);
        // A folder in the file's place: the path exists, but reading it as a file fails.
        fs::create_directories(root() / file / "inside");
        EXPECT_TRUE(candidateIDs().empty());
        EXPECT_FALSE(AssetCleanupScanner::referencedAssets(root()));
        fs::remove_all(root() / file);
    }
    // With the obstacles gone the asset is offered again, so the refusals were caused by them
    // alone.
    EXPECT_EQ(candidateIDs().size(), 1u);
}

TEST_F(AssetCleanupScannerTest, DeleteCountsWhatItRemoved) {
    collect("a.wav");
    collect("b.wav");
    saveDocument(using_({}));
    const auto candidates = AssetCleanupScanner::scan(root());
    ASSERT_EQ(candidates.size(), 2u);
    // One of the two files is gone before the deletion starts, so the count is 1 and the missing
    // file does not stop the other from being removed.
    fs::remove(candidates[0].url);
    EXPECT_EQ(AssetCleanupScanner::deleteCandidates(candidates), 1);
    EXPECT_FALSE(fs::exists(candidates[1].url));
    EXPECT_EQ(AssetRepository::loadEntries(root()).size(), 2u) << "the manifest keeps its entries";
}

}  // namespace
}  // namespace qarn
