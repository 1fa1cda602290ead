/*
 * Imports small libraries into a temporary SFZ tree and checks the copied instruments, their
 * rewritten sample references, the samples placed beside them and the reported issues. An
 * instrument ends up as family/bank/program_name.sfz with its samples in family/samples, so
 * references must climb one folder. Later tests pass the import result to SFZLibraryRegistry and
 * remove imports again, which ties importer, registry and sweep together: a file may go only when
 * no remaining import or instrument needs it. The registry learns of an import only through add,
 * so it must follow each import that is to be removed later.
 */
#include "library/SFZLibraryImporter.h"

#include <gtest/gtest.h>

#include "SFZLibraryFixtures.h"
#include "library/SFZAssetStore.h"
#include "library/SFZLibraryCleanup.h"
#include "library/SFZLibraryRegistry.h"
#include "platform/SHA256.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::isThere;
using testing::namesIn;
using testing::readText;
using testing::writeSine;
using testing::writeText;

// Stands in for the member lookup with an empty answer for each family. With no exact match
// available, the importer falls back on bank and program, which puts bank 0, program 0 in piano.
std::vector<InstrumentMember> noMembers(InstrumentFamily) { return {}; }

class SFZLibraryImporterTest : public ::testing::Test {
protected:
    fs::path lib(const std::string& name = "lib") const { return dir / name; }
    fs::path tree() const { return dir / "SFZ"; }
    // Imports always go into the same tree, so a test that calls this for several libraries
    // exercises collisions between them.
    SFZLibraryImporter::ImportResult import(const fs::path& from) const {
        return SFZLibraryImporter::importLibrary(from, tree(), noMembers);
    }

    testing::TempDir dir;
};

// The bank folder "0" becomes "000" and the family folder is piano. The sample is taken from the
// samples folder at the library's root, not from one beside the instrument. Only the reference
// value changes; the opcode and the comment after it stay as they were.
TEST_F(SFZLibraryImporterTest, ImportsAnInstrumentAndItsSample) {
    writeSine(lib() / "samples/c4.wav", 261.6);
    writeText(lib() / "Piano/0/000_Grand.sfz", "<region> sample=samples/c4.wav lokey=60 // middle\n");
    const auto result = import(lib());
    // The fields are imported instruments, samples in place, issues, and instrument paths relative
    // to the tree.
    EXPECT_EQ(result, (SFZLibraryImporter::ImportResult{1, 1, {}, {"piano/000/000_Grand.sfz"}}));
    EXPECT_EQ(readText(tree() / "piano/000/000_Grand.sfz"), "<region> sample=../samples/c4.wav lokey=60 // middle\n");
    EXPECT_EQ(SHA256::hashFile(tree() / "piano/samples/c4.wav"), SHA256::hashFile(lib() / "samples/c4.wav"));

    // What the importer writes, the tree's own scan finds.
    SFZAssetStore store(tree());
    const auto scan = store.scan();
    ASSERT_EQ(scan.assets.size(), 1u);
    EXPECT_EQ(scan.assets[0].id(), "piano:0:0");
    EXPECT_TRUE(scan.issues.empty());
}

TEST_F(SFZLibraryImporterTest, TakesOnlyFilesThatFollowTheNamingRule) {
    // Only two of these qualify. "2/1_Piano.sfz" is padded to 001, and "2/004_A_B c.SFZ" keeps the
    // later underscore and the space in its name but gets a lower-case extension.
    // "2/sub/001_Again.sfz" shows that the bank may come from a folder further up: it resolves to
    // bank 2, program 1, which 1_Piano already holds. notes.txt is passed over without an issue.
    const std::vector<std::string> files = {
        "2/1_Piano.sfz",    "2/Piano.sfz",         "2/_Piano.sfz",       "2/x1_Piano.sfz",  "2/200_Piano.sfz",
        "2/-1_Piano.sfz",   "2/003_.sfz",          "2/004_A_B c.SFZ",    "loose/005_X.sfz", "a/70000/000_Big.sfz",
        "b/-3/000_Neg.sfz", "2/sub/001_Again.sfz", "2/._006_Hidden.sfz", "2/notes.txt",
    };
    for (const std::string& f : files) writeText(lib() / f, "<region> sample=*sine\n");
    const auto result = import(lib());
    // The order follows the source paths, not the target names: "2/004_..." sorts before
    // "2/1_...", so program 4 comes first. The issues below follow the same order, which decides
    // which of two files with the same number wins.
    EXPECT_EQ(result.importedAssetPaths,
              (std::vector<std::string>{"piano/002/004_A_B c.sfz", "piano/002/001_Piano.sfz"}));
    EXPECT_EQ(result.issues, (std::vector<std::string>{
                                 "-1_Piano.sfz: program=-1 越界（0-127），跳过",
                                 "._006_Hidden.sfz: 文件名非 NNN_{名称}.sfz，跳过（不猜测）",
                                 "003_.sfz: 名称为空，跳过",
                                 "200_Piano.sfz: program=200 越界（0-127），跳过",
                                 "Piano.sfz: 文件名非 NNN_{名称}.sfz，跳过（不猜测）",
                                 "_Piano.sfz: 文件名非 NNN_{名称}.sfz，跳过（不猜测）",
                                 "001_Again.sfz: (family=piano, bank=2, program=1) 重号，跳过",
                                 "x1_Piano.sfz: 文件名非 NNN_{名称}.sfz，跳过（不猜测）",
                                 "000_Big.sfz: bank=70000 越界（0-65535），跳过",
                                 "000_Neg.sfz: bank=-3 越界（0-65535），跳过",
                                 "005_X.sfz: 路径无数字 bank 目录，跳过",
                             }));
    EXPECT_EQ(result.importedAssets, 2);
    // A rejected bank must not leave an empty folder behind.
    EXPECT_FALSE(isThere(tree() / "piano/70000"));
}

TEST_F(SFZLibraryImporterTest, FamilyComesFromTheBankAndTheExactMap) {
    writeText(lib() / "0/000_Grand.sfz", "");
    writeText(lib() / "128/000_Kit.sfz", "");
    writeText(lib() / "0/040_Violin.sfz", "");
    std::vector<InstrumentFamily> asked;
    // Organ and bass both claim bank 0, program 0, and organ is the one chosen. That exact match
    // overrides the piano that 0/000 gets elsewhere in these tests. 0/040 has no exact match and
    // falls to strings by its program, while bank 128 means drum.
    const auto result = SFZLibraryImporter::importLibrary(lib(), tree(), [&](InstrumentFamily family) {
        asked.push_back(family);
        if (family == InstrumentFamily::organ || family == InstrumentFamily::bass)
            return std::vector<InstrumentMember>{{0, 0, "x", ""}};
        return std::vector<InstrumentMember>{};
    });
    // The lookup is asked once per family, in the order of allCases, and not once per instrument
    // file.
    EXPECT_EQ(asked,
              std::vector<InstrumentFamily>(instrument_family::allCases.begin(), instrument_family::allCases.end()));
    EXPECT_EQ(
        result.importedAssetPaths,
        (std::vector<std::string>{"organ/000/000_Grand.sfz", "strings/000/040_Violin.sfz", "drum/128/000_Kit.sfz"}));

    asked.clear();
    // An unreadable source ends the import before the lookup is used, with one issue and nothing
    // imported.
    const auto missing = SFZLibraryImporter::importLibrary(dir / "nothing", tree(), [&](InstrumentFamily family) {
        asked.push_back(family);
        return std::vector<InstrumentMember>{};
    });
    EXPECT_EQ(missing, (SFZLibraryImporter::ImportResult{0, 0, {"无法读取目录：" + (dir / "nothing").string()}, {}}));
    EXPECT_TRUE(asked.empty());
}

TEST_F(SFZLibraryImporterTest, ReferencesPointWhereTheFlatCopyPutsTheSamples) {
    writeSine(lib() / "samples/c4.wav", 261.6);
    // Three cases are mixed here. "samples/piano/c4.wav" loses its subfolder because c4.wav is
    // found and copied flat. d4.wav and e4.wav do not exist in the library: the first reference
    // has no samples folder and keeps its bytes, backslash included, while the second is still
    // redirected to ../samples.
    writeText(lib() / "0/000_A.sfz",
              "<region> sample=samples/piano/c4.wav\n<region> sample=Piano\\d4.wav\n<region> sample=samples/e4.wav\n");
    const auto result = import(lib());
    EXPECT_EQ(readText(tree() / "piano/000/000_A.sfz"),
              "<region> sample=../samples/c4.wav\n<region> sample=Piano\\d4.wav\n<region> sample=../samples/e4.wav\n");
    EXPECT_EQ(result.copiedSamples, 1);
    // A missing sample is reported by family and file name, but the instrument is imported all the
    // same.
    EXPECT_EQ(result.issues,
              (std::vector<std::string>{"piano: 样本缺失 samples/d4.wav", "piano: 样本缺失 samples/e4.wav"}));
    EXPECT_EQ(namesIn(tree() / "piano/samples"), std::vector<std::string>{"c4.wav"});
}

TEST_F(SFZLibraryImporterTest, ASampleNameTakenByADifferentFileGetsItsOwnName) {
    writeSine(lib("a") / "samples/c4.wav", 261.6);
    writeSine(lib("a") / "samples/shared.wav", 100);
    writeText(lib("a") / "0/000_A.sfz", "<region> sample=samples/c4.wav\n<region> sample=samples/shared.wav\n");
    // Different frequencies give different bytes, so this c4.wav clashes with a's, while
    // shared.wav at 100 Hz is identical in both libraries.
    writeSine(lib("b") / "samples/c4.wav", 523.2);
    // This name is chosen to collide with the one the importer makes up for b's c4.wav. That file
    // takes c4-2.wav, so b's own c4-2.wav has to move on to c4-2-2.wav.
    writeSine(lib("b") / "samples/c4-2.wav", 700);
    writeSine(lib("b") / "samples/shared.wav", 100);
    writeText(lib("b") / "0/001_B.sfz",
              "<region> sample=samples/c4.wav\n<region> sample=samples/shared.wav\n<region> sample=samples/c4-2.wav\n");

    EXPECT_EQ(import(lib("a")).copiedSamples, 2);
    const auto b = import(lib("b"));
    // The count includes shared.wav, which was already in the tree with the same content, so it is
    // not a count of new files.
    EXPECT_EQ(b.copiedSamples, 3);
    EXPECT_TRUE(b.issues.empty());
    EXPECT_EQ(readText(tree() / "piano/000/001_B.sfz"),
              "<region> sample=../samples/c4-2.wav\n<region> sample=../samples/shared.wav\n"
              "<region> sample=../samples/c4-2-2.wav\n");
    const fs::path samples = tree() / "piano/samples";
    EXPECT_EQ(namesIn(samples), (std::vector<std::string>{"c4-2-2.wav", "c4-2.wav", "c4.wav", "shared.wav"}));
    // Hashes prove that a's file was not overwritten and that each new name holds the content its
    // reference in 001_B.sfz expects.
    EXPECT_EQ(SHA256::hashFile(samples / "c4.wav"), SHA256::hashFile(lib("a") / "samples/c4.wav"));
    EXPECT_EQ(SHA256::hashFile(samples / "c4-2.wav"), SHA256::hashFile(lib("b") / "samples/c4.wav"));
    EXPECT_EQ(SHA256::hashFile(samples / "c4-2-2.wav"), SHA256::hashFile(lib("b") / "samples/c4-2.wav"));

    // Importing again finds every sample already there and copies nothing new.
    const auto again = import(lib("b"));
    EXPECT_EQ(again.copiedSamples, 3);
    EXPECT_EQ(readText(tree() / "piano/000/001_B.sfz"),
              "<region> sample=../samples/c4-2.wav\n<region> sample=../samples/shared.wav\n"
              "<region> sample=../samples/c4-2-2.wav\n");
    // Were the renamed samples not recognised by content, a second import would add further
    // numbered copies.
    EXPECT_EQ(namesIn(samples).size(), 4u);
}

TEST_F(SFZLibraryImporterTest, RemovingALibraryNeverTakesSamplesStillInUse) {
    // Two libraries sharing a sample name; A's instruments carry opcodes after the sample.
    writeSine(lib("a") / "samples/c4.wav", 261.6);
    writeSine(lib("a") / "samples/only-a.wav", 300);
    writeText(lib("a") / "0/000_A.sfz",
              "<region> sample=samples/c4.wav lokey=60 hikey=64\n<region> sample=samples/only-a.wav key=70\n");
    writeSine(lib("b") / "samples/c4.wav", 523.2);
    writeText(lib("b") / "0/001_B.sfz", "<region> sample=samples/c4.wav key=60 // B's own\n");
    writeSine(lib("c") / "samples/kit.wav", 50);
    // The include makes drum a family whose sample use cannot be known from the text. That is why
    // drum's folder is expected unchanged by both removals below.
    writeText(lib("c") / "128/000_Kit.sfz", "#include \"common.sfzh\"\n<region> sample=samples/kit.wav\n");

    SFZLibraryRegistry registry(tree());
    std::vector<SFZLibraryCollection> added;
    for (const char* name : {"a", "b", "c"}) {
        const auto result = import(lib(name));
        EXPECT_TRUE(result.issues.empty()) << name;
        added.push_back(registry.add(lib(name).string(), result.importedAssetPaths, result.copiedSamples));
    }
    // A sample nothing references, left by hand in the drum family, stays: that family includes files.
    writeText(tree() / "drum/samples/stray.wav", "x");

    // The pair is instruments deleted, then samples swept. b takes 001_B.sfz and c4-2.wav, the
    // name its c4.wav received on import; c4.wav itself belongs to a and must stay.
    EXPECT_EQ(registry.remove(added[1].id), (SFZLibraryRegistry::Removal{1, 1}));
    EXPECT_EQ(namesIn(tree() / "piano/samples"), (std::vector<std::string>{"c4.wav", "only-a.wav"}));
    EXPECT_EQ(SHA256::hashFile(tree() / "piano/samples/c4.wav"), SHA256::hashFile(lib("a") / "samples/c4.wav"));
    EXPECT_EQ(namesIn(tree() / "drum/samples"), (std::vector<std::string>{"kit.wav", "stray.wav"}));

    // With a gone, no piano instrument is left, so both c4.wav and only-a.wav go.
    EXPECT_EQ(registry.remove(added[0].id), (SFZLibraryRegistry::Removal{1, 2}));
    EXPECT_TRUE(namesIn(tree() / "piano/samples").empty());
    EXPECT_EQ(namesIn(tree() / "drum/samples"), (std::vector<std::string>{"kit.wav", "stray.wav"}));
    EXPECT_EQ(registry.collections(), std::vector<SFZLibraryCollection>{added[2]});
}

TEST_F(SFZLibraryImporterTest, RemovingAnImportKeepsTheFileALaterImportWroteOverIt) {
    writeSine(lib("a") / "samples/a.wav", 200);
    writeText(lib("a") / "0/000_Grand.sfz", "<region> sample=samples/a.wav\n");
    writeSine(lib("b") / "samples/b.wav", 300);
    writeText(lib("b") / "0/000_Grand.sfz", "<region> sample=samples/b.wav\n");
    SFZLibraryRegistry registry(tree());
    std::vector<SFZLibraryCollection> added;
    for (const char* name : {"a", "b"}) {
        const auto result = import(lib(name));
        // Both imports report the same path, so two registry entries now claim one file, whose
        // content is the later one.
        EXPECT_EQ(result.importedAssetPaths, std::vector<std::string>{"piano/000/000_Grand.sfz"}) << name;
        added.push_back(registry.add(lib(name).string(), result.importedAssetPaths, result.copiedSamples));
    }
    // The file is b's now: removing a leaves it, and only a's sample goes.
    EXPECT_EQ(registry.remove(added[0].id), (SFZLibraryRegistry::Removal{0, 1}));
    EXPECT_EQ(readText(tree() / "piano/000/000_Grand.sfz"), "<region> sample=../samples/b.wav\n");
    EXPECT_EQ(namesIn(tree() / "piano/samples"), std::vector<std::string>{"b.wav"});
    // As the last claimant, b takes the file and its sample with it.
    EXPECT_EQ(registry.remove(added[1].id), (SFZLibraryRegistry::Removal{1, 1}));
    EXPECT_FALSE(isThere(tree() / "piano/000/000_Grand.sfz"));
}

TEST_F(SFZLibraryImporterTest, RemovingAnImportKeepsASampleAnotherNamesInOtherCase) {
    // b's instrument was made where names ignore case: its "C4.WAV" plays the c4.wav a brought.
    writeSine(lib("a") / "samples/c4.wav", 261.6);
    writeText(lib("a") / "0/000_A.sfz", "<region> sample=samples/c4.wav\n");
    // Library b has no samples folder, so after import its reference can only be met by the file
    // that a brought.
    writeText(lib("b") / "0/001_B.sfz", "<region> sample=samples/C4.WAV\n");
    SFZLibraryRegistry registry(tree());
    std::vector<SFZLibraryCollection> added;
    for (const char* name : {"a", "b"}) {
        const auto result = import(lib(name));
        added.push_back(registry.add(lib(name).string(), result.importedAssetPaths, result.copiedSamples));
    }
    // The folder part is redirected, but the spelling of the name is kept as written, even though
    // the tree holds c4.wav.
    EXPECT_EQ(readText(tree() / "piano/000/001_B.sfz"), "<region> sample=../samples/C4.WAV\n");
    EXPECT_EQ(registry.remove(added[0].id), (SFZLibraryRegistry::Removal{1, 0}));
    EXPECT_EQ(namesIn(tree() / "piano/samples"), std::vector<std::string>{"c4.wav"});
    // c4.wav goes with its last user, although a different import brought it.
    EXPECT_EQ(registry.remove(added[1].id), (SFZLibraryRegistry::Removal{1, 1}));
    EXPECT_TRUE(namesIn(tree() / "piano/samples").empty());
}

}  // namespace
}  // namespace qarn
