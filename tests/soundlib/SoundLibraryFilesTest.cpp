/*
 * Exercises the file side of the sound library on temporary folders: comparing a folder with a
 * manifest, recording an adopted folder, checking space and digests, removing obsolete files,
 * replacing files and forming download addresses. Most tests lay out files with put, describe them
 * with entry and then compare the folder or the thrown error with the expectation. Errors are
 * compared as text through errorText, which makes the kind of error and its values part of what is
 * checked.
 */
#include "soundlib/SoundLibraryFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/SHA256.h"
#include "platform/WorkerPool.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace SoundLibraryFiles;
using testing::readText;
using testing::TempDir;
using testing::writeText;

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    writeText(path, bytes);
}

// Size and digest come from the same bytes, so the entry fits a file that put wrote with them. A
// test makes a mismatch by putting other bytes under that path.
SoundLibraryManifest::File entry(const std::string& path, const std::string& bytes) {
    return {path, static_cast<int64_t>(bytes.size()), SHA256::hashHex(bytes)};
}

// Gives the described error, or "no error" when the call returns, so a missing throw shows up as a
// text difference. An exception not derived from std::exception passes through.
std::string errorText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& error) {
        return describeError(error);
    }
    return "no error";
}

TEST(SoundLibraryFiles, InspectionAndAdoption) {
    TempDir dir;
    const auto root = dir / "SFZ";
    SoundLibraryManifest manifest;
    manifest.version = "1.0";
    manifest.files = {entry("a.wav", "aaaa"), entry("Piano/b.wav", "bb"), entry("c.wav", "c")};
    put(root / "a.wav", "aaaa");
    // Three bytes where the manifest says two: present, but of the wrong size.
    put(root / "Piano/b.wav", "bbb");
    auto inspection = inspect(root, manifest);
    EXPECT_EQ(inspection.missing, std::vector<std::string>{"c.wav"});
    EXPECT_EQ(inspection.sizeMismatch, std::vector<std::string>{"Piano/b.wav"});
    EXPECT_EQ(inspection.installedFileCount, 2);
    // Counts what lies on disk, the wrong-sized file included: 4 + 3 = 7. The manifest's own total
    // is also 7, from 4 + 2 + 1.
    EXPECT_EQ(inspection.installedBytes, 7);
    EXPECT_FALSE(inspection.canAdopt);
    EXPECT_FALSE(adoptExisting(root, manifest));

    put(root / "Piano/b.wav", "bb");
    put(root / "c.wav", "c");
    inspection = inspect(root, manifest);
    EXPECT_TRUE(inspection.canAdopt);
    // A complete folder without a record can be adopted but does not count as installed yet.
    EXPECT_FALSE(inspection.isInstalled());
    EXPECT_TRUE(adoptExisting(root, manifest));
    const auto record = installedRegistration(root);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mode, "adopt");
    EXPECT_EQ(record->fileCount, 3);
    EXPECT_EQ(record->totalBytes, 7);
    // The second adoption has to leave the record byte for byte as it was, so adopting again is
    // harmless to repeat.
    const std::string written = readText(root / ".qarn-library.json");
    EXPECT_TRUE(adoptExisting(root, manifest));
    EXPECT_EQ(readText(root / ".qarn-library.json"), written);
    inspection = inspect(root, manifest);
    EXPECT_TRUE(inspection.isUpToDate());

    // The record outlives a lost file: the library still counts as installed, with problems, and
    // is no longer up to date.
    fs::remove(root / "c.wav");
    inspection = inspect(root, manifest);
    EXPECT_TRUE(inspection.isInstalled() && inspection.hasProblems() && !inspection.isUpToDate());

    // A record with a version alone lacks the other fields and is read as no registration.
    writeText(root / ".qarn-library.json", "{\"version\":\"1\"}");
    EXPECT_FALSE(installedRegistration(root));

    // With no files listed nothing is missing either, yet there is nothing to adopt.
    SoundLibraryManifest empty;
    empty.version = "1.0";
    inspection = inspect(dir / "nothing", empty);
    EXPECT_FALSE(inspection.canAdopt);
    EXPECT_EQ(inspection.fileCount, 0);
}

TEST(SoundLibraryFiles, VersionComparison) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Parts compare as numbers, so 10 beats 9, and a missing part equals zero, so 2.0 is not newer
    // than 2. The empty part in "1..3" is skipped, which makes it 1.3; read as 1.0.3 it would lose
    // to 1.2. A number too long for an integer must neither throw nor win.
    for (const auto& c : std::vector<Case>{{"1.10", "1.9", true},
                                           {"2.0", "2", false},
                                           {"1.2.1", "1.2", true},
                                           {"1.0-beta", "1.0", false},
                                           {"1..3", "1.2", true},
                                           {"1.2", "1.10", false},
                                           {"-1", "0", false},
                                           {"99999999999999999999", "1", false}})
        EXPECT_EQ(isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(SoundLibraryFiles, FreeSpaceMeasuresNearestExistingAncestor) {
    TempDir dir;
    fs::path asked;
    auto query = [&](const fs::path& path) -> std::optional<int64_t> {
        asked = path;
        return 1000;
    };
    // Exactly the needed amount is enough. None of a, b and c exists, so the query is asked about
    // the temporary folder itself.
    EXPECT_NO_THROW(requireDiskSpace(dir / "a/b/c", 1000, query));
    EXPECT_EQ(asked, dir.path());
    EXPECT_EQ(errorText([&] { requireDiskSpace(dir / "a", 2000, query); }),
              "insufficientDiskSpace(requiredBytes: 2000, available: 1000)");
    // When the free space cannot be found out, the check lets the work go on.
    EXPECT_NO_THROW(requireDiskSpace(dir / "a", 2000, [](const fs::path&) { return std::optional<int64_t>(); }));
    EXPECT_TRUE(systemFreeSpace(dir.path()).value_or(0) > 0);
}

TEST(SoundLibraryFiles, StreamedDigestProgressAndErrors) {
    TempDir dir;
    const std::string bytes(2500, 'x');
    put(dir / "f", bytes);
    std::vector<double> progress;
    EXPECT_EQ(sha256Streamed(dir / "f", 1000, {}, [&](double p) { progress.push_back(p); }), SHA256::hashHex(bytes));
    // Blocks of 1000 bytes end at 1000, 2000 and 2500 of 2500, and a closing report repeats 1.0.
    // The empty file below has no block and gets just the closing report, without a division by
    // its zero size.
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));

    put(dir / "empty", "");
    progress.clear();
    EXPECT_EQ(sha256Streamed(dir / "empty", 1000, {}, [&](double p) { progress.push_back(p); }), SHA256::hashHex(""));
    EXPECT_EQ(progress, std::vector<double>{1.0});

    EXPECT_EQ(errorText([&] { sha256Streamed(dir / "f", 1000, [] { return true; }); }), "cancelled");
    EXPECT_EQ(errorText([&] { sha256Streamed(dir / "missing", 1000); }).rfind("io(", 0), 0u);
    // A folder opens but cannot be read: an io error, never a digest of nothing.
    EXPECT_EQ(errorText([&] { sha256Streamed(dir.path(), 1000); }).rfind("io(", 0), 0u);
}

TEST(SoundLibraryFiles, VerifyOneFileAndFolder) {
    TempDir dir;
    SoundLibraryManifest manifest;
    manifest.version = "1";
    for (int i = 0; i < 5; ++i) {
        const std::string name = "f" + std::to_string(i);
        manifest.files.push_back(entry(name, name + "content"));
        put(dir / name, name + "content");
    }
    // Capital hex digits in a manifest must match as well, so the comparison of digests ignores
    // case.
    for (auto& c : manifest.files[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    WorkerPool pool(3, "verify-test");
    std::vector<double> progress;
    verifyExtractedParallel(
        dir.path(), manifest, [] { return false; }, [&](double p) { progress.push_back(p); }, pool);
    // Three workers share the files, yet the steps arrive in rising order. The callback fills a
    // plain vector without a lock, so its calls must not overlap.
    EXPECT_EQ(progress, (std::vector<double>{0.2, 0.4, 0.6, 0.8, 1.0}));

    // Three different faults: f2 keeps its 9 bytes and differs in the digest alone, f4 is too
    // short, and f3 is gone.
    put(dir / "f2", "f2CONTENT");
    put(dir / "f4", "short");
    fs::remove(dir / "f3");
    progress.clear();
    // Whichever worker fails first, the error reported is that of the earliest faulty entry in the
    // manifest, f2. That keeps the message the same from run to run.
    EXPECT_EQ(errorText([&] {
                  verifyExtractedParallel(
                      dir.path(), manifest, [] { return false; }, [&](double p) { progress.push_back(p); }, pool);
              }),
              "checksumMismatch(\"f2\")");
    // Only f0 and f1 may be reported before the fault at f2.
    EXPECT_LE(progress.size(), 2u);
    EXPECT_EQ(errorText([&] { verifyOneFile(dir.path(), manifest.files[3]); }), "checksumMismatch(\"缺失 f3\")");
    EXPECT_EQ(errorText([&] { verifyOneFile(dir.path(), manifest.files[4]); }), "checksumMismatch(\"大小 f4\")");
    EXPECT_EQ(errorText([&] {
                  verifyExtractedParallel(
                      dir.path(), manifest, [] { return true; }, [](double) {}, pool);
              }),
              "cancelled");
    // With no files there is neither an error nor a progress report, so the callback counts as a
    // failure if it runs.
    SoundLibraryManifest none;
    verifyExtractedParallel(
        dir.path(), none, [] { return false; }, [&](double) { ADD_FAILURE(); }, pool);
}

TEST(SoundLibraryFiles, ObsoleteFileCleanup) {
    TempDir dir;
    const auto root = dir / "SFZ";
    put(root / "keep.wav", "k");
    put(root / "a/b/old.wav", "o");
    put(root / "x/one.wav", "1");
    put(root / "y/two.wav", "2");
    put(root / "hidden/.directory", "h");
    put(root / "hidden/gone.wav", "g");
    put(root / "top.wav", "t");
    // The sibling's path begins with the same letters as the root's, so a plain comparison of path
    // prefixes would take it for a file inside.
    put(dir / "SFZ2/victim.wav", "v");
    put(dir / "outside/victim.wav", "v");
    fs::create_directories(root / "folder");
    put(root / "folder/inner.wav", "i");
    // Three kinds of link: a folder leading outside, a file link that stays inside, and a file
    // link that leads outside.
    fs::create_symlink(dir / "outside", root / "linked");
    fs::create_symlink(root / "keep.wav", root / "inner-link.wav");
    fs::create_symlink(dir / "outside/victim.wav", root / "outer-link.wav");

    SoundLibraryManifest manifest;
    manifest.version = "2";
    manifest.files = {entry("keep.wav", "k")};
    // A listed path is removed only if it is a regular file inside the root that the manifest no
    // longer holds. Thus keep.wav, the folder, the links and whatever lies outside survive, and
    // the missing file is no error.
    manifest.removedFiles = {" keep.wav ",      "a/b/old.wav",    "x/one.wav",          "y/two.wav",
                             "hidden/gone.wav", "top.wav",        "../SFZ2/victim.wav", "linked/victim.wav",
                             "folder",          "inner-link.wav", "outer-link.wav",     "missing.wav"};
    testing::LogCapture log;
    removeObsoleteFiles(root, manifest);
    EXPECT_TRUE(fs::exists(root / "keep.wav"));
    // Removing old.wav empties b and then a, and both go with it. The folder "hidden" stays
    // because of its other file, and the root stays in any case.
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(root / "y"));
    EXPECT_TRUE(fs::exists(root / "hidden/.directory"));
    EXPECT_FALSE(fs::exists(root / "hidden/gone.wav"));
    EXPECT_FALSE(fs::exists(root / "top.wav"));
    EXPECT_TRUE(fs::exists(root));
    EXPECT_TRUE(fs::exists(dir / "SFZ2/victim.wav"));
    EXPECT_TRUE(fs::exists(dir / "outside/victim.wav"));
    EXPECT_TRUE(fs::exists(root / "folder/inner.wav"));
    EXPECT_TRUE(fs::is_symlink(root / "inner-link.wav"));
    EXPECT_TRUE(fs::is_symlink(root / "outer-link.wav"));
    EXPECT_TRUE(log.contains("[TD-1774] removedFiles 越界（跳过）：linked/victim.wav"));
    EXPECT_TRUE(log.contains("[TD-1774] removedFiles 越界（跳过）：outer-link.wav"));
    EXPECT_FALSE(isContained(dir / "SFZ2/victim.wav", root));
    EXPECT_FALSE(isContained(root, root));
    // The dots are resolved before the comparison, so a path that steps back but ends inside still
    // counts as contained.
    EXPECT_TRUE(isContained(root / "a/../keep.wav", root));

    put(root / "c1.wav", "1");
    put(root / "c2.wav", "2");
    put(root / "c3.wav", "3");
    manifest.removedFiles = {"c1.wav", "c2.wav", "c3.wav"};
    int calls = 0;
    // Cancellation is asked before each file: the first two questions answer no, the third yes.
    // Files already removed are not brought back.
    EXPECT_EQ(errorText([&] { removeObsoleteFiles(root, manifest, [&] { return ++calls > 2; }); }), "cancelled");
    EXPECT_FALSE(fs::exists(root / "c1.wav"));
    EXPECT_FALSE(fs::exists(root / "c2.wav"));
    EXPECT_TRUE(fs::exists(root / "c3.wav"));
}

TEST(SoundLibraryFiles, ReplaceFileInBothModes) {
    TempDir dir;
    put(dir / "src", "new");
    put(dir / "lib/t.wav", "old");
    replaceFile(dir / "lib/t.wav", dir / "src", true);
    EXPECT_EQ(readText(dir / "lib/t.wav"), "new");
    EXPECT_TRUE(fs::exists(dir / "src"));
    // One entry means that no temporary file is left beside the target.
    size_t count = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(dir / "lib")) ++count;
    EXPECT_EQ(count, 1u);
    // The last argument chooses between keeping the source (true) and using it up (false). Missing
    // parent folders are created.
    replaceFile(dir / "lib/deep/er/m.wav", dir / "src", false);
    EXPECT_EQ(readText(dir / "lib/deep/er/m.wav"), "new");
    EXPECT_FALSE(fs::exists(dir / "src"));
}

TEST(SoundLibraryFiles, DownloadAddresses) {
    EXPECT_EQ(directoryURL("https://h/a/"), "https://h/a/");
    EXPECT_EQ(directoryURL("https://h/a"), "https://h/a/");
    // The slash goes at the end of the path, before the query, so signed addresses keep their
    // parameters.
    EXPECT_EQ(directoryURL("https://h/a?x=1"), "https://h/a/?x=1");
    EXPECT_EQ(fileURL("Piano/C4 soft.wav", "https://h/base"), "https://h/base/Piano/C4%20soft.wav");
    // Left as they are, these characters would start an escape, a query or a fragment and cut the
    // file name short.
    EXPECT_EQ(fileURL("a%?#b.wav", "https://h/base/"), "https://h/base/a%25%3F%23b.wav");
    EXPECT_EQ(fileURL("+&=:@!$'()*,;~.wav", "https://h/b"), "https://h/b/+&=:@!$'()*,;~.wav");
    // A byte that is not valid UTF-8 is still encoded by its value, so such a name gets an address
    // too.
    EXPECT_EQ(fileURL("\xe9.wav", "https://h/b"), "https://h/b/%E9.wav");
    EXPECT_EQ(fileURL("a.wav", "https://h/b?sig=1"), "https://h/b/a.wav?sig=1");

    SoundLibraryManifest manifest;
    manifest.version = "1";
    // The base is chosen in this order: the manifest's filesBaseURL, the folder of its archive,
    // then the folder its own address lies in. With none of them there is no base. From the
    // archive address library.zip is dropped as a file name, while "files" is kept as a folder.
    const std::optional<std::string> own = "http://127.0.0.1:9/sound-library/manifest.json";
    EXPECT_EQ(downloadBaseURL(manifest, own), "http://127.0.0.1:9/sound-library/");
    EXPECT_EQ(downloadBaseURL(manifest, std::nullopt), std::nullopt);
    manifest.archive = SoundLibraryManifest::Archive{"https://cdn/v1/library.zip", 1, std::string(64, 'a')};
    EXPECT_EQ(downloadBaseURL(manifest, own), "https://cdn/v1/");
    manifest.archive->url = "https://cdn/v1/files";
    EXPECT_EQ(downloadBaseURL(manifest, own), "https://cdn/v1/files/");
    manifest.filesBaseURL = "https://files/x";
    EXPECT_EQ(downloadBaseURL(manifest, own), "https://files/x/");
}

}  // namespace
}  // namespace qarn
