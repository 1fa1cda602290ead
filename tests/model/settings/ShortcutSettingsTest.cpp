/*
 * Covers the state that combines a base preset with the user's overrides. The effective bindings
 * in actions come from merging the two, and presetID names the base that decoding and
 * clearOverride() go back to. Factory presets are looked up first-hand from the bundle, user
 * presets from the support folder, and an id without a preset leaves nothing to fall back on.
 * Matching and conflict tests then show how key, modifiers and registry order decide which action
 * a key press reaches.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ShortcutTestSupport.h"
#include "model/settings/ShortcutPresetStore.h"
#include "model/settings/ShortcutSettings.h"

namespace qarn {
namespace {

using M = AppShortcut::Modifiers;
using testing::makePreset;

TEST(ShortcutSettings, DecodingRebuildsFromTheFactoryPreset) {
    // An object without presetID decodes as the custom preset. The equality also needs the bundle
    // to have no resource named custom, since such a file would supply bindings.
    EXPECT_EQ(ShortcutSettings::fromJson(Json::object()), ShortcutSettings::defaults());
    EXPECT_EQ(ShortcutSettings::defaults().presetID, "custom");

    const auto cubase = *ShortcutPresetStore::builtin("cubase");
    auto plain = ShortcutSettings::fromJson(Json::parse(R"({"presetID": "cubase"})"));
    // Merging with no overrides still rewrites the action ids, so the expected value goes through
    // merge() instead of using the preset's map directly.
    EXPECT_EQ(plain.actions, ShortcutSettings::merge(cubase.actions, {}));
    EXPECT_TRUE(plain.overrides.empty());
    EXPECT_EQ(plain, ShortcutSettings::factory());

    // Three sources compete here. The stored stale.action is dropped, edit.undo comes from the
    // override, and edit.redo, which has no override, comes from the factory preset.
    auto overridden = ShortcutSettings::fromJson(Json::parse(R"({"presetID": "cubase",
        "actions": {"stale.action": {"key": "q", "modifiers": 0, "actionID": "stale.action"}},
        "overrides": {"edit.undo": {"key": "u", "modifiers": 0, "actionID": "whatever"}}})"));
    EXPECT_FALSE(overridden.actions.contains("stale.action")) << "stored actions give way to the factory file";
    EXPECT_EQ(overridden.actions.at("edit.undo"), (AppShortcut{"u", 0, "edit.undo"}));
    EXPECT_EQ(overridden.actions.at("edit.redo"), cubase.actions.at("edit.redo"));
    // The odd actionID survives in overrides but not in actions: merging corrects its result and
    // leaves its input alone.
    EXPECT_EQ(overridden.overrides.at("edit.undo").actionID, "whatever") << "overrides are kept as read";
}

TEST(ShortcutSettings, DecodingKeepsStoredActionsWithoutAFactoryPreset) {
    // No factory preset has this id, so the stored actions are the only source of bindings and are
    // taken unmerged, mismatched actionID included.
    const Json json = Json::parse(R"({"presetID": "my-user-preset",
        "actions": {"edit.undo": {"key": "y", "modifiers": 3, "actionID": "other"}}})");
    auto s = ShortcutSettings::fromJson(json);
    EXPECT_EQ(s.presetID, "my-user-preset");
    EXPECT_EQ(s.actions.at("edit.undo"), (AppShortcut{"y", 3, "other"}));
    EXPECT_EQ(s.toJson()["actions"], json["actions"]);
    EXPECT_EQ(s.toJson()["overrides"], Json::object()) << "always written";

    // A field of the wrong type or a negative modifier value rejects the whole object instead of
    // falling back to a default.
    for (const char* bad : {R"({"presetID": 1})", R"({"actions": []})",
                            R"({"overrides": {"a": {"key": "z", "modifiers": -1, "actionID": "a"}}})"})
        EXPECT_THROW(ShortcutSettings::fromJson(Json::parse(bad)), JsonError) << bad;
}

TEST(ShortcutSettings, FactoryFallsBackToDefaultsWithoutTheResource) {
    // The empty bundle hides the real factory files, which leaves factory() with no resource to
    // read.
    testing::ScopedBundle bundle;
    EXPECT_EQ(ShortcutSettings::factory(), ShortcutSettings::defaults());
    // Once the resource exists, the same empty JSON object that gave the defaults yields this
    // file's single binding.
    bundle.addText(
        "custom",
        R"({"id": "custom", "displayName": "C", "actions": {"edit.undo": {"key": "k", "modifiers": 0, "actionID": "edit.undo"}}})");
    EXPECT_EQ(ShortcutSettings::fromJson(Json::object()).actions.size(), 1u)
        << "a factory resource named custom rebuilds";
}

TEST(ShortcutSettings, MergeRewritesActionIDsAndOverridesWin) {
    // "a" occurs in both maps, so the override's key and modifiers win, and its actionID is
    // replaced by the map key. An empty key and an id unknown to the registry both pass through;
    // merge() doesn't filter.
    const ShortcutBindings base = {{"a", {"x", 1, "wrong"}}, {"b", {"", 0, "b"}}, {"unknown.id", {"q", 0, "?"}}};
    const ShortcutBindings overrides = {{"a", {"y", 2, "also wrong"}}};
    const ShortcutBindings merged = ShortcutSettings::merge(base, overrides);
    EXPECT_EQ(merged.at("a"), (AppShortcut{"y", 2, "a"}));
    EXPECT_EQ(merged.at("b"), (AppShortcut{"", 0, "b"}));
    EXPECT_EQ(merged.at("unknown.id"), (AppShortcut{"q", 0, "unknown.id"}));
}

TEST(ShortcutSettings, MatchingAndConflictsFollowRegistryOrder) {
    ShortcutSettings s;
    s.set({"s", M::command, ""}, "file.exportStems");
    // The upper-case key and the extra bit 0x10000 must not count: the lookup below with a
    // lower-case s and plain command finds this binding.
    s.set({"S", M::command | 0x10000, ""}, "transport.stop");
    EXPECT_EQ(s.matchedAction("s", M::command), "transport.stop") << "earlier in registry order wins";
    // exportStems was set first but is listed second, because the result follows the registry and
    // not the order of insertion. The action being asked about is left out of its own conflicts,
    // as the next check shows.
    EXPECT_EQ(s.conflictingActionIDs("edit.copy", "s", M::command),
              (std::vector<std::string>{"transport.stop", "file.exportStems"}));
    EXPECT_EQ(s.conflictingActionIDs("transport.stop", "s", M::command),
              (std::vector<std::string>{"file.exportStems"}));
    EXPECT_EQ(s.matchedAction("s", 0), std::nullopt);

    s.set({"z", M::command, ""}, "edit.undo");
    // An action doesn't conflict with its own binding, so assigning the same key again raises no
    // warning, whatever the letter case.
    EXPECT_TRUE(s.conflictingActionIDs("edit.undo", "Z", M::command).empty());

    s.set({"", 0, ""}, "edit.redo");
    // Unbound actions would otherwise all conflict with one another, so the conflict check skips
    // the empty key while matchedAction() does not.
    EXPECT_TRUE(s.conflictingActionIDs("edit.copy", "", 0).empty());
    EXPECT_EQ(s.matchedAction("", 0), "edit.redo") << "an empty key is compared like any other";

    s.set({"=", M::command, ""}, "zoom.horizontalIn");
    // A typed "+" reaches a binding stored as "=". With the third argument true, "+" stands for
    // the separate key "kp+", so the same press no longer finds the zoom action.
    EXPECT_EQ(s.matchedAction("+", M::command), "zoom.horizontalIn");
    EXPECT_EQ(s.matchedAction("+", M::command, true), std::nullopt);
    s.set({"kp+", 0, ""}, "transport.nudgeForward");
    EXPECT_EQ(s.matchedAction("+", 0, true), "transport.nudgeForward");
    // The two keys don't stand in for each other: a plain "+" misses "kp+", and the "=" binding
    // doesn't match either because it needs command.
    EXPECT_EQ(s.matchedAction("+", 0, false), std::nullopt);

    // Matching walks the registry and not the stored map, so a binding for an unregistered id can
    // be held without ever being triggered.
    s.set({"q", 0, ""}, "not.in.registry");
    EXPECT_TRUE(s.actions.contains("not.in.registry"));
    EXPECT_EQ(s.matchedAction("q", 0), std::nullopt) << "kept but never matched";
}

TEST(ShortcutSettings, OverridesApplyAdoptAndClear) {
    const auto logic = *ShortcutPresetStore::builtin("logic");
    ShortcutSettings s = ShortcutSettings::factory();
    EXPECT_EQ(s.presetID, "cubase");
    // set() takes the action id from its second argument and ignores the one inside the shortcut.
    // It updates both the override and the effective binding.
    s.set({"u", M::option, "ignored"}, "edit.undo");
    EXPECT_TRUE(s.isOverridden("edit.undo"));
    EXPECT_EQ(s.presetID, "cubase") << "set() never changes the preset";
    EXPECT_EQ(s.effectiveShortcut("edit.undo"), (AppShortcut{"u", M::option, "edit.undo"}));

    // apply() switches the base and lays the existing overrides over it, whereas adopt() further
    // down discards them. Here edit.undo keeps its override and transport.record comes from logic.
    s.apply(logic);
    EXPECT_EQ(s.presetID, "logic");
    EXPECT_EQ(s.actions.at("edit.undo"), (AppShortcut{"u", M::option, "edit.undo"}));
    EXPECT_EQ(s.actions.at("transport.record"), logic.actions.at("transport.record"));

    // With the override gone, the binding is fetched from the preset named by presetID, which is
    // now logic and no longer cubase.
    s.clearOverride("edit.undo");
    EXPECT_FALSE(s.isOverridden("edit.undo"));
    EXPECT_EQ(s.actions.at("edit.undo"), logic.actions.at("edit.undo"));

    s.set({"u", M::option, ""}, "edit.undo");
    s.adopt(logic);
    EXPECT_TRUE(s.overrides.empty());
    EXPECT_EQ(s.presetID, "logic");

    ShortcutPreset edited = logic;
    // One changed key is enough for adopt() to give up the id logic. Keeping it would let later
    // decoding rebuild from the factory file and lose the edit.
    edited.actions["edit.undo"].key = "y";
    s.adopt(edited);
    EXPECT_EQ(s.presetID, "custom") << "an edited copy of a factory preset is custom";

    s.set({"p", 0, ""}, "edit.paste");
    // The paste binding that the edited copy brought along isn't remembered either. The override
    // replaced it in actions, and custom has no preset to restore it from.
    s.clearOverride("edit.paste");
    EXPECT_FALSE(s.actions.contains("edit.paste")) << "no base preset: the action becomes unbound";
    // For an unbound action the result is an empty shortcut that still carries the action's id, so
    // callers needn't handle a missing entry.
    EXPECT_EQ(s.effectiveShortcut("edit.paste"), (AppShortcut{"", 0, "edit.paste"}));

    const ShortcutPreset made = s.makePreset("Snapshot");
    EXPECT_EQ(made.id, "custom");
    EXPECT_EQ(made.displayName, "Snapshot");
    EXPECT_EQ(made.actions, s.actions);
}

TEST(ShortcutSettings, ClearOverrideFallsBackToAUserPreset) {
    testing::ScopedSupportHome home;
    const ShortcutPreset mine = makePreset("studio-a", {{"k", M::control, "edit.undo"}});
    std::filesystem::create_directories(home.path() / "Shortcuts");
    // The file has to be on disk because clearOverride() looks the base up by id; the settings
    // don't keep a copy of the adopted preset.
    testing::writeText(home.path() / "Shortcuts" / "studio-a.json", json::write(mine.toJson()));

    ShortcutSettings s;
    s.adopt(mine);
    // No factory preset has this id, so adopt() keeps it instead of changing it to custom.
    EXPECT_EQ(s.presetID, "studio-a");
    s.set({"x", 0, ""}, "edit.undo");
    s.set({"x", 0, ""}, "edit.redo");
    s.clearOverride("edit.undo");
    EXPECT_EQ(s.actions.at("edit.undo"), (AppShortcut{"k", M::control, "edit.undo"}));
    // Here the preset is found but says nothing about edit.redo, so the action is removed from
    // actions and not left on its old override.
    s.clearOverride("edit.redo");
    EXPECT_FALSE(s.actions.contains("edit.redo")) << "the user preset has no binding for it";
}

}  // namespace
}  // namespace qarn
