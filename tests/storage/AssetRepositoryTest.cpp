#include "storage/AssetRepository.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/Files.h"
#include "platform/SHA256.h"
#include "storage/AssetResolver.h"
#include "support/KilledInsideAWrite.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Kind = AssetRepository::Kind;
using Case = AssetRepository::RepoError::Case;

class AssetRepositoryTest : public ::testing::Test {
protected:
    fs::path root() const { return dir / "Song"; }
    fs::path source(const std::string& name, const std::string& bytes) const {
        fs::create_directories(dir / "src");
        writeFileAtomically(dir / "src" / name, bytes);
        return dir / "src" / name;
    }
    std::vector<std::string> assetFiles() const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(AssetRepository::assetsDirectory(root())))
            out.push_back(item.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    Case collectError(const fs::path& file) const {
        try {
            AssetRepository::collect(file, Kind::audio, std::nullopt, root());
        } catch (const AssetRepository::RepoError& e) {
            return e.errorCase();
        }
        ADD_FAILURE() << "collected";
        return Case::copyFailed;
    }

    testing::TempDir dir;
};

TEST_F(AssetRepositoryTest, FirstCollectionCreatesTheFolderAndOneEntry) {
    const fs::path wav = source("take 1.wav", "RIFF....WAVE");
    const std::string id = AssetRepository::collect(wav, Kind::audio, std::nullopt, root());
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{3}"))) << id;

    const auto entries = AssetRepository::loadEntries(root());
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e,
              AssetRepository::Entry(id, SHA256::hashHex("RIFF....WAVE"), "take 1.wav", Kind::audio, 12, id + ".wav"));
    EXPECT_EQ(assetFiles(), (std::vector<std::string>{id + ".wav", "manifest.json"}));
    EXPECT_EQ(readFile(AssetRepository::assetsDirectory(root()) / (id + ".wav"), 100), "RIFF....WAVE");
    EXPECT_TRUE(AssetRepository::verify(e, root()));
    EXPECT_EQ(readFile(wav, 100), "RIFF....WAVE") << "the source is never changed";

    // The manifest's stored form: a pretty list with sorted keys.
    const std::string manifest = readFile(AssetRepository::manifestURL(root()), 10000);
    EXPECT_EQ(manifest, "[\n  {\n    \"assetID\": \"" + id + "\",\n    \"bytes\": 12,\n    \"fileName\": \"" + id +
                            ".wav\",\n    \"kind\": \"audio\",\n    \"origName\": \"take 1.wav\",\n    \"sha256\": \"" +
                            e.sha256 + "\"\n  }\n]");
}

TEST_F(AssetRepositoryTest, SameContentIsStoredOnceUnderItsFirstNameAndKind) {
    const std::string first = AssetRepository::collect(source("a.wav", "same"), Kind::vocalRender, "人声渲染", root());
    const std::string again = AssetRepository::collect(source("a.wav", "same"), Kind::audio, std::nullopt, root());
    const std::string other = AssetRepository::collect(source("b.aif", "same"), Kind::audio, "B", root());
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, other);
    const auto entries = AssetRepository::loadEntries(root());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].origName, "人声渲染");
    EXPECT_EQ(entries[0].kind, Kind::vocalRender);
    EXPECT_EQ(assetFiles().size(), 2u);

    const std::string different = AssetRepository::collect(source("c.wav", "other"), Kind::audio, std::nullopt, root());
    EXPECT_NE(different, first);
    EXPECT_EQ(AssetRepository::loadEntries(root()).size(), 2u);
    EXPECT_EQ(AssetRepository::loadEntries(root())[0].assetID, first) << "entries stay in the order added";
}

TEST_F(AssetRepositoryTest, DeletedStoredFileIsRestoredWithoutAManifestWrite) {
    const std::string id = AssetRepository::collect(source("a.wav", "content"), Kind::audio, std::nullopt, root());
    const fs::path stored = AssetRepository::assetsDirectory(root()) / (id + ".wav");
    fs::remove(stored);
    struct stat before {};
    ASSERT_EQ(stat(AssetRepository::manifestURL(root()).c_str(), &before), 0);
    EXPECT_EQ(AssetRepository::collect(source("renamed.flac", "content"), Kind::audio, "new name", root()), id);
    EXPECT_EQ(readFile(stored, 100), "content");
    struct stat after {};
    ASSERT_EQ(stat(AssetRepository::manifestURL(root()).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(AssetRepository::loadEntries(root())[0].origName, "a.wav");
}

TEST_F(AssetRepositoryTest, StoredNamesKeepTheSourceExtensionAsItIs) {
    struct Case {
        const char* name;
        const char* suffix;
    };
    for (const Case& c : {Case{"LOUD.WAV", ".WAV"}, Case{"noext", ""}, Case{"dots.tar.gz", ".gz"},
                          Case{"trailing.", ""}, Case{".hidden", ""}}) {
        SCOPED_TRACE(c.name);
        const std::string id = AssetRepository::collect(source(c.name, c.name), Kind::audio, std::nullopt, root());
        const auto entries = AssetRepository::loadEntries(root());
        EXPECT_EQ(entries.back().fileName, id + c.suffix);
        EXPECT_TRUE(fs::exists(AssetRepository::assetsDirectory(root()) / (id + c.suffix)));
    }
}

// Collecting into a project, or bringing entries into another project's folder (a save under
// another name), stopped inside the manifest's write (here killed by the file-size limit, which the
// long manifest alone exceeds): the stored copy has not taken its name yet, so what is left is a
// temporary file that opening the project removes, never a stored file no entry names.
TEST_F(AssetRepositoryTest, AStopBeforeTheManifestIsWrittenLeavesNoStoredFileWithoutAnEntry) {
    const fs::path other = dir / "Other";
    const std::string carried = AssetRepository::collect(source("carried.wav", "carried"), Kind::audio, std::nullopt,
                                                         other);
    struct Case {
        const char* label;
        std::function<void()> work;
    };
    const std::vector<Case> cases = {
        {"collect",
         [&] { AssetRepository::collect(source("new.wav", "new content"), Kind::audio, std::nullopt, root()); }},
        {"copy entries", [&] { AssetRepository::copyEntries({carried}, other, root()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root());
        // Entries of files long gone make the manifest longer than the limit.
        std::vector<AssetRepository::Entry> known;
        for (int i = 0; i < 400; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "%08X-000", i);
            known.emplace_back(id, std::string(64, 'a'), std::string(40, 'o'), Kind::audio, 1,
                               std::string(id) + ".wav");
        }
        AssetRepository::writeEntries(known, root());
        const std::string manifest = readFile(AssetRepository::manifestURL(root()), 1 << 20);
        ASSERT_GT(manifest.size(), 65536u);

        ASSERT_TRUE(testing::killedInsideAWrite(65536, c.work));
        EXPECT_EQ(readFile(AssetRepository::manifestURL(root()), 1 << 20), manifest);
        removeAtomicWriteLeftovers(AssetRepository::assetsDirectory(root()));  // what opening the project does
        EXPECT_EQ(assetFiles(), std::vector<std::string>{"manifest.json"});
    }
}

TEST_F(AssetRepositoryTest, RefusesMissingAndUnreadableSources) {
    EXPECT_EQ(collectError(dir / "nothing.wav"), Case::sourceMissing);
    fs::create_directories(dir / "folder.wav");
    EXPECT_EQ(collectError(dir / "folder.wav"), Case::unreadableSource);
    ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    EXPECT_EQ(collectError(dir / "pipe.wav"), Case::unreadableSource);
    EXPECT_FALSE(fs::exists(AssetRepository::assetsDirectory(root())));

    const auto e = AssetRepository::RepoError::sourceMissing("/x.wav");
    EXPECT_STREQ(e.what(), "资产源文件不存在：/x.wav");
    EXPECT_STREQ(AssetRepository::RepoError::unreadableSource("/x.wav").what(), "资产源文件不可读：/x.wav");
    EXPECT_STREQ(AssetRepository::RepoError::copyFailed("/x.wav", "No space").what(),
                 "资产收编拷贝失败：/x.wav（No space）");
    EXPECT_EQ(e.describe(), "sourceMissing(path: \"/x.wav\")");
}

TEST_F(AssetRepositoryTest, DigestOfAFileThatFailsPartWayIsAbsent) {
    // Opens as a regular file; its first read fails.
    EXPECT_FALSE(AssetRepository::sha256Hex("/proc/self/mem"));
    EXPECT_FALSE(AssetRepository::sha256Hex(dir.path()));
    EXPECT_FALSE(AssetRepository::sha256Hex(dir / "missing"));
    const auto digest = AssetRepository::sha256Hex(source("x", "abc"));
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AssetRepositoryTest, UndecodableManifestIsKeptAndRefusesCollection) {
    const std::string id = AssetRepository::collect(source("a.wav", "a"), Kind::audio, std::nullopt, root());
    // One entry loses "bytes".
    Json list = json::parse(readFile(AssetRepository::manifestURL(root()), 10000));
    list.push_back(list[0]);
    list[1]["assetID"] = "FFFFFFFF-FFF";
    list[1].erase("bytes");
    const std::string damaged = json::write(list);
    writeFileAtomically(AssetRepository::manifestURL(root()), damaged);

    EXPECT_TRUE(AssetRepository::loadEntries(root()).empty());
    EXPECT_THROW(AssetRepository::loadEntriesChecked(root()), AssetRepository::RepoError);
    EXPECT_EQ(collectError(source("b.wav", "b")), Case::manifestUnreadable);
    EXPECT_EQ(readFile(AssetRepository::manifestURL(root()), 10000), damaged);
    EXPECT_EQ(assetFiles(), (std::vector<std::string>{id + ".wav", "manifest.json"}));

    for (const char* text :
         {"not json", "{}", "[1]",
          R"([{"assetID":"A","sha256":"s","origName":"o","kind":"video","bytes":1,"fileName":"f"}])"}) {
        writeFileAtomically(AssetRepository::manifestURL(root()), text);
        EXPECT_THROW(AssetRepository::loadEntriesChecked(root()), AssetRepository::RepoError) << text;
    }
    writeFileAtomically(AssetRepository::manifestURL(root()), "[]");
    EXPECT_TRUE(AssetRepository::loadEntriesChecked(root()).empty());
}

TEST_F(AssetRepositoryTest, EntryFileNamesMustBeSinglePlainNames) {
    const Json good = {{"assetID", "A"}, {"sha256", "s"},       {"origName", "o"}, {"kind", "audio"},
                       {"bytes", 1},     {"fileName", "A.wav"}, {"extra", true}};
    EXPECT_EQ(AssetRepository::decodeEntries(json::write(Json::array({good}))).size(), 1u);
    for (const char* name : {"", ".", "..", "../../outside.wav", "sub/a.wav", "/etc/passwd"}) {
        Json bad = good;
        bad["fileName"] = name;
        EXPECT_THROW(AssetRepository::decodeEntries(json::write(Json::array({bad}))), JsonError) << name;
    }
    EXPECT_FALSE(AssetRepository::storedFile(AssetRepository::Entry("A", "s", "o", Kind::audio, 1, "../x"), root()));
}

TEST_F(AssetRepositoryTest, VerifyComparesTheStoredBytesWithTheDigest) {
    AssetRepository::collect(source("a.wav", "original"), Kind::audio, std::nullopt, root());
    const auto entry = AssetRepository::loadEntries(root())[0];
    EXPECT_TRUE(AssetRepository::verify(entry, root()));
    writeFileAtomically(AssetRepository::assetsDirectory(root()) / entry.fileName, "edited");
    EXPECT_FALSE(AssetRepository::verify(entry, root()));
    fs::remove(AssetRepository::assetsDirectory(root()) / entry.fileName);
    EXPECT_FALSE(AssetRepository::verify(entry, root()));
}

TEST_F(AssetRepositoryTest, FolderInTheManifestsPlaceRefusesCollection) {
    AssetRepository::collect(source("a.wav", "a"), Kind::audio, std::nullopt, root());
    // A folder in the manifest's place: reading it fails, so collection is refused up front.
    fs::remove(AssetRepository::manifestURL(root()));
    fs::create_directories(AssetRepository::manifestURL(root()) / "x");
    EXPECT_EQ(collectError(source("b.wav", "b")), Case::manifestUnreadable);
}

TEST_F(AssetRepositoryTest, WritingTheManifestMakesNewEntriesVisibleToTheResolverAtOnce) {
    double clock = 100;
    AssetResolver::setClockForTesting([&] { return clock; });
    EXPECT_TRUE(AssetResolver::cachedEntries(root()).empty());
    const std::string id = AssetRepository::collect(source("a.wav", "a"), Kind::audio, std::nullopt, root());
    const auto entries = AssetResolver::cachedEntries(root());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].assetID, id);
    AssetResolver::setClockForTesting(nullptr);
}

}  // namespace
}  // namespace qarn
