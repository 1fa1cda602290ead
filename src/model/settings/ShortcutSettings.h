#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings/ShortcutPreset.h"

namespace qarn {

// The user's keyboard map: the preset it is based on, the effective binding of every action and
// the bindings the user set himself (overrides), which survive a change of preset.
struct ShortcutSettings {
    static constexpr std::string_view customPresetID = "custom";
    static constexpr std::string_view factoryPresetID = "cubase";

    std::string presetID = std::string(customPresetID);
    ShortcutBindings actions;
    ShortcutBindings overrides;

    // "custom" with no bindings.
    static const ShortcutSettings& defaults();
    // The factory preset "cubase" without overrides; defaults() when it cannot be loaded.
    static ShortcutSettings factory();

    // Switches to the preset and keeps the overrides on top.
    void apply(const ShortcutPreset& preset);
    // Switches to the preset and drops the overrides; "custom" when the preset differs from the
    // factory preset of the same identifier.
    void adopt(const ShortcutPreset& preset);
    // Binds the action as an override; conflicts are not resolved here.
    void set(const AppShortcut& shortcut, std::string_view actionID);
    // Gives the action its binding from the base preset back, or unbinds it.
    void clearOverride(std::string_view actionID);

    // The binding, or an empty key with modifiers 0.
    AppShortcut effectiveShortcut(std::string_view actionID) const;
    bool isOverridden(std::string_view actionID) const;

    // The first action in registry order bound to the key and the significant modifiers.
    std::optional<std::string> matchedAction(std::string_view key, uint64_t modifiers) const;
    std::optional<std::string> matchedAction(std::string_view key, uint64_t modifiers, bool isNumpad) const;
    // Every other action, in registry order, that a binding on this key would collide with; none
    // for an empty key.
    std::vector<std::string> conflictingActionIDs(std::string_view excluding, std::string_view key,
                                                  uint64_t modifiers) const;

    ShortcutPreset makePreset(const std::string& displayName) const;

    // The base bindings with the overrides laid over them; every binding's action is its map key.
    static ShortcutBindings merge(const ShortcutBindings& base, const ShortcutBindings& overrides);

    // "presetID", "actions", "overrides", always written.
    Json toJson() const;
    // Each key optional. When the preset identifier names a readable factory preset, the actions
    // are rebuilt from it with the overrides on top, and the stored actions are dropped.
    static ShortcutSettings fromJson(const Json& json, const std::string& path = {});

    friend bool operator==(const ShortcutSettings&, const ShortcutSettings&) = default;
};

}  // namespace qarn
