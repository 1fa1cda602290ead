/*
 * Checks a key-value store that keeps JSON values in defaults.json inside a given folder. Most
 * tests change values through one instance and read them through another built on the same folder,
 * so a value counts as stored only once it has come back from disk. Other tests cover damaged
 * files, folders that do not exist yet, values that are refused, and how environment variables
 * choose the folder of the process-wide store. That store and the environment outlast a single
 * test, so the last two tests have to handle them in a fixed order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

TEST(UserDefaults, ValuesOutliveTheInstance) {
    // Declared outside the inner block so that the folder outlives the first instance and the
    // second can read what it left.
    testing::TempDir dir;
    {
        UserDefaults defaults(dir.path());
        EXPECT_EQ(defaults.get("ai_usage_records"), std::nullopt);
        EXPECT_TRUE(defaults.set("ai_usage_records", Json::array({Json{{"tokens", 12}}})));
        EXPECT_TRUE(defaults.set("presetLibrary.scores", Json{{"factory:a", 7}}));
        EXPECT_TRUE(defaults.set("qarn.appActive.lastPingAt", 1700000000.5));
        EXPECT_TRUE(defaults.set("gone", "soon"));
        EXPECT_TRUE(defaults.remove("gone"));
        // Removing a key that was never set counts as success.
        EXPECT_TRUE(defaults.remove("never there"));
        EXPECT_EQ(defaults.get("gone"), std::nullopt);
    }
    // The first instance is gone by now, so these values can only come from the file.
    UserDefaults again(dir.path());
    EXPECT_EQ(again.get("ai_usage_records"), Json::array({Json{{"tokens", 12}}}));
    EXPECT_EQ(again.get("presetLibrary.scores"), (Json{{"factory:a", 7}}));
    EXPECT_EQ(again.get("qarn.appActive.lastPingAt"), Json(1700000000.5));
    EXPECT_EQ(again.get("gone"), std::nullopt);

    // The file is the pretty form with sorted keys.
    EXPECT_EQ(readFile(dir / "defaults.json", 1 << 20),
              json::write(again.dictionaryRepresentation(), json::Style::pretty));
    EXPECT_EQ(again.filePath(), dir / "defaults.json");
}

TEST(UserDefaults, SettingNullRemoves) {
    testing::TempDir dir;
    UserDefaults defaults(dir.path());
    defaults.set("a", 1);
    EXPECT_TRUE(defaults.set("a", nullptr));
    EXPECT_EQ(defaults.get("a"), std::nullopt);
    // The key itself goes: the file reads back as {} and not as {"a": null}.
    EXPECT_EQ(UserDefaults(dir.path()).dictionaryRepresentation(), Json::object());
}

TEST(UserDefaults, UnreadableFilesReadAsEmptyAndAreKept) {
    // Broken syntax, valid JSON whose top level is no object, and bytes that are not UTF-8 are all
    // treated alike: an empty store plus a copy.
    const std::string bad[] = {"{not json", "[1, 2]", "\"text\"", std::string("\xFF\xFE{}", 4), ""};
    for (const auto& bytes : bad) {
        testing::TempDir dir;
        writeFileAtomically(dir / "defaults.json", bytes);
        UserDefaults defaults(dir.path());
        EXPECT_EQ(defaults.dictionaryRepresentation(), Json::object());
        // The copy is there before any change is made, so loading creates it, not the first write.
        EXPECT_EQ(readFile(dir / "defaults.corrupted.json", 1 << 20), bytes);
        // The next change replaces the broken file; the copy stays.
        EXPECT_TRUE(defaults.set("k", true));
        EXPECT_EQ(UserDefaults(dir.path()).get("k"), Json(true));
        EXPECT_EQ(readFile(dir / "defaults.corrupted.json", 1 << 20), bytes);
    }
}

TEST(UserDefaults, CreatesItsFolderOnFirstWrite) {
    testing::TempDir dir;
    const fs::path folder = dir / "nested" / "Qarn";
    UserDefaults defaults(folder);
    // Building the store must not touch the disk; both missing folder levels appear with the first
    // set().
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(defaults.set("x", 1));
    EXPECT_EQ(UserDefaults(folder).get("x"), Json(1));
}

TEST(UserDefaults, RefusedOrFailedWritesReportFalse) {
    testing::TempDir dir;
    UserDefaults defaults(dir.path());
    EXPECT_TRUE(defaults.set("ok", 1));
    // Values without a JSON form are refused and do not block later writes.
    EXPECT_FALSE(defaults.set("nan", std::nan("")));
    // The byte FF never occurs in UTF-8, so this key has no JSON form either.
    EXPECT_FALSE(defaults.set(std::string("\xFF"), 1));
    EXPECT_EQ(defaults.get("nan"), std::nullopt);
    EXPECT_TRUE(defaults.set("later", 2));
    EXPECT_EQ(UserDefaults(dir.path()).dictionaryRepresentation(), (Json{{"ok", 1}, {"later", 2}}));

    // A folder that cannot be created: the change stays in memory.
    writeFileAtomically(dir / "file", "x");
    // "file" is a regular file, so no folder can be made below it. Here false means "not saved",
    // while for the refused values above it means "not taken at all".
    UserDefaults blocked(dir / "file" / "sub");
    EXPECT_FALSE(blocked.set("k", 3));
    EXPECT_EQ(blocked.get("k"), Json(3));
}

TEST(UserDefaults, StandardStoreFollowsTheAppSupportHome) {
    testing::TempDir dir(true);
    // Drops a store that earlier code in this process may have bound to another folder.
    UserDefaults::resetForTesting();
    auto standard = UserDefaults::standard();
    EXPECT_EQ(standard, UserDefaults::standard());
    EXPECT_EQ(standard->filePath(), dir / "defaults.json");
    standard->set("presetLibrary.recent", Json::array({"user:a"}));

    // White space around the variable is trimmed; a fresh store reads the file again.
    setenv("QARN_APP_SUPPORT_HOME", (" \t\u2028" + dir.path().string() + "\n\u00A0").c_str(), 1);
    UserDefaults::resetForTesting();
    auto reloaded = UserDefaults::standard();
    EXPECT_NE(reloaded, standard);
    EXPECT_EQ(reloaded->filePath(), dir / "defaults.json");
    EXPECT_EQ(reloaded->get("presetLibrary.recent"), Json::array({"user:a"}));
    // Later tests must not get the store bound to this temporary folder.
    UserDefaults::resetForTesting();
}

TEST(UserDefaults, StandardFolderWithoutOverride) {
    testing::TempDir dir;
    // An empty optional means the variable was not set, which is not the same as being set to an
    // empty text.
    auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    };
    // Copies the text at once, because a later setenv may invalidate the pointer from getenv.
    auto saved = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto home = saved("HOME"), data = saved("XDG_DATA_HOME"), override_ = saved("QARN_APP_SUPPORT_HOME");
    // A blank override counts as none, so the choice falls to XDG_DATA_HOME and then HOME.
    setenv("QARN_APP_SUPPORT_HOME", "  ", 1);
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    EXPECT_EQ(UserDefaults::standardFolder(), dir / "data" / "Qarn");
    // A relative XDG_DATA_HOME is ignored, which gives the same folder as leaving it unset.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(UserDefaults::standardFolder(), dir / ".local" / "share" / "Qarn");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(UserDefaults::standardFolder(), dir / ".local" / "share" / "Qarn");
    // A failed EXPECT does not leave the test, so these lines are still reached after a mismatch.
    restore("HOME", home);
    restore("XDG_DATA_HOME", data);
    restore("QARN_APP_SUPPORT_HOME", override_);
}

}  // namespace
}  // namespace qarn
