/*
 * Exercises the folder of user presets: scanning it, finding a preset by id, installing a file
 * into it and deriving file names from ids. A scan sorts files by name and lets later ones replace
 * earlier ones, while recording repeated ids and rejected files. Installing validates the source
 * and copies it under a name made from its id. Most tests pass a temporary folder explicitly; the
 * default folder is tested through ScopedSupportHome.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ShortcutTestSupport.h"
#include "model/settings/ShortcutUserPresetStore.h"

namespace qarn {
namespace {

using testing::makePreset;
using testing::writeText;
using Store = ShortcutUserPresetStore;

// The key tells otherwise identical presets apart, so a test can see which file supplied the
// result.
std::string presetText(const std::string& id, const std::string& key = "z") {
    return json::write(makePreset(id, {{key, 0, "edit.undo"}}).toJson());
}

TEST(ShortcutUserPresetStore, MissingFolderScansEmpty) {
    testing::TempDir dir;
    EXPECT_EQ(Store::scan(dir / "none"), Store::ScanOutcome{});
    EXPECT_EQ(Store::lookup("x", dir / "none"), std::nullopt);
    writeText(dir / "file", "x");
    EXPECT_EQ(Store::scan(dir / "file"), Store::ScanOutcome{}) << "not a folder";
}

TEST(ShortcutUserPresetStore, LaterFilesWinAndDuplicatesAreListedOnce) {
    testing::TempDir dir;
    // Three files share the id X with keys a, b and c, so the surviving key names the winning
    // file. The others each probe one rule: the upper-case extension, a foreign extension, a
    // hidden file, no bindings, a blank id, broken JSON and a subfolder.
    writeText(dir / "a.json", presetText("X", "a"));
    writeText(dir / "b.json", presetText("X", "b"));
    writeText(dir / "B.JSON", presetText("Y"));
    writeText(dir / "c.json", presetText("X", "c"));
    writeText(dir / "notes.txt", "hello");
    writeText(dir / ".x.json", presetText("hidden"));
    writeText(dir / "empty.json", R"({"id": "E", "displayName": "E", "actions": {}})");
    writeText(dir / "blank.json", json::write(makePreset(" \n", {{"z", 0, "edit.undo"}}).toJson()));
    writeText(dir / "broken.json", "{");
    std::filesystem::create_directories(dir / "sub");
    writeText(dir / "sub" / "deep.json", presetText("deep"));

    const auto outcome = Store::scan(dir.path());
    ASSERT_EQ(outcome.presets.size(), 2u);
    // Upper-case B has a smaller character code than a, so B.JSON is read first and Y leads the
    // list.
    EXPECT_EQ(outcome.presets[0].id, "Y") << "B.JSON sorts before the lower-case names";
    EXPECT_EQ(outcome.presets[1].id, "X");
    EXPECT_EQ(outcome.presets[1].actions.at("edit.undo").key, "c");
    // X is met twice more after its first file but is reported once.
    EXPECT_EQ(outcome.duplicateIDs, (std::vector<std::string>{"X"}));
    // notes.txt, the hidden file and the subfolder are skipped without being reported. Only files
    // that qualify by name and then fail to give a usable preset are listed, in name order.
    EXPECT_EQ(outcome.invalidFiles, (std::vector<std::string>{"blank.json", "broken.json", "empty.json"}));
    EXPECT_EQ(Store::lookup("X", dir.path())->actions.at("edit.undo").key, "c");
    // Ids are compared with regard to case, so "x" doesn't find X.
    EXPECT_EQ(Store::lookup("x", dir.path()), std::nullopt);
}

TEST(ShortcutUserPresetStore, InstallCopiesValidFilesByteForByte) {
    testing::TempDir dir;
    // The uneven spacing and the unknown key extra would be lost if the preset were decoded and
    // written again, so they reveal whether the original bytes were copied.
    const std::string text =
        "{ \"id\": \"My Preset!\", \"displayName\": \"M\", \"extra\": 1,\n \"actions\": "
        "{\"edit.undo\": {\"key\": \"z\", \"modifiers\": 0, \"actionID\": \"edit.undo\"}} }";
    writeText(dir / "source.json", text);
    // Neither folder exists yet; install() has to create both levels.
    const auto target = dir / "presets" / "nested";
    auto installed = Store::install(dir / "source.json", target);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->id, "My Preset!");
    std::ifstream in(target / "My_Preset.json", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text);
    // A second install of the same id overwrites the first file and doesn't add a numbered copy,
    // so the folder still holds one entry.
    ASSERT_TRUE(Store::install(dir / "source.json", target));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target), std::filesystem::directory_iterator()), 1);

    writeText(dir / "empty.json", R"({"id": "E", "displayName": "E", "actions": {}})");
    writeText(dir / "blank.json", json::write(makePreset("  ", {{"z", 0, "edit.undo"}}).toJson()));
    EXPECT_EQ(Store::install(dir / "empty.json", target), std::nullopt);
    EXPECT_EQ(Store::install(dir / "blank.json", target), std::nullopt);
    EXPECT_EQ(Store::install(dir / "absent.json", target), std::nullopt);
    // A regular file sits where a parent folder is needed, so creating the target must fail, and
    // the failure comes back as nullopt.
    writeText(dir / "blocker", "x");
    EXPECT_EQ(Store::install(dir / "source.json", dir / "blocker" / "sub"), std::nullopt);
}

TEST(ShortcutUserPresetStore, DefaultFolderFollowsTheSupportRoot) {
    testing::ScopedSupportHome home;
    EXPECT_EQ(Store::defaultDirectory(), home.path() / "Shortcuts");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Shortcuts")) << "reading it creates nothing";
    testing::TempDir source;
    writeText(source / "p.json", presetText("p"));
    // Without a second argument the target is the default folder, which is created at this point
    // and not by the earlier query.
    ASSERT_TRUE(Store::install(source / "p.json"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Shortcuts" / "p.json"));
    EXPECT_EQ(Store::scan().presets.size(), 1u);
}

TEST(ShortcutUserPresetStore, FileNames) {
    // Characters outside the accepted set become underscores, then dots and underscores are
    // trimmed from both ends. "Mine (2)" turns into "Mine__2_" and then "Mine__2", and "../x"
    // turns into ".._x" and then "x". Hyphens and inner dots stay. If nothing is left, the name is
    // preset. An e with a combining accent counts as one character and gives a single underscore.
    const std::pair<const char*, const char*> cases[] = {
        {"studio A", "studio_A.json"},    {"Mine (2)", "Mine__2.json"}, {"../x", "x.json"},
        {"My Preset!", "My_Preset.json"}, {"__", "preset.json"},        {"a.b", "a.b.json"},
        {"\u4E2D\u6587", "preset.json"},  {"", "preset.json"},          {"ae\u0301x", "a_x.json"},
        {"a/b\\c", "a_b_c.json"},         {"-x-", "-x-.json"},          {"._.a._.", "a.json"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(Store::filename(id), name) << id;
}

}  // namespace
}  // namespace qarn
