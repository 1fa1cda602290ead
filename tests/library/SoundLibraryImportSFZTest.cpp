/*
 * Covers importing an instrument file into the folder of a sound: the text is stored as
 * <id>/<name>.sfz, its samples are copied flat into <id>/samples, and each sample path is
 * rewritten to match. The sources are sine files written to a temporary folder, where a different
 * frequency means different content, so files can be compared by hash. The store comes from
 * SoundLibraryHome, and imports into one id share a samples folder, so the order of the imports
 * within a test matters.
 */
#include <gtest/gtest.h>

#include "SFZLibraryFixtures.h"
#include "library/SoundLibraryError.h"
#include "library/SoundLibraryStore.h"
#include "platform/SHA256.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::isThere;
using testing::namesIn;
using testing::readText;
using testing::writeSine;
using testing::writeText;

class SoundLibraryImportSFZTest : public ::testing::Test {
protected:
    SoundLibraryStore& store() const { return home.library(); }
    fs::path soundFolder(const std::string& id) const { return store().baseDirectory() / id; }
    bool sameFile(const fs::path& a, const fs::path& b) const { return SHA256::hashFile(a) == SHA256::hashFile(b); }

    template <class Fn> SoundLibraryError errorOf(Fn&& fn) const {
        try {
            fn();
        } catch (const SoundLibraryError& e) {
            return e;
        }
        ADD_FAILURE() << "no SoundLibraryError";
        return SoundLibraryError::readFailed("");
    }

    testing::TempDir dir;
    testing::SoundLibraryHome home{dir / "home"};
};

TEST_F(SoundLibraryImportSFZTest, CopiesTheFileAndItsSamplesIntoTheSoundsFolder) {
    // Each sample is reached in its own way. The first path uses backslashes and climbs out of the
    // instrument's folder; gone/snare.wav does not exist and is found by its file name in the
    // samples folder beside the instrument; /abs/hat.wav is looked for below the instrument's
    // folder despite the leading slash; other/c4.wav is an ordinary relative path.
    writeSine(dir / "src/lib/samples/kick.wav", 60);
    writeSine(dir / "src/inst/samples/snare.wav", 200);
    writeSine(dir / "src/inst/abs/hat.wav", 5000);
    writeSine(dir / "src/inst/other/c4.wav", 261.6);
    const std::string text =
        "<region> sample=..\\lib\\samples\\kick.wav key=36 // kick\n"
        "<region> sample=gone/snare.wav key=38\n"
        "<region> sample=/abs/hat.wav\n"
        "// <region> sample=missing.wav\n"
        "<region> sample=*noise key=40\n"
        "<region> sample=other/c4.wav lokey=60 hikey=64\n";
    writeText(dir / "src/inst/kit.sfz", text);

    const SoundAssetRef asset = store().importSFZFile(dir / "src/inst/kit.sfz", "abc", "kit");
    EXPECT_EQ(asset, SoundAssetRef::userFile("abc/kit.sfz"));
    EXPECT_EQ(store().url(asset), soundFolder("abc") / "kit.sfz");
    // Only the paths change; keys, spacing and comments stay. The commented-out region and the
    // *noise generator name no file to copy, so missing.wav does not make the import fail.
    EXPECT_EQ(readText(soundFolder("abc") / "kit.sfz"),
              "<region> sample=samples/kick.wav key=36 // kick\n"
              "<region> sample=samples/snare.wav key=38\n"
              "<region> sample=samples/hat.wav\n"
              "// <region> sample=missing.wav\n"
              "<region> sample=*noise key=40\n"
              "<region> sample=samples/c4.wav lokey=60 hikey=64\n");
    const fs::path samples = soundFolder("abc") / "samples";
    EXPECT_EQ(namesIn(samples), (std::vector<std::string>{"c4.wav", "hat.wav", "kick.wav", "snare.wav"}));
    EXPECT_TRUE(sameFile(samples / "kick.wav", dir / "src/lib/samples/kick.wav"));
    EXPECT_TRUE(sameFile(samples / "hat.wav", dir / "src/inst/abs/hat.wav"));
    // The store's lists are not touched.
    EXPECT_TRUE(store().userSounds().empty());
}

TEST_F(SoundLibraryImportSFZTest, AFileWithoutSamplesIsCopiedAsItIs) {
    writeText(dir / "src/tone.sfz", "<region> sample=*sine\n");
    store().importSFZFile(dir / "src/tone.sfz", "tone", "main");
    EXPECT_EQ(readText(soundFolder("tone") / "main.sfz"), "<region> sample=*sine\n");
    // The samples folder is made even when there is nothing to put in it.
    EXPECT_TRUE(fs::is_directory(soundFolder("tone") / "samples"));
    EXPECT_TRUE(namesIn(soundFolder("tone") / "samples").empty());
}

TEST_F(SoundLibraryImportSFZTest, DifferentSamplesOfOneNameAreKeptApart) {
    // The files under a and same hold equal sound and b differs. The first import therefore stores
    // two files, c4.wav and c4-2.wav, and its third region points back to c4.wav.
    writeSine(dir / "src/a/c4.wav", 261.6);
    writeSine(dir / "src/b/c4.wav", 523.2);
    writeSine(dir / "src/same/c4.wav", 261.6);
    writeText(dir / "src/first.sfz",
              "<region> sample=a/c4.wav\n<region> sample=b/c4.wav\n<region> sample=same/c4.wav\n");
    store().importSFZFile(dir / "src/first.sfz", "s", "first");
    EXPECT_EQ(readText(soundFolder("s") / "first.sfz"),
              "<region> sample=samples/c4.wav\n<region> sample=samples/c4-2.wav\n<region> sample=samples/c4.wav\n");
    const fs::path samples = soundFolder("s") / "samples";
    EXPECT_TRUE(sameFile(samples / "c4.wav", dir / "src/a/c4.wav"));
    EXPECT_TRUE(sameFile(samples / "c4-2.wav", dir / "src/b/c4.wav"));

    // A second member of the same sound shares equal samples and leaves the stored ones alone.
    writeSine(dir / "src/c/c4.wav", 1000);
    writeText(dir / "src/second.sfz", "<region> sample=b/c4.wav\n<region> sample=c/c4.wav\n");
    // The content of b/c4.wav is already stored as c4-2.wav, so that name is used again although
    // c4.wav was taken by something else. The new sound of c/c4.wav gets the next free number, 3.
    store().importSFZFile(dir / "src/second.sfz", "s", "second");
    EXPECT_EQ(readText(soundFolder("s") / "second.sfz"),
              "<region> sample=samples/c4-2.wav\n<region> sample=samples/c4-3.wav\n");
    EXPECT_TRUE(sameFile(samples / "c4.wav", dir / "src/a/c4.wav"));
    EXPECT_TRUE(sameFile(samples / "c4-3.wav", dir / "src/c/c4.wav"));

    // Importing the same member again replaces its file and keeps the samples.
    writeText(dir / "src/second.sfz", "<region> sample=a/c4.wav\n");
    store().importSFZFile(dir / "src/second.sfz", "s", "second");
    EXPECT_EQ(readText(soundFolder("s") / "second.sfz"), "<region> sample=samples/c4.wav\n");
    // c4-3.wav remains even though second.sfz no longer mentions it; importing again does not
    // remove samples.
    EXPECT_EQ(namesIn(samples).size(), 3u);
}

TEST_F(SoundLibraryImportSFZTest, Failures) {
    // A missing file fails after the folders were made.
    EXPECT_EQ(errorOf([&] { store().importSFZFile(dir / "src/none.sfz", "x", "m"); }),
              SoundLibraryError::readFailed(dir / "src/none.sfz"));
    EXPECT_TRUE(fs::is_directory(soundFolder("x") / "samples"));

    // The byte 0xff cannot occur in UTF-8, so the file exists but its text is refused, with the
    // same error case as a missing file.
    writeText(dir / "src/bad.sfz", "sample=\xff.wav");
    EXPECT_EQ(errorOf([&] { store().importSFZFile(dir / "src/bad.sfz", "x", "m"); }).errorCase(),
              SoundLibraryError::Case::readFailed);

    writeSine(dir / "src/here.wav", 100);
    // The sample that exists comes first, so it has been copied by the time the second one fails.
    writeText(dir / "src/missing.sfz", "<region> sample=here.wav\n<region> sample=sub\\gone.wav key=1\n");
    const SoundLibraryError missing = errorOf([&] { store().importSFZFile(dir / "src/missing.sfz", "y", "m"); });
    // The error carries the path with forward slashes, and without the key=1 that follows it in
    // the line.
    EXPECT_EQ(missing, SoundLibraryError::sampleMissing("sub/gone.wav"));
    EXPECT_EQ(missing.describe(), "sampleMissing(\"sub/gone.wav\")");
    // What was copied before the failure stays; no instrument file is written.
    EXPECT_TRUE(isThere(soundFolder("y") / "samples/here.wav"));
    // The instrument file is written after its samples, so a failed import does not leave one that
    // points to missing sounds.
    EXPECT_FALSE(isThere(soundFolder("y") / "m.sfz"));

    // Names that would leave the sound's folder are refused before anything is made.
    writeText(dir / "src/ok.sfz", "");
    // Each pair is a sound id and a file name. The source is readable and names no samples, so the
    // names alone cause the failure: "..", a slash, or an empty text on either side.
    for (const auto& names : std::vector<std::pair<std::string, std::string>>{
             {"..", "m"}, {"a/b", "m"}, {"z", "../m"}, {"z", ""}, {"", "m"}}) {
        EXPECT_EQ(errorOf([&] { store().importSFZFile(dir / "src/ok.sfz", names.first, names.second); }).errorCase(),
                  SoundLibraryError::Case::writeFailed)
            << names.first << " " << names.second;
    }
    // Even the valid id z leaves no folder behind, because both names are checked first.
    EXPECT_FALSE(isThere(soundFolder("z")));
    // This is where the id ".." would have put the file, one level above the store's folder.
    EXPECT_FALSE(isThere(store().baseDirectory().parent_path() / "m.sfz"));
}

}  // namespace
}  // namespace qarn
