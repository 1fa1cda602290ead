/*
 * Pins the shortcut action registry as fixed data: its size, the index some actions hold, their
 * groups and names, and two marker sets. Shortcut matching resolves ties by registry order, so an
 * action inserted in the middle shifts the indexes checked here. The group enum is tested for its
 * raw strings and for the order of its display names.
 */
#include <gtest/gtest.h>

#include <set>

#include "foundation/L10n.h"
#include "model/settings/ShortcutActionRegistry.h"

namespace qarn {
namespace {

TEST(ShortcutActionRegistry, ThirtySixDistinctActionsInRegistryOrder) {
    const auto& all = ShortcutActionRegistry::all();
    ASSERT_EQ(all.size(), 36u);
    // A set drops repeats, so it reaches the length of the list when no two actions share an id.
    std::set<std::string> ids;
    for (const auto& meta : all) ids.insert(meta.id);
    EXPECT_EQ(ids.size(), 36u);
    EXPECT_EQ(all[0].id, "transport.playPause");
    EXPECT_EQ(all[24].id, "tool.pointer");
    EXPECT_EQ(all[24].group, ShortcutActionGroup::tool);
    EXPECT_EQ(all[35].id, ShortcutActionRegistry::exportStems);
    // The assistant, sound-library and track actions are listed under transport.
    for (size_t i = 7; i < 12; ++i) EXPECT_EQ(all[i].group, ShortcutActionGroup::transport) << all[i].id;
    EXPECT_EQ(ShortcutActionRegistry::toggleSoundLibrary, "panel.soundLibrary");
    EXPECT_EQ(ShortcutActionRegistry::trackToggleMute, "track.toggleMute");
}

TEST(ShortcutActionRegistry, DisplayNamesComeFromTheLanguagePacks) {
    const auto& all = ShortcutActionRegistry::all();
    auto snap = std::find_if(all.begin(), all.end(), [](const auto& m) { return m.id == "edit.toggleSnap"; });
    ASSERT_NE(snap, all.end());
    EXPECT_EQ(snap->displayName, L10n::shared().t("shortcut.toggleSnap"));
    auto stop = std::find_if(all.begin(), all.end(), [](const auto& m) { return m.id == "transport.stop"; });
    EXPECT_EQ(stop->displayName, L10n::shared().t("shortcut.stop"));
    // The built-in packs name every action.
    for (const auto& meta : all) EXPECT_EQ(meta.displayName.rfind("shortcut.", 0), std::string::npos) << meta.id;
}

TEST(ShortcutActionRegistry, MarkerSets) {
    EXPECT_TRUE(ShortcutActionRegistry::musicalTypingYieldActions().empty());
    const auto& safe = ShortcutActionRegistry::textInputSafeActions();
    // Comparing the whole set makes an added action fail the test as well as a lost one.
    EXPECT_EQ(safe, (std::set<std::string, std::less<>>{"ai.togglePanel", "ai.focusQuickInput", "panel.soundLibrary",
                                                        "file.exportAudio", "file.exportStems"}));
    EXPECT_FALSE(safe.contains("transport.playPause"));
}

TEST(ShortcutActionGroup, RawValuesAndDisplayNames) {
    EXPECT_EQ(shortcutActionGroupFromString("zoom"), ShortcutActionGroup::zoom);
    // Parsing is case-sensitive, and an unknown string gives nullopt rather than a default group.
    EXPECT_EQ(shortcutActionGroupFromString("Zoom"), std::nullopt);
    std::vector<std::string> names;
    for (ShortcutActionGroup g : allShortcutActionGroups) names.emplace_back(displayName(g));
    EXPECT_EQ(names, (std::vector<std::string>{"走带", "编辑", "工具", "缩放", "文件"}));
}

}  // namespace
}  // namespace qarn
