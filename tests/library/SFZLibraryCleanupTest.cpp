/*
 * Builds small SFZ trees in a temporary folder, runs SFZLibraryCleanup::sweepSamples over them,
 * and checks both the returned count and what is left on disk. The rule under test is that a
 * sample goes only when the instruments in the tree could be read and none of them can need it.
 * Where the text cannot settle that, the expected result is to keep samples, for one family or for
 * the whole tree. The tree must be complete before the sweep, since the count covers all families
 * together.
 */
#include "library/SFZLibraryCleanup.h"

#include <gtest/gtest.h>

#include "SFZLibraryFixtures.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::isThere;
using testing::namesIn;
using testing::writeText;

class SFZLibraryCleanupTest : public ::testing::Test {
protected:
    fs::path root() const { return dir / "SFZ"; }
    // The content is a four-byte placeholder, because the expectations here turn on sample names
    // and not on audio data.
    void sample(const std::string& relative) const { writeText(root() / relative, "RIFF"); }

    testing::TempDir dir;
};

TEST_F(SFZLibraryCleanupTest, RemovesWhatNoInstrumentOfTheFamilyUses) {
    writeText(root() / "piano/000/000_A.sfz",
              "<region> sample=../samples/a.wav lokey=60 hikey=62 // keeps a.wav\n"
              "// <region> sample=../samples/gone.wav\n"
              "<region> sample=*sine\n"
              "<region> sample=../../elsewhere/x/far.wav\n"
              "<region> sample=C4.WAV\n");
    for (const char* name : {"a.wav", "b.wav", "gone.wav", "far.wav", "c4.wav", ".DS_Store", "sub/x.wav"})
        sample(std::string("piano/samples/") + name);
    // A family without instruments loses every sample; references of other families do not count.
    sample("organ/samples/a.wav");
    // Samples of a family without a samples folder: nothing to do there.
    writeText(root() / "bass/000/000_B.sfz", "<region> sample=../samples/b.wav");

    // The five are b.wav, gone.wav, .DS_Store and sub/x.wav in piano, plus a.wav in organ.
    // gone.wav goes because its only mention is inside a comment, and bass naming b.wav does not
    // protect piano's b.wav. far.wav stays although its reference points elsewhere: within a
    // family the last path component is enough.
    EXPECT_EQ(SFZLibraryCleanup::sweepSamples(root()), 5);
    // "C4.WAV" plays c4.wav: the engine finds names without regard to case.
    EXPECT_EQ(namesIn(root() / "piano/samples"), (std::vector<std::string>{"a.wav", "c4.wav", "far.wav"}));
    EXPECT_FALSE(isThere(root() / "organ/samples/a.wav"));
    EXPECT_TRUE(isThere(root() / "piano/000/000_A.sfz"));
}

TEST_F(SFZLibraryCleanupTest, AReferenceIntoAnotherFamilysFolderKeepsThatSample) {
    writeText(root() / "drum/128/000_Kit.sfz", "<region> sample=../../piano/samples/p.wav key=36");
    sample("piano/samples/p.wav");
    sample("piano/samples/q.wav");
    EXPECT_EQ(SFZLibraryCleanup::sweepSamples(root()), 1);
    EXPECT_EQ(namesIn(root() / "piano/samples"), (std::vector<std::string>{"p.wav"}));
}

TEST_F(SFZLibraryCleanupTest, NamesAndFoldersMatchWithoutRegardToCase) {
    writeText(root() / "piano/000/000_A.sfz", "<region> sample=../SAMPLES/Upper.WAV\n<region> sample=Mixed.Wav");
    // The drum family has no samples folder of its own, so kick.wav survives only if the path is
    // resolved into piano with PIANO, Samples and the file name all compared without case.
    writeText(root() / "drum/128/000_Kit.sfz", "<region> sample=../../PIANO/Samples/kick.wav key=36");
    for (const char* name : {"upper.wav", "mixed.wav", "KICK.WAV", "other.wav"})
        sample(std::string("piano/samples/") + name);
    EXPECT_EQ(SFZLibraryCleanup::sweepSamples(root()), 1);
    EXPECT_EQ(namesIn(root() / "piano/samples"), (std::vector<std::string>{"KICK.WAV", "mixed.wav", "upper.wav"}));
}

TEST_F(SFZLibraryCleanupTest, AnUnreadableInstrumentAnywhereStopsTheSweep) {
    writeText(root() / "piano/000/000_A.sfz", "<region> sample=../samples/a.wav");
    sample("piano/samples/b.wav");
    // The bytes ff fe are not valid UTF-8, so this file cannot be read as text. It lies outside
    // the families and has an upper-case extension, yet it must still be found.
    writeText(root() / "loose/Broken.SFZ", "sample=\xff\xfe.wav");
    testing::LogCapture log;
    EXPECT_EQ(SFZLibraryCleanup::sweepSamples(root()), 0);
    // b.wav is referenced by nothing, so a sweep that went on would have removed it.
    EXPECT_TRUE(isThere(root() / "piano/samples/b.wav"));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"[SFZLibrary] 清扫中止：loose/Broken.SFZ 读取失败（保留全部样本）"}));
}

TEST_F(SFZLibraryCleanupTest, FamiliesThatLocateSamplesIndirectlyKeepEverything) {
    const std::vector<std::string> texts = {
        "#include \"common.sfzh\"\n",
        "#define $DIR ../samples\n<region> sample=$DIR/a.wav\n",
        "<control> default_path=../samples/\n<region> sample=a.wav\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Each text starts from an empty tree; otherwise files left by the previous round would
        // change the count.
        fs::remove_all(root());
        writeText(root() / "piano/000/000_A.sfz", text);
        sample("piano/samples/a.wav");
        sample("piano/samples/b.wav");
        sample("organ/samples/c.wav");
        // The one removal is organ's c.wav. Piano's unreferenced b.wav stays, which shows that the
        // doubt is limited to the family holding the indirect text.
        EXPECT_EQ(SFZLibraryCleanup::sweepSamples(root()), 1);
        EXPECT_EQ(namesIn(root() / "piano/samples"), (std::vector<std::string>{"a.wav", "b.wav"}));
        EXPECT_FALSE(isThere(root() / "organ/samples/c.wav"));
    }
    // Outside the families such a file may point anywhere: nothing goes.
    fs::remove_all(root());
    writeText(root() / "shared/000_X.sfz", "#include \"x.sfzh\"");
    sample("organ/samples/c.wav");
    EXPECT_EQ(SFZLibraryCleanup::sweepSamples(root()), 0);
    EXPECT_TRUE(isThere(root() / "organ/samples/c.wav"));
}

TEST_F(SFZLibraryCleanupTest, ALinkedFolderKeepsItsFamilysSamples) {
    // The instruments behind the link are not read, so their samples cannot be judged.
    writeText(dir / "elsewhere/000/000_A.sfz", "<region> sample=../samples/a.wav");
    fs::create_directories(root() / "piano");
    fs::create_directory_symlink(dir / "elsewhere/000", root() / "piano/000");
    sample("piano/samples/a.wav");
    sample("organ/samples/c.wav");
    // Again only organ's c.wav goes, so a link in piano does not stop the sweep for other
    // families.
    EXPECT_EQ(SFZLibraryCleanup::sweepSamples(root()), 1);
    EXPECT_TRUE(isThere(root() / "piano/samples/a.wav"));
}

TEST_F(SFZLibraryCleanupTest, AMissingTreeRemovesNothing) {
    EXPECT_EQ(SFZLibraryCleanup::sweepSamples(dir / "nothing"), 0);
}

}  // namespace
}  // namespace qarn
