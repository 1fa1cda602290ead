/*
 * Exercises a folder of track presets, one JSON file for each, with an index.json derived from
 * them. The preset files are what counts: saving, deleting and listing bring the index into line
 * with them, and a listing reads the files themselves. Tests write directly with writePreset or
 * writeText to reach states that save() would refuse or repair, then look at them through list,
 * load and readIndex. Failures are compared as TrackPresetStoreError values.
 */
#include "library/TrackPresetStore.h"

#include <gtest/gtest.h>

#include "foundation/AppPaths.h"

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "platform/Json.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// Two presets made with the same name still have different identifiers. Zero layers give a preset
// that save() refuses.
TrackPreset presetNamed(std::string name, size_t layers = 1) {
    TrackPreset p;
    p.name = std::move(name);
    p.author = "Ann";
    p.version = "2";
    for (size_t i = 0; i < layers; ++i) {
        LayerPreset layer;
        layer.name = "layer " + std::to_string(i);
        layer.soundID = "gm-0";
        p.layers.push_back(layer);
    }
    return p;
}

std::vector<std::string> namesOf(const std::vector<TrackPreset>& presets) {
    std::vector<std::string> names;
    for (const auto& p : presets) names.push_back(p.name);
    return names;
}

std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

class TrackPresetStoreTest : public ::testing::Test {
protected:
    // The root is read once per process; it must follow this test's folder.
    TrackPresetStoreTest() { AppPaths::resetForTesting(); }
    // Runs while dir still exists, since members are destroyed after this body. The next reader of
    // the root then finds it anew instead of keeping a deleted folder.
    ~TrackPresetStoreTest() override { AppPaths::resetForTesting(); }

    fs::path folder() const { return dir / "presets"; }
    fs::path fileOf(const TrackPreset& p) const { return folder() / (p.id.string() + ".json"); }
    // Goes around save(): no check, no index, and a file name that need not match the identifier.
    void writePreset(const TrackPreset& p, const std::string& fileName) {
        fs::create_directories(folder());
        AtomicJSONFile::writeJSON(p.toJson(), folder() / fileName);
    }

    // With true the folder also serves as the application support root, which the default-folder
    // test relies on.
    testing::TempDir dir{true};
    testing::LogCapture log;
};

TEST_F(TrackPresetStoreTest, DefaultFolderIsInTheApplicationSupportRoot) {
    EXPECT_EQ(TrackPresetStore::defaultDirectory(), dir.path() / "TrackPresets");
    TrackPresetStore::save(presetNamed("Default"));
    EXPECT_TRUE(fs::exists(dir / "TrackPresets" / TrackPresetStore::indexFileName));
    EXPECT_EQ(namesOf(TrackPresetStore::list()), (std::vector<std::string>{"Default"}));
}

TEST_F(TrackPresetStoreTest, SaveWritesTheFileAndTheIndexAndLoadReadsItBack) {
    TrackPreset preset = presetNamed("Pad", 3);
    TrackPresetStore::save(preset, folder());
    EXPECT_TRUE(fs::exists(fileOf(preset)));
    EXPECT_EQ(TrackPresetStore::load(preset.id, folder()), preset);

    const std::optional<TrackPresetStore::Index> index = TrackPresetStore::readIndex(folder());
    ASSERT_TRUE(index);
    ASSERT_EQ(index->presets.size(), 1u);
    // The fields stand in the order author, identifier, number of layers, name, version.
    EXPECT_EQ(index->presets[0], (TrackPresetStore::IndexEntry{"Ann", preset.id, 3, "Pad", "2"}));
    const Json stored = json::parse(readText(folder() / "index.json"));
    EXPECT_EQ(stored["schemaVersion"], 1);
    EXPECT_EQ(stored["presets"][0]["id"], preset.id.string());
}

TEST_F(TrackPresetStoreTest, SaveRefusesBeforeTouchingTheDisk) {
    TrackPreset old = presetNamed("Old");
    old.schemaVersion = 0;
    try {
        TrackPresetStore::save(old, folder());
        // Reached only when save() did not throw. It leaves the test at once, so the checks below
        // do not run on a false premise.
        FAIL();
    } catch (const TrackPresetStoreError& e) {
        EXPECT_EQ(e, TrackPresetStoreError::unsupportedSchema(0));
        EXPECT_EQ(e.describe(), "unsupportedSchema(0)");
    }
    try {
        TrackPresetStore::save(presetNamed("Empty", 0), folder());
        FAIL();
    } catch (const TrackPresetStoreError& e) {
        EXPECT_EQ(e, TrackPresetStoreError::invalid("layers 为空"));
        EXPECT_STREQ(e.what(), "layers 为空");
    }
    // Both checks come before the folder is created, so a refused preset leaves no trace.
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(TrackPresetStoreTest, ListingAMissingFolderCreatesAnEmptyIndexOnce) {
    EXPECT_TRUE(TrackPresetStore::list(folder()).empty());
    const auto index = TrackPresetStore::readIndex(folder());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->schemaVersion, 1);
    EXPECT_TRUE(index->presets.empty());

    TrackPresetStore::save(presetNamed("A"), folder());
    const std::string bytes = readText(folder() / "index.json");
    // A listing of an unchanged folder writes nothing: a marker left in the file survives.
    writeText(folder() / "index.json", bytes + "\n");
    // The extra newline keeps the JSON valid and its content equal, so there is nothing to repair.
    // A rewrite would drop the newline.
    TrackPresetStore::list(folder());
    TrackPresetStore::list(folder());
    EXPECT_EQ(readText(folder() / "index.json"), bytes + "\n");
}

TEST_F(TrackPresetStoreTest, ListSkipsAndLogsUnusableFilesAndIgnoresOthers) {
    TrackPreset good = presetNamed("Good");
    TrackPreset future = presetNamed("Future");
    future.schemaVersion = 2;
    TrackPreset capital = presetNamed("Capital");
    // Eight files in three groups: good and capital are usable, future, Index.json and broken.json
    // are skipped with a warning, and the hidden file, the temporary file and the text file are
    // passed over silently. The extension matches in either case.
    writePreset(good, good.id.string() + ".json");
    writePreset(future, future.id.string() + ".json");
    writePreset(capital, "CAPS.JSON");
    // The index is known by its exact lower-case name, so this one is read as a preset. Its text
    // is valid JSON of the wrong shape, which is reported as damaged all the same.
    writeText(folder() / "Index.json", "[]");
    writeText(folder() / "broken.json", "{not json");
    writeText(folder() / ".hidden.json", "{}");
    writeText(folder() / "x.json.tmp-1234", "{}");
    writeText(folder() / "notes.txt", "{}");

    EXPECT_EQ(namesOf(TrackPresetStore::list(folder())), (std::vector<std::string>{"Capital", "Good"}));
    const auto warnings = log.messages(LogLevel::warn);
    const std::vector<std::string> expected = {
        "[TD-1348] 预设文件不可用，跳过 " + future.id.string() + ".json: schema 2 未知（当前 1）",
        "[TD-1348] 预设文件不可用，跳过 Index.json: JSON 损坏（Index.json）",
        "[TD-1348] 预设文件不可用，跳过 broken.json: JSON 损坏（broken.json）",
    };
    // The warnings come in the order the folder is read, so each line is searched for, and the
    // count afterwards rules out extra ones.
    for (const std::string& line : expected)
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), line), warnings.end()) << line;
    EXPECT_EQ(warnings.size(), expected.size());
    for (const LogEntry& entry : log.entries()) EXPECT_EQ(entry.file, "QarnKit/TrackPresetStore");

    const auto index = TrackPresetStore::readIndex(folder());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->presets.size(), 2u);

    try {
        // Loading by identifier reports the reason as an exception where the listing logs it and
        // goes on.
        TrackPresetStore::load(future.id, folder());
        FAIL();
    } catch (const TrackPresetStoreError& e) {
        EXPECT_EQ(e, TrackPresetStoreError::unsupportedSchema(2));
    }
}

TEST_F(TrackPresetStoreTest, ListOrdersNamesNaturallyThenByIdentifier) {
    TrackPreset twin = presetNamed("Twin");
    // The same preset under two file names is listed twice: entries are not merged by identifier.
    writePreset(twin, "a.json");
    writePreset(twin, "b.json");
    for (const char* name : {"Pad 10", "pad 3", "Pad 2"}) TrackPresetStore::save(presetNamed(name), folder());
    // Digits compare as numbers and case is ignored. Compared byte by byte, "Pad 10" would come
    // before "Pad 2", and "pad 3" after "Twin".
    EXPECT_EQ(namesOf(TrackPresetStore::list(folder())),
              (std::vector<std::string>{"Pad 2", "pad 3", "Pad 10", "Twin", "Twin"}));

    TrackPreset first = presetNamed("Same");
    TrackPreset second = presetNamed("Same");
    // Identifiers are random, so the pair is swapped until first has the smaller text. Saving
    // second before first then makes sure that the expected order cannot come from the order of
    // writing.
    if (second.id.string() < first.id.string()) std::swap(first, second);
    TrackPresetStore::save(second, folder());
    TrackPresetStore::save(first, folder());
    const auto listed = TrackPresetStore::list(folder());
    auto at = std::find_if(listed.begin(), listed.end(), [](const TrackPreset& p) { return p.name == "Same"; });
    ASSERT_NE(at, listed.end());
    EXPECT_EQ(at->id, first.id);
    EXPECT_EQ((at + 1)->id, second.id);
}

TEST_F(TrackPresetStoreTest, LoadAndDeleteOfMissingFiles) {
    const UUID unknown = UUID::random();
    try {
        TrackPresetStore::load(unknown, folder());
        FAIL();
    } catch (const TrackPresetStoreError& e) {
        EXPECT_EQ(e, TrackPresetStoreError::notFound());
        EXPECT_STREQ(e.what(), "文件不存在");
    }
    TrackPresetStore::save(presetNamed("Keep"), folder());
    const std::string index = readText(folder() / "index.json");
    // Deleting what is not there is no error: it returns false and leaves the index byte for byte
    // as it was.
    EXPECT_FALSE(TrackPresetStore::deletePreset(unknown, folder()));
    EXPECT_EQ(readText(folder() / "index.json"), index);
}

TEST_F(TrackPresetStoreTest, DeleteRemovesTheFileAndRebuildsTheIndex) {
    TrackPreset a = presetNamed("A");
    TrackPreset b = presetNamed("B");
    TrackPresetStore::save(a, folder());
    TrackPresetStore::save(b, folder());
    EXPECT_TRUE(TrackPresetStore::deletePreset(a.id, folder()));
    EXPECT_FALSE(fs::exists(fileOf(a)));
    // No listing happens in between, so the index must have been updated by the deletion itself.
    const auto index = TrackPresetStore::readIndex(folder());
    ASSERT_TRUE(index);
    ASSERT_EQ(index->presets.size(), 1u);
    EXPECT_EQ(index->presets[0].id, b.id);
}

TEST_F(TrackPresetStoreTest, DamagedOrForeignIndexIsRepairedAndNotReturned) {
    TrackPreset a = presetNamed("A");
    TrackPresetStore::save(a, folder());
    // The schema version is right, but the entry lacks fields and its identifier is no UUID, which
    // makes the whole index unreadable. readIndex then returns nothing instead of throwing.
    writeText(folder() / "index.json", "{\"presets\": [{\"id\": \"x\"}], \"schemaVersion\": 1}");
    EXPECT_FALSE(TrackPresetStore::readIndex(folder()));
    // Called for its side effect: the listing rebuilds the index from the preset files.
    TrackPresetStore::list(folder());
    ASSERT_TRUE(TrackPresetStore::readIndex(folder()));

    writeText(folder() / "index.json", "{\"presets\": [], \"schemaVersion\": 2}");
    EXPECT_FALSE(TrackPresetStore::readIndex(folder()));
    TrackPresetStore::list(folder());
    // The count of one shows that the index was rebuilt from the files and did not take over the
    // empty list of the other schema.
    EXPECT_EQ(TrackPresetStore::readIndex(folder())->presets.size(), 1u);

    // Identifiers are read in either case.
    std::string lower = readText(folder() / "index.json");
    const std::string upper = a.id.string();
    std::string lowered = upper;
    // Taken as unsigned char because tolower is undefined for negative values.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    // string() gives upper-case letters, so the identifier is found as written. Only its letters
    // change, and the parsed value has to stay equal.
    lower.replace(lower.find(upper), upper.size(), lowered);
    writeText(folder() / "index.json", lower);
    EXPECT_EQ(TrackPresetStore::readIndex(folder())->presets[0].id, a.id);
}

TEST_F(TrackPresetStoreTest, LoadReturnsContentWhoseIdentifierDiffersFromTheFileName) {
    TrackPreset stored = presetNamed("Elsewhere");
    const UUID fileID = UUID::random();
    writePreset(stored, fileID.string() + ".json");
    // The file name alone selects what is loaded. The identifier inside is returned as stored,
    // neither checked against the name nor corrected.
    EXPECT_EQ(TrackPresetStore::load(fileID, folder()), stored);
}

TEST_F(TrackPresetStoreTest, SavingOverAnUnusableFileKeepsItAside) {
    TrackPreset preset = presetNamed("New");
    fs::create_directories(folder());
    // Valid JSON, but layers is a number, so no preset can be read from it. Saving under the same
    // identifier would destroy this content if it were not moved aside first.
    writeText(fileOf(preset), "{\"layers\": 5}");
    TrackPresetStore::save(preset, folder());
    EXPECT_EQ(TrackPresetStore::load(preset.id, folder()), preset);

    std::optional<fs::path> kept;
    for (const auto& e : fs::directory_iterator(folder()))
        if (e.path().filename().string().rfind(preset.id.string() + ".json.unusable-", 0) == 0) kept = e.path();
    ASSERT_TRUE(kept);
    EXPECT_EQ(readText(*kept), "{\"layers\": 5}");
    EXPECT_TRUE(log.contains("已另存为"));
    // The copy is no preset file: listing does not read it.
    log.clear();
    EXPECT_EQ(TrackPresetStore::list(folder()).size(), 1u);
    EXPECT_TRUE(log.messages(LogLevel::warn).empty());

    // A usable file is simply replaced.
    const size_t entries = folderEntries(folder()).size();
    preset.name = "Renamed";
    TrackPresetStore::save(preset, folder());
    EXPECT_EQ(folderEntries(folder()).size(), entries);
}

TEST_F(TrackPresetStoreTest, ErrorsDescribeThemselves) {
    // describe() names the case with its argument in quotes, while what() carries the message for
    // the reader, here with the file name in it.
    EXPECT_EQ(TrackPresetStoreError::corrupt("a.json").describe(), "corrupt(\"a.json\")");
    EXPECT_STREQ(TrackPresetStoreError::corrupt("a.json").what(), "JSON 损坏（a.json）");
    EXPECT_STREQ(TrackPresetStoreError::unsupportedSchema(2).what(), "schema 2 未知（当前 1）");
    EXPECT_EQ(TrackPresetStoreError::io("disk full").describe(), "io(\"disk full\")");
    EXPECT_EQ(TrackPresetStoreError::notFound().describe(), "notFound");
    // Errors of other types give their own what() text.
    EXPECT_EQ(TrackPresetStore::message(std::runtime_error("other")), "other");
}

}  // namespace
}  // namespace qarn
