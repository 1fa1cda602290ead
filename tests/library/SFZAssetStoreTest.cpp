/*
 * Checks a store that scans a tree of instrument files, laid out as family, bank and NNN_name.sfz,
 * into a manifest of assets and a list of issues. Family, bank and program come from the path
 * alone; entries that do not fit are left out, some silently and some with an issue text. A scan
 * replaces the previous results, raises the revision and notifies observers, and look-ups answer
 * from the last scan. The tests write small files, scan, and compare assets and issues including
 * their order, which must not depend on the order of creation.
 */
#include "library/SFZAssetStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/Json.h"
#include "support/FileText.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// A generator instrument: plays without sample files.
constexpr const char* sineInstrument = "<region> sample=*sine\n";

// The order of the members matters: home and store take their paths from dir, so dir has to be
// built first, and it is destroyed last.
class SFZAssetStoreTest : public ::testing::Test {
protected:
    fs::path root() const { return dir / "SFZ"; }
    // Writes a playable file below the root and returns its path. It relies on writeText to create
    // the folders in between.
    fs::path put(const std::string& relative) const {
        testing::writeText(root() / relative, sineInstrument);
        return root() / relative;
    }
    // Joins identifier and name into one text per asset, such as "piano:0:1 Grand_Piano", so that
    // one comparison covers content and order.
    std::vector<std::string> ids(const std::vector<SFZAsset>& assets) const {
        std::vector<std::string> out;
        for (const SFZAsset& a : assets) out.push_back(a.id() + " " + a.name);
        return out;
    }

    testing::TempDir dir;
    testing::SoundLibraryHome home{dir / "home"};
    SFZAssetStore store{root()};
};

TEST_F(SFZAssetStoreTest, FileNamesFollowOneGrammar) {
    put("piano/000/001_Grand_Piano.sfz");
    put("piano/000/002_a.b.sfz");
    put("piano/000/003_Organ.SFZ");
    put("piano/000/004_Space Name.Sfz");
    // The program is read as a number with an optional single sign, whatever its width: "+7" is 7,
    // "-0" is 0 and sixteen digits ending in 9 are 9.
    put("piano/000/+7_Plus.sfz");
    put("piano/000/-0_Minus zero.sfz");
    put("piano/000/0000000000000009_Zeros.sfz");
    put("piano/000/-1_Negative.sfz");
    put("piano/000/abc_Letters.sfz");
    // Numbers are refused at two stages. 256 and above, like negative ones, do not count as a
    // program number at all, while 128 to 255 are read and then rejected as out of range, with a
    // different message.
    put("piano/000/256_Big.sfz");
    put("piano/000/99999999999999999999_Huge.sfz");
    put("piano/000/NoUnderscore.sfz");
    put("piano/000/_Leading.sfz");
    put("piano/000/+_Sign.sfz");
    put("piano/000/++1_Signs.sfz");
    // The first character is an Arabic-Indic digit one; only ASCII digits count.
    put("piano/000/\xd9\xa1_ArabicOne.sfz");
    put("piano/000/128_Range.sfz");
    put("piano/000/255_Range.sfz");
    // The form is right but nothing follows the underscore, which has a message of its own.
    put("piano/000/010_.sfz");
    // Files whose last extension is not sfz are passed over without an issue, as the expected list
    // below shows.
    put("piano/000/011_x.sfz.txt");
    put("piano/000/012_x.wav");
    fs::create_directories(root() / "piano" / "000" / "013_Folder.sfz");  // a folder counts as a file name

    const auto result = store.scan();
    // The order is that of the file names as text, not of the programs: "+" sorts before "-", and
    // both before digits, giving 7, 0, 9, 1. The name starts after the first underscore, so
    // "Grand_Piano" keeps its own, and only the last extension is removed from "a.b".
    EXPECT_EQ(ids(result.assets), (std::vector<std::string>{"piano:0:7 Plus", "piano:0:0 Minus zero", "piano:0:9 Zeros",
                                                            "piano:0:1 Grand_Piano", "piano:0:2 a.b", "piano:0:3 Organ",
                                                            "piano:0:4 Space Name", "piano:0:13 Folder"}));
    EXPECT_EQ(result.issues, (std::vector<std::string>{
                                 "++1_Signs.sfz: 文件名非 NNN_{名称}.sfz，忽略（不猜测）",
                                 "+_Sign.sfz: 文件名非 NNN_{名称}.sfz，忽略（不猜测）",
                                 "-1_Negative.sfz: 文件名非 NNN_{名称}.sfz，忽略（不猜测）",
                                 "010_.sfz: 名称为空，忽略",
                                 "128_Range.sfz: program=128 越界（0-127），拒绝",
                                 "255_Range.sfz: program=255 越界（0-127），拒绝",
                                 "256_Big.sfz: 文件名非 NNN_{名称}.sfz，忽略（不猜测）",
                                 "99999999999999999999_Huge.sfz: 文件名非 NNN_{名称}.sfz，忽略（不猜测）",
                                 "NoUnderscore.sfz: 文件名非 NNN_{名称}.sfz，忽略（不猜测）",
                                 "_Leading.sfz: 文件名非 NNN_{名称}.sfz，忽略（不猜测）",
                                 "abc_Letters.sfz: 文件名非 NNN_{名称}.sfz，忽略（不猜测）",
                                 "\xd9\xa1_ArabicOne.sfz: 文件名非 NNN_{名称}.sfz，忽略（不猜测）",
                             }));
    EXPECT_EQ(result.assets[3].fileURL, root() / "piano" / "000" / "001_Grand_Piano.sfz");
    EXPECT_EQ(store.manifest().assets, result.assets);
    EXPECT_EQ(store.issues(), result.issues);
}

// Two files clash when family, bank and program agree as numbers, so "7" and "007" are the same
// program. The first in text order stays: "001_Alpha" before "001_Beta", and "007" before "7".
// Text order also puts program 10 ahead of 9.
TEST_F(SFZAssetStoreTest, DuplicatesKeepTheFirstInNameOrder) {
    put("organ/0/7_Organ.sfz");
    put("organ/0/007_Organ.sfz");
    put("organ/0/001_Beta.sfz");
    put("organ/0/001_Alpha.sfz");
    put("organ/0/10_x.sfz");
    put("organ/0/9_x.sfz");
    const auto result = store.scan();
    EXPECT_EQ(ids(result.assets),
              (std::vector<std::string>{"organ:0:1 Alpha", "organ:0:7 Organ", "organ:0:10 x", "organ:0:9 x"}));
    EXPECT_EQ(result.assets[1].fileURL.filename(), "007_Organ.sfz");
    EXPECT_EQ(result.issues, (std::vector<std::string>{"organ: (bank=0, program=1) 重号，拒绝 001_Beta.sfz",
                                                       "organ: (bank=0, program=7) 重号，拒绝 7_Organ.sfz"}));
}

TEST_F(SFZAssetStoreTest, BankFoldersAndTheirClashesAreDecidedTheSameWayEveryTime) {
    // All three strings folders mean bank 0. "0" sorts before "000", so 048_B is kept and 048_A is
    // refused as a duplicate, although it was written first.
    put("strings/000/048_A.sfz");
    put("strings/0/048_B.sfz");
    put("strings/+00/049_C.sfz");
    put("drum/128/000_Standard.sfz");
    // 65535 is the highest bank accepted; 65536 is reported just like a folder name without
    // digits.
    put("drum/65535/000_Top.sfz");
    put("drum/65536/000_Over.sfz");
    put("drum/abc/000_Letters.sfz");
    put("drum/.git/000_Hidden.sfz");
    // A folder named samples is skipped silently, unlike .git and abc, which are reported.
    put("drum/samples/000_Samples.sfz");
    testing::writeText(root() / "drum" / "readme.txt", "plain files in a family folder are ignored");
    // An unknown family folder gives neither asset nor issue. Family names are case-sensitive, so
    // "Piano" is unknown too.
    put("unknown_family/000/001_X.sfz");
    put("Piano/000/001_Upper.sfz");

    const auto first = store.scan();
    // Bank folders in name order: "+00", "0", "000".
    EXPECT_EQ(ids(first.assets), (std::vector<std::string>{"strings:0:49 C", "strings:0:48 B", "drum:128:0 Standard",
                                                           "drum:65535:0 Top"}));
    // Strings come before drum here and in the assets, so families are not visited in alphabetical
    // order.
    EXPECT_EQ(first.issues, (std::vector<std::string>{
                                "strings: (bank=0, program=48) 重号，拒绝 048_A.sfz",
                                "drum/.git: bank 目录名非数字，忽略",
                                "drum/65536: bank 目录名非数字，忽略",
                                "drum/abc: bank 目录名非数字，忽略",
                            }));
    const auto second = store.scan();
    EXPECT_EQ(second.assets, first.assets);
    EXPECT_EQ(second.issues, first.issues);
    // The revision counts scans, not changes: the second scan found the same files and still
    // raised it.
    EXPECT_EQ(store.revision(), 2);
}

TEST_F(SFZAssetStoreTest, UnlistableFoldersAreReportedAndTheScanGoesOn) {
    // Listing a plain file as a folder fails. That costs one issue for this family, and the bass
    // folder is still read.
    testing::writeText(root() / "piano", "a file where a family folder belongs");
    put("bass/000/033_Finger.sfz");
    const auto result = store.scan();
    EXPECT_EQ(ids(result.assets), std::vector<std::string>{"bass:0:33 Finger"});
    ASSERT_EQ(result.issues.size(), 1u);
    // The system's own text for the error is looked up, so the test does not depend on its
    // wording.
    EXPECT_EQ(result.issues[0], "piano: 读取目录失败 " + std::error_code(ENOTDIR, std::generic_category()).message());
}

TEST_F(SFZAssetStoreTest, AnEmptyOrMissingRootGivesAnEmptyManifest) {
    put("piano/000/001_Grand.sfz");
    store.scan();
    ASSERT_EQ(store.manifest().assets.size(), 1u);
    fs::remove_all(root());
    // A missing root is not an issue, but the scan still counts and clears the assets found
    // before, so no asset points at a deleted file.
    const auto missing = store.scan();
    EXPECT_TRUE(missing.assets.empty());
    EXPECT_TRUE(missing.issues.empty());
    EXPECT_TRUE(store.manifest().assets.empty());
    EXPECT_EQ(store.revision(), 2);
    fs::create_directories(root());
    store.scan();
    EXPECT_EQ(store.revision(), 3);
    EXPECT_TRUE(store.manifest().assets.empty());
}

TEST_F(SFZAssetStoreTest, LookUpsAndTheFamilyOfAnInstrumentCode) {
    put("piano/000/090_Pad on keys.sfz");
    put("synth_pad/000/091_Warm.sfz");
    put("drum/128/000_Standard.sfz");
    EXPECT_EQ(store.asset(InstrumentFamily::piano, 0, 90), std::nullopt) << "nothing before the first scan";
    store.scan();
    EXPECT_EQ(store.asset(InstrumentFamily::piano, 0, 90)->name, "Pad on keys");
    EXPECT_EQ(store.url(InstrumentFamily::piano, 0, 90), root() / "piano" / "000" / "090_Pad on keys.sfz");
    EXPECT_EQ(store.url(InstrumentFamily::piano, 1, 90), std::nullopt);

    // Bank 128 or the code "drum" decides for drums at once. Otherwise the code's own family wins
    // if the manifest has that bank and program in it: 90 exists under piano. 91 does not, so the
    // General MIDI family is taken.
    EXPECT_EQ(store.family("key", 128, 90), InstrumentFamily::drum);
    EXPECT_EQ(store.family("drum", 0, 90), InstrumentFamily::drum);
    EXPECT_EQ(store.family("key", 0, 90), InstrumentFamily::piano) << "the manifest has the code's family";
    EXPECT_EQ(store.family("key", 0, 91), InstrumentFamily::synthPad) << "else the General MIDI family";
    // The look-up by code first settles the family as above and then searches only there, so 91 is
    // found under synth_pad and 92 nowhere.
    EXPECT_EQ(store.url("key", 0, 91), root() / "synth_pad" / "000" / "091_Warm.sfz");
    EXPECT_EQ(store.url("key", 0, 92), std::nullopt);
    EXPECT_EQ(store.url("drum", 128, 0), root() / "drum" / "128" / "000_Standard.sfz");
}

TEST_F(SFZAssetStoreTest, SettingTheFolderScansIt) {
    testing::writeText(dir / "Other" / "bass" / "0" / "033_Finger.sfz", sineInstrument);
    store.setLibraryDirectory(dir / "Other");
    EXPECT_EQ(store.baseDirectory(), dir / "Other");
    // The revision is already 1 without a call to scan, so setting the folder has scanned it once.
    EXPECT_EQ(store.revision(), 1);
    EXPECT_EQ(store.manifest().assets.size(), 1u);
}

TEST_F(SFZAssetStoreTest, ObserversHearBeforeTheValuesChange) {
    put("piano/000/001_Grand.sfz");
    // Program 200 is out of range, which supplies the one issue the observers are to hear about.
    put("piano/000/200_Out.sfz");
    std::vector<std::string> seen;
    // This observer reads the store during the notification, which shows whether the values have
    // changed yet.
    Subscription will = store.objectWillChange.subscribe([&] {
        seen.push_back("will " + std::to_string(store.manifest().assets.size()) + "/" +
                       std::to_string(store.issues().size()));
    });
    Subscription manifest = store.manifestChanges.subscribe(
        [&](const SFZManifest& m) { seen.push_back("manifest " + std::to_string(m.assets.size())); });
    Subscription issues = store.issuesChanges.subscribe(
        [&](const std::vector<std::string>& i) { seen.push_back("issues " + std::to_string(i.size())); });
    store.scan();
    // The two values change one after the other, each with its own notice beforehand. At the
    // second notice the manifest is already new while the issues are still old, so an observer
    // must not take the two as a matching pair at that point.
    EXPECT_EQ(seen, (std::vector<std::string>{"will 0/0", "manifest 1", "will 1/0", "issues 1"}));
}

TEST_F(SFZAssetStoreTest, ReadersOnOtherThreadsAlwaysSeeAWholeManifest) {
    // Programs 0 to 19 are always there and program 100 comes and goes, so a whole manifest has
    // either 20 or 21 assets.
    for (int p = 0; p < 20; ++p) put("piano/000/" + std::to_string(p) + "_P.sfz");
    store.scan();
    std::atomic<bool> stop{false};
    // The reader only counts what is wrong; the check itself runs on the main thread after the
    // join.
    std::atomic<int> broken{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The snapshot is held for the whole pass, so the count and the loop look at the same
            // manifest even if a scan replaces it meanwhile.
            const auto manifest = store.manifestSnapshot();
            if (manifest->assets.size() != 20 && manifest->assets.size() != 21) ++broken;
            for (const SFZAsset& a : manifest->assets)
                if (a.name != "P" && a.name != "Q") ++broken;
        }
    });
    for (int i = 0; i < 50; ++i) {
        // Odd rounds add the file and even rounds remove it. In round 0 there is nothing to
        // remove, which fs::remove reports by returning false, not by throwing.
        if (i % 2) put("piano/000/100_Q.sfz");
        else fs::remove(root() / "piano" / "000" / "100_Q.sfz");
        store.scan();
    }
    // The flag has to be set before the join, or the reader would loop for ever and the join would
    // never return.
    stop = true;
    reader.join();
    EXPECT_EQ(broken.load(), 0);
}

TEST_F(SFZAssetStoreTest, ManifestJSONRoundTrips) {
    // The space and the percent sign both need escaping in a file URL: they become %20 and %25,
    // and decoding has to undo both.
    put("egt_clean/000/027_Clean 100%.sfz");
    store.scan();
    const SFZManifest manifest = store.manifest();
    const Json encoded = manifest.toJson();
    EXPECT_EQ(encoded["assets"][0]["family"], "egt_clean");
    EXPECT_EQ(encoded["assets"][0]["bank"], 0);
    EXPECT_EQ(encoded["assets"][0]["program"], 27);
    EXPECT_EQ(encoded["assets"][0]["fileURL"],
              "file://" + (root() / "egt_clean" / "000").string() + "/027_Clean%20100%25.sfz");
    // Going through written text as well as the JSON value also covers the writer and the parser.
    EXPECT_EQ(SFZManifest::fromJson(json::parse(json::write(encoded))), manifest);
    // Equal manifests must have equal hashes, or they could not serve as keys in unordered
    // containers.
    EXPECT_EQ(std::hash<SFZManifest>()(SFZManifest::fromJson(encoded)), std::hash<SFZManifest>()(manifest));

    // Each altered copy differs from the valid one in a single way, so each refusal has one cause:
    // no name, a family in the wrong case, or a URL that is not a file. The last check has no
    // assets key at all.
    Json missing = encoded;
    missing["assets"][0].erase("name");
    EXPECT_THROW(SFZManifest::fromJson(missing), JsonError);
    Json wrongFamily = encoded;
    wrongFamily["assets"][0]["family"] = "Piano";
    EXPECT_THROW(SFZManifest::fromJson(wrongFamily), JsonError);
    Json notAFile = encoded;
    notAFile["assets"][0]["fileURL"] = "https://example.com/x.sfz";
    EXPECT_THROW(SFZManifest::fromJson(notAFile), JsonError);
    EXPECT_THROW(SFZManifest::fromJson(Json::object()), JsonError);
}

TEST_F(SFZAssetStoreTest, TheSharedStoreFollowsTheApplicationSupportRoot) {
    // The shared store takes its folder from the home set up by the fixture, not from the root
    // used by the fixture's own store.
    EXPECT_EQ(SFZAssetStore::shared().baseDirectory(), dir / "home" / "SFZ");
    EXPECT_EQ(&SFZAssetStore::shared(), &SFZAssetStore::shared());
    EXPECT_EQ(SFZAssetStore::shared().revision(), 0) << "built without scanning";
}

}  // namespace
}  // namespace qarn
