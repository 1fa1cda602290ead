/*
 * Checks the store that copies source files into a project's assets folder and records them in
 * manifest.json. Collecting identifies a source by its digest, reuses a known entry or adds a new
 * one, and the other operations (copying entries to another project, repairing file names,
 * verifying) work from those entries. Many tests stop or damage a step and then compare the
 * manifest text and the folder listing with what was there before, because the two have to agree
 * at every moment. The placement hook and the resolver's clock outlive a single test, so the tests
 * that set them also clear them.
 */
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
    // Writing the same name again replaces the earlier content, which lets a test offer one path
    // with different bytes.
    fs::path source(const std::string& name, const std::string& bytes) const {
        fs::create_directories(dir / "src");
        writeFileAtomically(dir / "src" / name, bytes);
        return dir / "src" / name;
    }
    // Lists everything in the folder, the manifest and hidden temporary files included, so an
    // exact comparison also finds leftovers. It is sorted because directory iteration has no fixed
    // order. The folder has to exist, or the iterator throws.
    std::vector<std::string> assetFiles() const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(AssetRepository::assetsDirectory(root())))
            out.push_back(item.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Returns the case with which collecting the file was refused. Other exceptions pass through
    // and fail the test. If the file is collected after all, the failure is recorded first, and
    // the value returned then only satisfies the signature.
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
    // The whole identifier has to match, eight hexadecimal digits, a hyphen and three more, as in
    // 0A1B2C3D-00F.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{3}"))) << id;

    const auto entries = AssetRepository::loadEntries(root());
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    // Without a display name the entry takes the source's file name. The size is the 12 bytes of
    // the text, while the stored file is named by the identifier plus the source's extension.
    EXPECT_EQ(e,
              AssetRepository::Entry(id, SHA256::hashHex("RIFF....WAVE"), "take 1.wav", Kind::audio, 12, id + ".wav"));
    EXPECT_EQ(assetFiles(), (std::vector<std::string>{id + ".wav", "manifest.json"}));
    EXPECT_EQ(readFile(AssetRepository::assetsDirectory(root()) / (id + ".wav"), 100), "RIFF....WAVE");
    EXPECT_TRUE(AssetRepository::verify(e, root()));
    EXPECT_EQ(readFile(wav, 100), "RIFF....WAVE") << "the source is never changed";

    // The manifest's stored form: a pretty list with sorted keys.
    const std::string manifest = readFile(AssetRepository::manifestURL(root()), 10000);
    // Compared byte for byte, so the two-space indentation, the alphabetical key order and the
    // missing final newline are all part of the format.
    EXPECT_EQ(manifest, "[\n  {\n    \"assetID\": \"" + id + "\",\n    \"bytes\": 12,\n    \"fileName\": \"" + id +
                            ".wav\",\n    \"kind\": \"audio\",\n    \"origName\": \"take 1.wav\",\n    \"sha256\": \"" +
                            e.sha256 + "\"\n  }\n]");
}

TEST_F(AssetRepositoryTest, SameContentIsStoredOnceUnderItsFirstNameAndKind) {
    const std::string first = AssetRepository::collect(source("a.wav", "same"), Kind::vocalRender, "人声渲染", root());
    const std::string again = AssetRepository::collect(source("a.wav", "same"), Kind::audio, std::nullopt, root());
    // Neither the other extension nor the given display name makes a second entry; the bytes alone
    // decide.
    const std::string other = AssetRepository::collect(source("b.aif", "same"), Kind::audio, "B", root());
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, other);
    const auto entries = AssetRepository::loadEntries(root());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].origName, "人声渲染");
    EXPECT_EQ(entries[0].kind, Kind::vocalRender);
    // One stored file and the manifest.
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
    // Replacing a file by renaming a new one over it gives the path another inode. Equal inode
    // numbers before and after therefore show that the manifest was not written again.
    struct stat before {};
    ASSERT_EQ(stat(AssetRepository::manifestURL(root()).c_str(), &before), 0);
    // The entry already known decides the stored name, so the file comes back with .wav although
    // this source is a .flac, and the new display name is ignored.
    EXPECT_EQ(AssetRepository::collect(source("renamed.flac", "content"), Kind::audio, "new name", root()), id);
    EXPECT_EQ(readFile(stored, 100), "content");
    struct stat after {};
    ASSERT_EQ(stat(AssetRepository::manifestURL(root()).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(AssetRepository::loadEntries(root())[0].origName, "a.wav");
}

// A temporary file of the writers' naming stands for the file it was to become: its stored name and
// display name are that file's, never the temporary one's.
TEST_F(AssetRepositoryTest, StoredNamesKeepTheSourceExtensionAsItIs) {
    // Hides the alias of the same name inside this test. The suffix is what follows the identifier
    // in the stored name.
    struct Case {
        const char* name;
        const char* suffix;
        const char* origName;
    };
    // Only the last extension counts, so dots.tar.gz gives .gz. A final dot gives none, and the
    // leading dot of .hidden starts no extension. For .voice.AIFF.qarn-tmp-Ab12Cd the leading dot
    // and the temporary tail are dropped first, which leaves voice.AIFF and the suffix .AIFF.
    for (const Case& c :
         {Case{"LOUD.WAV", ".WAV", "LOUD.WAV"}, Case{"noext", "", "noext"}, Case{"dots.tar.gz", ".gz", "dots.tar.gz"},
          Case{"trailing.", "", "trailing."}, Case{".hidden", "", ".hidden"},
          Case{".demo-loop.wav.qarn-tmp-9249CBB72653406C90FD7B0A5C897B17", ".wav", "demo-loop.wav"},
          Case{".voice.AIFF.qarn-tmp-Ab12Cd", ".AIFF", "voice.AIFF"}, Case{".noext.qarn-tmp-Ab12Cd", "", "noext"}}) {
        SCOPED_TRACE(c.name);
        // The name doubles as the content, so every row adds an entry of its own and back() is the
        // one just collected.
        const std::string id = AssetRepository::collect(source(c.name, c.name), Kind::audio, std::nullopt, root());
        const auto entries = AssetRepository::loadEntries(root());
        EXPECT_EQ(entries.back().fileName, id + c.suffix);
        EXPECT_EQ(entries.back().origName, c.origName);
        EXPECT_TRUE(fs::exists(AssetRepository::assetsDirectory(root()) / (id + c.suffix)));
    }
    // A display name given is kept as given.
    const std::string id = AssetRepository::collect(source(".x.wav.qarn-tmp-Cd34Ef", "given"), Kind::audio,
                                                    "demo-loop.wav", root());
    EXPECT_EQ(AssetRepository::loadEntries(root()).back(),
              AssetRepository::Entry(id, SHA256::hashHex("given"), "demo-loop.wav", Kind::audio, 5, id + ".wav"));
}

// Collecting into a project, or bringing entries into another project's folder (a save under
// another name), stopped inside the manifest's write (here killed by the file-size limit, which the
// long manifest alone exceeds): the manifest stays as it was. A collected copy has not taken its
// name yet, so what is left is a temporary file that opening the project removes, never a stored
// file no entry names. A brought copy has its name already (the manifest names no file before it
// is there): a checked copy that bringing the entry again takes as it is.
TEST_F(AssetRepositoryTest, AStopInsideTheManifestWriteLeavesTheManifestAsItWas) {
    // The source project is built once, outside the loop, because the loop removes only root().
    const fs::path other = dir / "Other";
    const std::string carried = AssetRepository::collect(source("carried.wav", "carried"), Kind::audio, std::nullopt,
                                                         other);
    const AssetRepository::Entry carriedEntry = AssetRepository::loadEntries(other).front();
    struct Case {
        const char* label;
        std::function<void()> work;
        std::vector<std::string> filesLeft;
    };
    // The order matters: the steps after the loop continue with the project the last case leaves
    // behind, so copying entries has to stay last.
    const std::vector<Case> cases = {
        {"collect",
         [&] { AssetRepository::collect(source("new.wav", "new content"), Kind::audio, std::nullopt, root()); },
         {"manifest.json"}},
        {"copy entries",
         [&] { AssetRepository::copyEntries({carried}, other, root()); },
         {carriedEntry.fileName, "manifest.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from nothing, so a copy left by the previous one cannot appear in the
        // listing.
        fs::remove_all(root());
        // Entries of files long gone make the manifest longer than the limit.
        std::vector<AssetRepository::Entry> known;
        // The identifiers run from 00000000-000 to 0000018F-000, 12 characters each, which fits
        // the buffer with its terminator. An entry takes about 250 bytes in the stored form, so
        // 400 of them make roughly 100,000 bytes.
        for (int i = 0; i < 400; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "%08X-000", i);
            known.emplace_back(id, std::string(64, 'a'), std::string(40, 'o'), Kind::audio, 1,
                               std::string(id) + ".wav");
        }
        // Writing entries does not ask for their files, so the manifest can be made long without
        // storing 400 of them.
        AssetRepository::writeEntries(known, root());
        const std::string manifest = readFile(AssetRepository::manifestURL(root()), 1 << 20);
        // If the manifest fitted into the limit, the write would finish and the test would prove
        // nothing.
        ASSERT_GT(manifest.size(), 65536u);

        // The audio contents are a few bytes long and stay far below the limit, so the write that
        // hits it is the manifest's.
        ASSERT_TRUE(testing::killedInsideAWrite(65536, c.work));
        EXPECT_EQ(readFile(AssetRepository::manifestURL(root()), 1 << 20), manifest);
        removeAtomicWriteLeftovers(AssetRepository::assetsDirectory(root()));  // what opening the project does
        EXPECT_EQ(assetFiles(), c.filesLeft);
    }
    // Brought again, the copy left is named by the manifest as it is.
    AssetRepository::copyEntries({carried}, other, root());
    // The brought entry is appended after the 400 known ones and equals the one in the other
    // project, identifier and file name included.
    EXPECT_EQ(AssetRepository::loadEntries(root()).back(), carriedEntry);
    EXPECT_TRUE(AssetRepository::verify(carriedEntry, root()));
    EXPECT_EQ(assetFiles(), (std::vector<std::string>{carriedEntry.fileName, "manifest.json"}));
}

// Bringing entries into another project whose placement fails at the first copy, a middle one (one
// that replaces the target's own content under the same name) or the last: the target's manifest
// and stored files stay as they were, so the manifest never names a missing file. Done again
// without the failure, every entry is there.
TEST_F(AssetRepositoryTest, ACopyOfEntriesThatFailsLeavesTheTargetAsItWas) {
    const fs::path other = dir / "Other";
    std::set<std::string> carried;
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        carried.insert(AssetRepository::collect(source(name, std::string("content of ") + name), Kind::audio,
                                                std::nullopt, other));
    // Entries keep the order in which they were collected, so index 1 is b.wav.
    const std::vector<AssetRepository::Entry> brought = AssetRepository::loadEntries(other);
    const AssetRepository::Entry& middle = brought[1];

    // Clears the hook on every way out of the test, an exception included. The hook refers to
    // variables of the loop body, so it must not be called once they are gone.
    struct Guard {
        ~Guard() { AssetRepository::setBeforePlacingForTesting(nullptr); }
    } guard;
    // Counts from 1: the first, the second and the last of three placements.
    for (const int failing : {1, 2, 3}) {
        SCOPED_TRACE("failing placement " + std::to_string(failing));
        fs::remove_all(root());
        // The target's own content: an asset of its own, and other content under the middle one's name.
        AssetRepository::collect(source("own.wav", "the target's own"), Kind::audio, std::nullopt, root());
        std::vector<AssetRepository::Entry> earlier = AssetRepository::loadEntries(root());
        // Puts different bytes at the name the middle copy will want, so that placement has to
        // replace a file instead of creating one.
        writeFileAtomically(AssetRepository::assetsDirectory(root()) / middle.fileName, "the target's take");
        // The digest and the 17 bytes describe the target's take, so this entry verifies until its
        // file is replaced.
        earlier.emplace_back(middle.assetID, SHA256::hashHex("the target's take"), "take.wav", Kind::audio, 17,
                             middle.fileName);
        AssetRepository::writeEntries(earlier, root());
        const std::string manifest = readFile(AssetRepository::manifestURL(root()));
        const std::vector<std::string> files = assetFiles();

        int placements = 0;
        // Called before each file is placed. With failing at 2, the first call returns, the second
        // throws, and the first file has already been placed when the failure comes.
        AssetRepository::setBeforePlacingForTesting([&](const fs::path& target) {
            if (++placements == failing) throw AssetRepository::RepoError::copyFailed(target.string(), "injected");
        });
        EXPECT_THROW(AssetRepository::copyEntries(carried, other, root()), AssetRepository::RepoError);
        // No further file is placed after the failure.
        EXPECT_EQ(placements, failing);
        EXPECT_EQ(readFile(AssetRepository::manifestURL(root())), manifest);
        // Checks contents and not just names: when the last placement fails, the middle file has
        // been replaced already, and it must hold the target's take again for its digest to match.
        for (const AssetRepository::Entry& entry : AssetRepository::loadEntries(root()))
            EXPECT_TRUE(AssetRepository::verify(entry, root())) << entry.fileName;
        // The same listing as before also means that no new copy, backup or temporary file stays
        // behind.
        EXPECT_EQ(assetFiles(), files);

        AssetRepository::setBeforePlacingForTesting(nullptr);
        AssetRepository::copyEntries(carried, other, root());
        const std::vector<AssetRepository::Entry> after = AssetRepository::loadEntries(root());
        // The target's own asset and the three brought ones. The brought middle entry takes the
        // place of the earlier one with its identifier; otherwise there would be five.
        EXPECT_EQ(after.size(), 4u);
        for (const AssetRepository::Entry& entry : brought)
            EXPECT_NE(std::find(after.begin(), after.end(), entry), after.end()) << entry.fileName;
        for (const AssetRepository::Entry& entry : after)
            EXPECT_TRUE(AssetRepository::verify(entry, root())) << entry.fileName;
    }
}

// Projects stored by an earlier version have files named after the temporary file they were
// collected from. Each gets the extension of the name that file stood for, with the manifest, so
// that at every moment the manifest names a file that exists; anything unclear stays as it is.
TEST_F(AssetRepositoryTest, FilesNamedAfterATemporarySourceGetTheirProperName) {
    const fs::path assets = AssetRepository::assetsDirectory(root());
    struct Case {
        const char* label;
        std::string origName;
        std::string oldSuffix;
        std::string newSuffix;       // the expected name; oldSuffix when it stays
        bool stored;                 // whether the stored file is there
        std::string occupant;        // a file already at the new name: "link" for a second link
        bool leftoverAfterManifest;  // a second link under the old name beside a proper entry
    };
    const std::string demoSuffix = ".qarn-tmp-9249CBB72653406C90FD7B0A5C897B17";
    // The row number becomes part of the identifier, and one check below names row 7 directly, so
    // a row inserted before it shifts that file name.
    const std::vector<Case> cases = {
        {"the demo's loop", "demo-loop.wav", demoSuffix, ".wav", true, "", false},
        {"a render named by its temporary file", ".voice.WAV.qarn-tmp-Ab12Cd", ".qarn-tmp-Ab12Cd", ".WAV", true, "",
         false},
        {"stored file removed by a clean-up", "demo-loop.wav", demoSuffix, ".wav", false, "", false},
        {"a repair stopped before its manifest", "demo-loop.wav", demoSuffix, ".wav", true, "link", false},
        {"a repair stopped after its manifest", "demo-loop.wav", ".wav", ".wav", true, "", true},
        {"no extension to go by", "鼓机循环", demoSuffix, demoSuffix, true, "", false},
        {"an extension that is no plain name", "loop.w v", demoSuffix, demoSuffix, true, "", false},
        {"the new name held by another file", "demo-loop.wav", demoSuffix, demoSuffix, true, "someone else's", false},
        {"an ordinary entry", "take.wav", ".wav", ".wav", true, "", false},
    };
    std::vector<AssetRepository::Entry> entries;
    std::vector<std::string> expectedFiles = {"manifest.json"};
    fs::create_directories(assets);
    // Builds the folder and the manifest entry for each row and notes which names should be left
    // after the repair.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        char id[16];
        // Row 7 becomes 0A1B2C3D-007. The remainder keeps the last group to three digits, so the
        // text always fits the buffer.
        std::snprintf(id, sizeof id, "0A1B2C3D-%03X", static_cast<unsigned>(i % 0x1000));
        const std::string content = "audio " + std::to_string(i);
        // The size of 7 is right for a one-digit row number, as in "audio 3"; a tenth row would
        // still fit, an eleventh would need 8.
        entries.emplace_back(id, SHA256::hashHex(content), c.origName, Kind::audio, 7, id + c.oldSuffix);
        if (c.stored) writeFileAtomically(assets / (id + c.oldSuffix), content);
        // A second link gives both names the same file, which is the state after the new name is
        // made and before the manifest is written. An occupant with its own content is a different
        // file and must not be overwritten.
        if (c.occupant == "link") fs::create_hard_link(assets / (id + c.oldSuffix), assets / (id + c.newSuffix));
        else if (!c.occupant.empty()) writeFileAtomically(assets / (std::string(id) + ".wav"), c.occupant);
        // Here the entry already has its proper name and only the old link remains to be removed.
        if (c.leftoverAfterManifest) fs::create_hard_link(assets / (id + c.oldSuffix), assets / (id + demoSuffix));
        // Just the final name is expected, so an old name that survives beside it makes the
        // listing differ.
        if (c.stored) expectedFiles.push_back(id + c.newSuffix);
        if (!c.occupant.empty() && c.occupant != "link") expectedFiles.push_back(std::string(id) + ".wav");
    }
    AssetRepository::writeEntries(entries, root());
    std::sort(expectedFiles.begin(), expectedFiles.end());

    // Counts changed entries: the first four rows, among them the one whose stored file is gone.
    // The fifth loses its leftover link, but its entry was right already.
    EXPECT_EQ(AssetRepository::repairTemporaryFileNames(root()), 4u);
    const auto repaired = AssetRepository::loadEntries(root());
    ASSERT_EQ(repaired.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        AssetRepository::Entry expected = entries[i];
        // The repair touches the stored file name alone. Even the display name that is itself a
        // temporary name stays as it was, because changing it is not needed to find the file.
        expected.fileName = expected.assetID + cases[i].newSuffix;
        EXPECT_EQ(repaired[i], expected);
        // An entry without a stored file gets its new name too, yet it cannot verify, since there
        // are no bytes to compare.
        EXPECT_EQ(AssetRepository::verify(repaired[i], root()), cases[i].stored);
    }
    EXPECT_EQ(assetFiles(), expectedFiles);
    EXPECT_EQ(readFile(assets / "0A1B2C3D-007.wav", 100), "someone else's");

    // Nothing is left to do.
    const std::string manifest = readFile(AssetRepository::manifestURL(root()), 1 << 20);
    // A second run finds the names in order and reports no change, so the repair can be run on
    // each opening.
    EXPECT_EQ(AssetRepository::repairTemporaryFileNames(root()), 0u);
    EXPECT_EQ(readFile(AssetRepository::manifestURL(root()), 1 << 20), manifest);
    EXPECT_EQ(assetFiles(), expectedFiles);

    // A manifest that cannot be read is left as it is, and so are the files.
    writeFileAtomically(AssetRepository::manifestURL(root()), "not a manifest");
    // Without a readable manifest nobody can tell whether an entry still uses this name, so the
    // file is kept.
    writeFileAtomically(assets / ("FFFFFFFF-FFF" + demoSuffix), "x");
    EXPECT_EQ(AssetRepository::repairTemporaryFileNames(root()), 0u);
    EXPECT_TRUE(fs::exists(assets / ("FFFFFFFF-FFF" + demoSuffix)));
}

TEST_F(AssetRepositoryTest, RefusesMissingAndUnreadableSources) {
    EXPECT_EQ(collectError(dir / "nothing.wav"), Case::sourceMissing);
    fs::create_directories(dir / "folder.wav");
    EXPECT_EQ(collectError(dir / "folder.wav"), Case::unreadableSource);
    // A plain open of a pipe for reading waits until somebody writes to it. The refusal therefore
    // has to come without such a wait, or the test would hang.
    ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    EXPECT_EQ(collectError(dir / "pipe.wav"), Case::unreadableSource);
    // The source is judged before anything is created, so a refused collection does not leave an
    // empty assets folder.
    EXPECT_FALSE(fs::exists(AssetRepository::assetsDirectory(root())));

    const auto e = AssetRepository::RepoError::sourceMissing("/x.wav");
    // The message for people carries the path, and for a failed copy also the reason in brackets.
    // describe() gives a separate form that names the case and its argument.
    EXPECT_STREQ(e.what(), "资产源文件不存在：/x.wav");
    EXPECT_STREQ(AssetRepository::RepoError::unreadableSource("/x.wav").what(), "资产源文件不可读：/x.wav");
    EXPECT_STREQ(AssetRepository::RepoError::copyFailed("/x.wav", "No space").what(),
                 "资产收编拷贝失败：/x.wav（No space）");
    EXPECT_EQ(e.describe(), "sourceMissing(path: \"/x.wav\")");
}

TEST_F(AssetRepositoryTest, DigestOfAFileThatFailsPartWayIsAbsent) {
    // Opens as a regular file; its first read fails.
    EXPECT_FALSE(AssetRepository::sha256Hex("/proc/self/mem"));
    // A folder and a missing path give no digest either, so a caller sees one kind of absence for
    // every failure.
    EXPECT_FALSE(AssetRepository::sha256Hex(dir.path()));
    EXPECT_FALSE(AssetRepository::sha256Hex(dir / "missing"));
    const auto digest = AssetRepository::sha256Hex(source("x", "abc"));
    ASSERT_TRUE(digest);
    // The well-known SHA-256 value for "abc", written out so that the check does not depend on the
    // hashing code used elsewhere in these tests.
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AssetRepositoryTest, UndecodableManifestIsKeptAndRefusesCollection) {
    const std::string id = AssetRepository::collect(source("a.wav", "a"), Kind::audio, std::nullopt, root());
    // One entry loses "bytes".
    Json list = json::parse(readFile(AssetRepository::manifestURL(root()), 10000));
    // Copies the intact entry and damages only the copy, so the list holds one good entry and one
    // that cannot be decoded.
    list.push_back(list[0]);
    list[1]["assetID"] = "FFFFFFFF-FFF";
    list[1].erase("bytes");
    const std::string damaged = json::write(list);
    writeFileAtomically(AssetRepository::manifestURL(root()), damaged);

    // One bad entry makes the whole list unreadable; the good one is not returned alone. The
    // unchecked form reports this as an empty list, which looks like a new project, while the
    // checked form throws.
    EXPECT_TRUE(AssetRepository::loadEntries(root()).empty());
    EXPECT_THROW(AssetRepository::loadEntriesChecked(root()), AssetRepository::RepoError);
    // Collection has to refuse here: going on from an empty list would write a manifest with only
    // the new entry and lose the others.
    EXPECT_EQ(collectError(source("b.wav", "b")), Case::manifestUnreadable);
    EXPECT_EQ(readFile(AssetRepository::manifestURL(root()), 10000), damaged);
    // The refused source leaves no copy behind.
    EXPECT_EQ(assetFiles(), (std::vector<std::string>{id + ".wav", "manifest.json"}));

    // In turn: no JSON at all, an object instead of a list, a list element that is no object, and
    // a kind the store does not know.
    for (const char* text :
         {"not json", "{}", "[1]",
          R"([{"assetID":"A","sha256":"s","origName":"o","kind":"video","bytes":1,"fileName":"f"}])"}) {
        writeFileAtomically(AssetRepository::manifestURL(root()), text);
        EXPECT_THROW(AssetRepository::loadEntriesChecked(root()), AssetRepository::RepoError) << text;
    }
    // An empty list is a valid manifest and has to be told apart from a damaged one.
    writeFileAtomically(AssetRepository::manifestURL(root()), "[]");
    EXPECT_TRUE(AssetRepository::loadEntriesChecked(root()).empty());
}

TEST_F(AssetRepositoryTest, EntryFileNamesMustBeSinglePlainNames) {
    // The unknown key is ignored, so an entry with additional fields still decodes.
    const Json good = {{"assetID", "A"}, {"sha256", "s"},       {"origName", "o"}, {"kind", "audio"},
                       {"bytes", 1},     {"fileName", "A.wav"}, {"extra", true}};
    EXPECT_EQ(AssetRepository::decodeEntries(json::write(Json::array({good}))).size(), 1u);
    // The stored name is appended to the assets folder. A separator or a dot name could make the
    // path lead elsewhere or mean the folder itself, so each of these is refused while decoding.
    for (const char* name : {"", ".", "..", "../../outside.wav", "sub/a.wav", "/etc/passwd"}) {
        Json bad = good;
        bad["fileName"] = name;
        EXPECT_THROW(AssetRepository::decodeEntries(json::write(Json::array({bad}))), JsonError) << name;
    }
    // An entry built in code has not been through decodeEntries, so storedFile checks the name
    // again and returns nothing.
    EXPECT_FALSE(AssetRepository::storedFile(AssetRepository::Entry("A", "s", "o", Kind::audio, 1, "../x"), root()));
}

TEST_F(AssetRepositoryTest, VerifyComparesTheStoredBytesWithTheDigest) {
    AssetRepository::collect(source("a.wav", "original"), Kind::audio, std::nullopt, root());
    const auto entry = AssetRepository::loadEntries(root())[0];
    EXPECT_TRUE(AssetRepository::verify(entry, root()));
    writeFileAtomically(AssetRepository::assetsDirectory(root()) / entry.fileName, "edited");
    EXPECT_FALSE(AssetRepository::verify(entry, root()));
    // A missing file counts as not verified and raises no error.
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
    // The clock never moves in this test, so the cached answer cannot simply expire.
    double clock = 100;
    AssetResolver::setClockForTesting([&] { return clock; });
    // Puts the empty answer into the cache first. The entry seen after collecting shows that
    // writing the manifest renewed what the resolver holds.
    EXPECT_TRUE(AssetResolver::cachedEntries(root()).empty());
    const std::string id = AssetRepository::collect(source("a.wav", "a"), Kind::audio, std::nullopt, root());
    const auto entries = AssetResolver::cachedEntries(root());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].assetID, id);
    // The hook refers to the local clock and has to be cleared before that variable goes away.
    AssetResolver::setClockForTesting(nullptr);
}

}  // namespace
}  // namespace qarn
