/*
 * Checks how shortcut presets are found, read and written. The first test runs against the real
 * factory resources and feeds each preset through ShortcutSettings, so the files are judged by how
 * they match and conflict in use. Later tests swap in a ScopedBundle holding just the files they
 * write, then cover identifiers, export and JSON decoding. Lookup and loading report failure as
 * nullopt, while fromJson throws JsonError.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ShortcutTestSupport.h"
#include "model/settings/ShortcutActionRegistry.h"
#include "model/settings/ShortcutPresetStore.h"
#include "model/settings/ShortcutSettings.h"

namespace qarn {
namespace {

using M = AppShortcut::Modifiers;
using testing::makePreset;

TEST(FactoryShortcutPresets, EveryPresetBindsEveryActionWithoutConflicts) {
    const auto presets = ShortcutPresetStore::allBuiltin();
    ASSERT_EQ(presets.size(), 5u);
    for (size_t i = 0; i < presets.size(); ++i) {
        const ShortcutPreset& preset = presets[i];
        // allBuiltin() leaves out presets it can't read, so comparing by index holds just because
        // the size check above has shown that none is missing.
        EXPECT_EQ(preset.id, ShortcutPresetStore::builtinIDs[i]);
        EXPECT_FALSE(preset.displayName.empty());
        EXPECT_EQ(preset.actions.size(), 36u) << preset.id;
        ShortcutSettings settings;
        // adopt() turns the id into custom when the bindings differ from the factory preset of
        // that id, so an unchanged id shows that the bindings came through as they were.
        settings.adopt(preset);
        EXPECT_EQ(settings.presetID, preset.id) << "a factory preset adopts as itself";
        for (const ShortcutActionMeta& meta : ShortcutActionRegistry::all()) {
            auto it = preset.actions.find(meta.id);
            ASSERT_NE(it, preset.actions.end()) << preset.id << " " << meta.id;
            EXPECT_EQ(it->second.actionID, meta.id);
            EXPECT_FALSE(it->second.key.empty());
            // A factory binding must carry no modifier bit outside the significant mask.
            EXPECT_EQ(it->second.modifiers & ~M::significant, 0u);
            EXPECT_TRUE(settings.conflictingActionIDs(meta.id, it->second.key, it->second.modifiers).empty())
                << preset.id << " " << meta.id;
            // A shared key would resolve to the action that comes earlier in the registry, so
            // getting the action's own id back shows that no earlier one claims the same key.
            EXPECT_EQ(settings.matchedAction(it->second.key, it->second.modifiers), meta.id) << preset.id;
        }
    }
    EXPECT_EQ(ShortcutPresetStore::builtin("cubase")->actions.at("edit.undo"),
              (AppShortcut{"z", M::command, "edit.undo"}));
}

TEST(ShortcutPresetStore, OnlyReadableFactoryPresetsInListOrder) {
    testing::ScopedBundle bundle;
    bundle.add(makePreset("ableton", {{"a", 0, "edit.undo"}}));
    bundle.add(makePreset("logic", {{"l", 0, "edit.undo"}}));
    bundle.addText("protools", "{not json");
    // The file name decides the lookup and the order, while the id inside is neither compared nor
    // corrected.
    bundle.add(makePreset("not-studio-one", {}), "studio-one");  // returned as it stands
    auto presets = ShortcutPresetStore::allBuiltin();
    ASSERT_EQ(presets.size(), 3u);
    // logic comes before ableton although it was added second: the order is that of the built-in
    // list, not of creation. The unparsable protools file and the absent cubase are passed over
    // without an error.
    EXPECT_EQ(presets[0].id, "logic");
    EXPECT_EQ(presets[1].id, "ableton");
    EXPECT_EQ(presets[2].id, "not-studio-one");
    EXPECT_EQ(ShortcutPresetStore::builtin("cubase"), std::nullopt);
    EXPECT_EQ(ShortcutPresetStore::builtin("protools"), std::nullopt);
}

TEST(ShortcutPresetStore, IdentifiersThatCouldLeaveTheFolderFindNothing) {
    testing::ScopedBundle bundle;
    bundle.add(makePreset("x", {{"a", 0, "edit.undo"}}));
    // From inside the Shortcuts folder, "../Shortcuts/x" leads back to the x.json that exists, so
    // nullopt there must come from refusing the identifier and not from a missing file.
    for (const char* id : {"", ".", "..", "../Shortcuts/x", "Shortcuts/x", "x/"})
        EXPECT_EQ(ShortcutPresetStore::bundleResourceURL(id), std::nullopt) << id;
    EXPECT_NE(ShortcutPresetStore::resourceURL("x"), std::nullopt);
    // The explicit length 3 keeps the NUL byte inside the string. A C-style path would end at that
    // byte and find x.json, which exists.
    EXPECT_EQ(ShortcutPresetStore::bundleResourceURL(std::string("x\0y", 3)), std::nullopt);
}

TEST(ShortcutPresetStore, ExportWritesSortedPrettyJsonThatLoadsBack) {
    testing::TempDir dir;
    // The quotes in the display name and the space used as a key make the round trip depend on
    // correct escaping and on whitespace being kept.
    const ShortcutPreset preset = makePreset("mine", {{"z", M::command, "edit.undo"}, {" ", 0, "transport.playPause"}},
                                             "My \"keys\"");
    const auto file = dir / "mine.json";
    ASSERT_TRUE(ShortcutPresetStore::exportPreset(preset, file));
    EXPECT_EQ(ShortcutPresetStore::load(file), preset);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, json::write(preset.toJson(), json::Style::pretty));
    // Sorted keys put actions before displayName, which keeps exported files stable from one run
    // to the next.
    EXPECT_LT(text.find("\"actions\""), text.find("\"displayName\""));
    EXPECT_NE(text.find('\n'), std::string::npos);

    // Export doesn't create missing parent folders; it returns false.
    EXPECT_FALSE(ShortcutPresetStore::exportPreset(preset, dir / "missing" / "x.json"));
    EXPECT_EQ(ShortcutPresetStore::load(dir / "nothing.json"), std::nullopt);
}

TEST(ShortcutPreset, JsonRequiresAllThreeKeysAndValidBindings) {
    const auto ok = ShortcutPreset::fromJson(Json::parse(
        R"({"id": "p", "displayName": "P", "actions": {"edit.undo": {"key": "z", "modifiers": 1048576, "actionID": "x"}}})"));
    // The inner actionID may disagree with its map key after decoding. ShortcutSettings::merge
    // later replaces it with the key.
    EXPECT_EQ(ok.actions.at("edit.undo").actionID, "x") << "kept as read; settings rewrite it";
    EXPECT_TRUE(
        ShortcutPreset::fromJson(Json::parse(R"({"id": "p", "displayName": "P", "actions": {}})")).actions.empty());
    // The cases are, in order: no id, no displayName, no actions, actions as an array, and a
    // binding without modifiers. An empty actions object, by contrast, was accepted above.
    const char* bad[] = {
        R"({"displayName": "P", "actions": {}})",
        R"({"id": "p", "actions": {}})",
        R"({"id": "p", "displayName": "P"})",
        R"({"id": "p", "displayName": "P", "actions": []})",
        R"({"id": "p", "displayName": "P", "actions": {"a": {"key": "z", "actionID": "a"}}})",
    };
    for (const char* text : bad) EXPECT_THROW(ShortcutPreset::fromJson(Json::parse(text)), JsonError) << text;
}

TEST(ShortcutPreset, LocalizedDisplayNameFallsBackToItself) {
    // A display name doubles as a lookup key, so a name the user typed passes through unchanged
    // when no translation has that key.
    EXPECT_EQ(makePreset("p", {}, "no.such.key.anywhere").localizedDisplayName(), "no.such.key.anywhere");
    EXPECT_EQ(ShortcutGlyphText::platformized("⌘⇧S"), "⌘⇧S");
}

}  // namespace
}  // namespace qarn
