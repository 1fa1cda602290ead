/*
 * Sends presets and sets out to a JSON file and back into the stores below a temporary directory.
 * Imports give new identifiers to what they store, so a file can be imported repeatedly without
 * overwriting anything. The failure tests separate unreadable content, an empty list, a missing
 * file and an item the store refuses.
 */
#include "presets/PresetTransfer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "library/PresetSetStore.h"
#include "library/TrackPresetStore.h"
#include "platform/Files.h"
#include "presets/PresetFixtures.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::presetOf;

// Hands back the transfer error for inspection; other exception types, such as FileError, are not
// caught here. The final return is needed because ADD_FAILURE does not end the function.
PresetTransferError transferError(const std::function<void()>& call) {
    try {
        call();
    } catch (const PresetTransferError& e) {
        return e;
    }
    ADD_FAILURE() << "no PresetTransferError";
    return PresetTransferError::empty();
}

class PresetTransferTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Only names the folder; the fixture does not create it.
    fs::path presets() const { return dir / "TrackPresets"; }
};

TEST_F(PresetTransferTest, ExportsAndImportsPresetsUnderNewIdentifiers) {
    const fs::path file = dir / "presets.json";
    // The check for content comes before the file is opened, so a refused export leaves no empty
    // file behind.
    const auto empty = transferError([&] { PresetTransfer::exportPresets({}, file); });
    EXPECT_EQ(empty.errorCase(), PresetTransferError::Case::empty);
    EXPECT_STREQ(empty.what(), "没有可导出的用户内容");
    EXPECT_FALSE(fs::exists(file));

    const TrackPreset preset = presetOf("Strings/Pad", {"gm-48"});
    PresetTransfer::exportPresets({preset}, file);
    const std::string text = testing::readText(file);
    // JSON also allows an escaped slash, which parsing would hide, so the raw text is searched.
    EXPECT_NE(text.find("\"Strings/Pad\""), std::string::npos) << "\"/\" is written as is";
    const Json written = json::parse(text);
    ASSERT_TRUE(written.is_array());
    EXPECT_EQ(TrackPreset::fromJson(written.at(0)), preset);

    EXPECT_EQ(PresetTransfer::importPresets(file, presets()), 1u);
    // Importing the same file again adds a second copy instead of replacing the first.
    EXPECT_EQ(PresetTransfer::importPresets(file, presets()), 1u);
    const auto stored = TrackPresetStore::list(presets());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[0].id, preset.id);
    EXPECT_NE(stored[0].id, stored[1].id);
    EXPECT_EQ(stored[0].name, "Strings/Pad");

    testing::writeText(file, json::write(preset.toJson()));
    EXPECT_EQ(PresetTransfer::importPresets(file, presets()), 1u) << "a single object is a list of one";
}

TEST_F(PresetTransferTest, RefusesWhatItCannotImport) {
    const fs::path file = dir / "in.json";
    testing::writeText(file, "not json");
    const auto invalid = transferError([&] { PresetTransfer::importPresets(file, presets()); });
    EXPECT_EQ(invalid.errorCase(), PresetTransferError::Case::invalid);
    // Only the start of the message is fixed, since the reason follows the colon.
    EXPECT_EQ(std::string(invalid.what()).rfind("文件格式不正确：", 0), 0u);
    testing::writeText(file, "[]");
    EXPECT_EQ(transferError([&] { PresetTransfer::importPresets(file, presets()); }).errorCase(),
              PresetTransferError::Case::empty);
    EXPECT_THROW(PresetTransfer::importPresets(dir / "missing.json", presets()), FileError);

    Json three = Json::array();
    // The preset without layers is refused by the store. Import saves in file order and stops
    // there, so One remains and Three is not stored: there is no rollback.
    for (const auto& p : {presetOf("One", {"gm-0"}), presetOf("Two", {}), presetOf("Three", {"gm-0"})})
        three.push_back(p.toJson());
    testing::writeText(file, json::write(three));
    const auto refused = transferError([&] { PresetTransfer::importPresets(file, presets()); });
    EXPECT_EQ(refused.errorCase(), PresetTransferError::Case::save);
    const auto stored = TrackPresetStore::list(presets());
    ASSERT_EQ(stored.size(), 1u) << "the presets before the refused one stay";
    EXPECT_EQ(stored[0].name, "One");
}

TEST_F(PresetTransferTest, ImportsSetsKeepingTheirMembers) {
    const fs::path file = dir / "sets.json";
    // No preset called user:ABC exists, yet the member must survive: importing replaces the
    // identifier of the set but neither resolves nor rewrites its members.
    const PresetSet set = testing::setOf("user:" + UUID::random().string(), "Band", {"user:ABC", "factory:piano"});
    PresetTransfer::exportSets({set}, file);
    EXPECT_EQ(PresetTransfer::importSets(file, presets()), 1u);
    // The import was given the preset folder, but the sets land in the folder beside it.
    const auto stored = PresetSetStore::list(dir / "PresetSets");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].id, set.id);
    EXPECT_EQ(stored[0].presetIDs, set.presetIDs);

    // Exporting a set without members works; the refusal comes only when the import tries to save
    // it.
    PresetTransfer::exportSets({testing::setOf(set.id, "Empty", {})}, file);
    EXPECT_EQ(transferError([&] { PresetTransfer::importSets(file, presets()); }).errorCase(),
              PresetTransferError::Case::save);
}

}  // namespace
}  // namespace qarn
