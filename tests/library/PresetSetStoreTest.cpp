/*
 * Checks a store that keeps each preset set in a JSON file of its own, named after the set's UUID
 * in upper case. The calls take the folder as their last argument and use a default folder under
 * the application root when it is left out. Refusals arrive as thrown error values, which a small
 * helper catches so that the tests can compare them. Listing is more lenient than loading: it
 * skips a file it cannot use and logs a warning.
 */
#include "library/PresetSetStore.h"

#include <gtest/gtest.h>

#include "foundation/AppPaths.h"

#include <algorithm>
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

// The characters go through unsigned char because std::tolower is undefined for negative values.
std::string lowerText(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The default identifier is evaluated on each call, so sets made without one get different UUIDs
// and therefore different files. The result passes the checks in save unless a test changes a
// field.
PresetSet setNamed(std::string name, std::string id = "user:" + UUID::random().string()) {
    PresetSet s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.author = "Ann";
    s.presetIDs = {"factory:one", "user:two"};
    return s;
}

// Runs the call and returns the error it throws; an exception of another type passes through and
// fails the test. If nothing is thrown, the failure is recorded first, so the test fails even
// where the returned notFound happens to equal the expected error.
template <class Fn> PresetSetStoreError setStoreErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const PresetSetStoreError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return PresetSetStoreError::notFound();
}

class PresetSetStoreTest : public ::testing::Test {
protected:
    // The root is read once per process; it must follow this test's folder.
    PresetSetStoreTest() { AppPaths::resetForTesting(); }
    // Runs before the temporary folder is removed, so the next test does not start with this
    // test's root in the cache.
    ~PresetSetStoreTest() override { AppPaths::resetForTesting(); }

    fs::path folder() const { return dir / "sets"; }

    testing::TempDir dir{true};
    testing::LogCapture log;
};

TEST_F(PresetSetStoreTest, IdentifierFormsAndTheirUUIDs) {
    const UUID uuid = UUID::random();
    const std::string upper = uuid.string();
    // Accepted are a UUID in either case and the same with "user:" in front.
    EXPECT_EQ(PresetSetStore::fileUUID("user:" + lowerText(upper)), uuid);
    EXPECT_EQ(PresetSetStore::fileUUID(upper), uuid);
    EXPECT_EQ(PresetSetStore::fileUUID(lowerText(upper)), uuid);
    // The prefix itself is case-sensitive, and text that is not a UUID gives no value. As file
    // names are made from the UUID, a path such as the one below cannot turn into a file name.
    for (const std::string& refused : {"factory:" + upper, "cloud:" + upper, "User:" + upper, std::string("user:nope"),
                                       std::string("../../etc/passwd"), std::string("user:"), std::string()})
        EXPECT_FALSE(PresetSetStore::fileUUID(refused)) << refused;
}

TEST_F(PresetSetStoreTest, SaveStoresUnderTheUpperCaseUserIdentifier) {
    EXPECT_EQ(PresetSetStore::defaultDirectory(), dir.path() / "PresetSets");
    const UUID uuid = UUID::random();
    // Both spellings lead to the same file, so the second pass saves over the first.
    for (const std::string& given : {"user:" + lowerText(uuid.string()), lowerText(uuid.string())}) {
        PresetSetStore::save(setNamed("  Live  ", given), folder());
        const PresetSet loaded = PresetSetStore::load(given, folder());
        EXPECT_EQ(loaded.id, "user:" + uuid.string());
        // Saving keeps the spaces around the name, whereas renaming trims them.
        EXPECT_EQ(loaded.name, "  Live  ");
        EXPECT_EQ(loaded.presetIDs, (std::vector<std::string>{"factory:one", "user:two"}));
        EXPECT_EQ(json::parse(readText(folder() / (uuid.string() + ".json")))["id"], "user:" + uuid.string());
    }
    // Without a folder argument the set goes to the default folder, so the one saved above is not
    // counted here.
    PresetSetStore::save(setNamed("Default"));
    EXPECT_EQ(PresetSetStore::list().size(), 1u);
}

TEST_F(PresetSetStoreTest, SaveChecksInOrderBeforeAnyDiskWork) {
    // This set breaks every rule at once. Mending one fault at a time shows the order of the
    // checks: schema version, name, preset identifiers, and the set's own identifier last.
    PresetSet futureAndEmpty = setNamed("", "factory:x");
    futureAndEmpty.schemaVersion = 2;
    futureAndEmpty.presetIDs.clear();
    EXPECT_EQ(setStoreErrorOf([&] { PresetSetStore::save(futureAndEmpty, folder()); }),
              PresetSetStoreError::unsupportedSchema(2));
    futureAndEmpty.schemaVersion = 1;
    EXPECT_EQ(setStoreErrorOf([&] { PresetSetStore::save(futureAndEmpty, folder()); }),
              PresetSetStoreError::invalid("name 为空"));
    // White space alone counts as an empty name, although the name is not trimmed when stored.
    PresetSet spaces = setNamed(" \n ");
    EXPECT_EQ(setStoreErrorOf([&] { PresetSetStore::save(spaces, folder()); }),
              PresetSetStoreError::invalid("name 为空"));
    futureAndEmpty.name = "Named";
    EXPECT_EQ(setStoreErrorOf([&] { PresetSetStore::save(futureAndEmpty, folder()); }),
              PresetSetStoreError::invalid("presetIDs 为空"));
    const std::string uuid = UUID::random().string();
    // Name, schema and presets are in order here, so only the check of the identifier can refuse
    // the set.
    for (const std::string& id : {"factory:" + uuid, "User:" + uuid}) {
        const PresetSetStoreError e = setStoreErrorOf([&] { PresetSetStore::save(setNamed("Set", id), folder()); });
        EXPECT_EQ(e, PresetSetStoreError::invalid("id 须为 user:<uuid>：" + id));
        EXPECT_EQ(e.describe(), "invalid(\"id 须为 user:<uuid>：" + id + "\")");
    }
    // The folder would exist if one of the refused saves had reached the disk.
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(PresetSetStoreTest, LoadDeleteAndRenameOfMissingOrRefusedIdentifiers) {
    const std::string unknown = "user:" + UUID::random().string();
    EXPECT_EQ(setStoreErrorOf([&] { PresetSetStore::load(unknown, folder()); }), PresetSetStoreError::notFound());
    // A well-formed identifier without a file is no error for deletion, which returns false, while
    // loading throws notFound. A malformed identifier throws in both.
    EXPECT_FALSE(PresetSetStore::deleteSet(unknown, folder()));
    EXPECT_EQ(setStoreErrorOf([&] { PresetSetStore::deleteSet("factory:abc", folder()); }),
              PresetSetStoreError::invalid("id 须为 user:<uuid>：factory:abc"));
    EXPECT_EQ(setStoreErrorOf([&] { PresetSetStore::load("../x", folder()); }),
              PresetSetStoreError::invalid("id 须为 user:<uuid>：../x"));
    // Both arguments are bad, and the error is about the name, so renaming checks the name before
    // the identifier.
    EXPECT_EQ(setStoreErrorOf([&] { PresetSetStore::rename("factory:abc", "  ", folder()); }),
              PresetSetStoreError::invalid("name 为空"));
    EXPECT_EQ(setStoreErrorOf([&] { PresetSetStore::rename(unknown, "New", folder()); }),
              PresetSetStoreError::notFound());
}

TEST_F(PresetSetStoreTest, RenameStoresTheTrimmedNameAndDeleteRemovesTheFile) {
    PresetSet set = setNamed("Old");
    PresetSetStore::save(set, folder());
    PresetSetStore::rename(set.id, "  New Name \n", folder());
    EXPECT_EQ(PresetSetStore::load(set.id, folder()).name, "New Name");
    EXPECT_TRUE(PresetSetStore::deleteSet(set.id, folder()));
    EXPECT_EQ(setStoreErrorOf([&] { PresetSetStore::load(set.id, folder()); }), PresetSetStoreError::notFound());
}

TEST_F(PresetSetStoreTest, ListOrdersNaturallyAndSkipsUnusableFiles) {
    // Listing a folder that does not exist gives an empty list and does not create the folder.
    EXPECT_TRUE(PresetSetStore::list(folder()).empty());
    EXPECT_FALSE(fs::exists(folder()));

    for (const char* name : {"Set 10", "Set 2", "set 3"}) PresetSetStore::save(setNamed(name), folder());
    PresetSet future = setNamed("Future");
    future.schemaVersion = 2;
    const std::string futureFile = UUID::random().string() + ".json";
    // Written directly, because save would refuse schema 2. The next file shows that the extension
    // matches in any case and that the file name need not be a UUID.
    AtomicJSONFile::writeJSON(future.toJson(), folder() / futureFile);
    // Identifiers of listed sets are not validated.
    AtomicJSONFile::writeJSON(setNamed("Foreign", "factory:f").toJson(), folder() / "foreign.JSON");
    writeText(folder() / "bad.json", "[1");
    // This file and the text file hold the same broken JSON as bad.json but cause no warning, so
    // hidden files and other extensions are passed over without being read as sets.
    writeText(folder() / ".hidden.json", "[1");
    writeText(folder() / "readme.txt", "[1");

    std::vector<std::string> names;
    for (const PresetSet& s : PresetSetStore::list(folder())) names.push_back(s.name);
    // Numbers compare by value and letters without case, so the order is 2, 3, 10 and not "Set 10"
    // before "Set 2".
    EXPECT_EQ(names, (std::vector<std::string>{"Foreign", "Set 2", "set 3", "Set 10"}));
    // Warnings come in file-name order and one name is random, so the expected order is worked out
    // here: a name starting with 3, for example, sorts before "bad.json".
    EXPECT_EQ(
        log.messages(LogLevel::warn),
        (std::vector<std::string>{
            futureFile < "bad.json" ? "[TD-1481] 预设套文件不可用，跳过 " + futureFile + ": schema 2 未知（当前 1）"
                                    : "[TD-1481] 预设套文件不可用，跳过 bad.json: JSON 损坏（bad.json）",
            futureFile < "bad.json" ? "[TD-1481] 预设套文件不可用，跳过 bad.json: JSON 损坏（bad.json）"
                                    : "[TD-1481] 预设套文件不可用，跳过 " + futureFile + ": schema 2 未知（当前 1）",
        }));
    for (const LogEntry& entry : log.entries()) EXPECT_EQ(entry.file, "QarnKit/PresetSetStore");
}

TEST_F(PresetSetStoreTest, EqualNamesAreOrderedByIdentifier) {
    PresetSet a = setNamed("Same");
    PresetSet b = setNamed("Same");
    PresetSetStore::save(a, folder());
    PresetSetStore::save(b, folder());
    const auto listed = PresetSetStore::list(folder());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_LT(listed[0].id, listed[1].id);
}

TEST_F(PresetSetStoreTest, SavingOverAnUnusableFileKeepsItAside) {
    PresetSet set = setNamed("Mine");
    // Gives the name of the file that save will use, so the unusable text can be put exactly in
    // its way.
    const UUID uuid = *PresetSetStore::fileUUID(set.id);
    fs::create_directories(folder());
    writeText(folder() / (uuid.string() + ".json"), "not json at all");
    PresetSetStore::save(set, folder());
    EXPECT_EQ(PresetSetStore::load(set.id, folder()).name, "Mine");
    bool kept = false;
    // Only the start of the copy's name is fixed, so the folder is searched by prefix and the
    // content is then compared with the original text.
    for (const auto& e : fs::directory_iterator(folder()))
        if (e.path().filename().string().rfind(uuid.string() + ".json.unusable-", 0) == 0)
            kept = readText(e.path()) == "not json at all";
    EXPECT_TRUE(kept);
    EXPECT_TRUE(log.contains("已另存为"));
}

}  // namespace
}  // namespace qarn
