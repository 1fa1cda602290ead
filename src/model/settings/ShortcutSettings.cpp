/*
 * Keeps the user's key map and answers which action a key press triggers. The actions map is the
 * effective one and the only one consulted for matching; overrides remembers the user's own
 * changes so that they can be laid over another preset. Operations that change bindings therefore
 * have to keep the two maps and presetID in step. Base bindings come from the preset stores, which
 * are asked again whenever a base is needed.
 */
#include "model/settings/ShortcutSettings.h"

#include <nlohmann/json.hpp>

#include "model/settings/ShortcutActionRegistry.h"
#include "model/settings/ShortcutPresetStore.h"
#include "model/settings/ShortcutUserPresetStore.h"

namespace qarn {

namespace {

// The caller passes a key that is already normalised; only the binding's key is normalised here.
// Masking both sides means that modifier bits outside the significant set cannot prevent a match.
bool sameKey(const AppShortcut& binding, const std::string& normalizedKey, uint64_t modifiers) {
    return AppShortcut::normalizedKey(binding.key, false) == normalizedKey &&
           (binding.modifiers & AppShortcut::Modifiers::significant) ==
               (modifiers & AppShortcut::Modifiers::significant);
}

}  // namespace

const ShortcutSettings& ShortcutSettings::defaults() {
    static const ShortcutSettings value;
    return value;
}

// Overrides go in second and so replace base entries: base {A: x, B: y} with overrides {B: z, C:
// w} gives {A: x, B: z, C: w}. Each binding is rebuilt with its map key as action identifier,
// whatever identifier it held before.
ShortcutBindings ShortcutSettings::merge(const ShortcutBindings& base, const ShortcutBindings& overrides) {
    ShortcutBindings result;
    for (const auto& [id, b] : base) result[id] = AppShortcut{b.key, b.modifiers, id};
    for (const auto& [id, o] : overrides) result[id] = AppShortcut{o.key, o.modifiers, id};
    return result;
}

ShortcutSettings ShortcutSettings::factory() {
    std::optional<ShortcutPreset> preset = ShortcutPresetStore::builtin(factoryPresetID);
    if (!preset) return defaults();
    ShortcutSettings settings;
    settings.presetID = preset->id;
    settings.actions = merge(preset->actions, {});
    return settings;
}

// Switches the base but keeps the user's changes on top, unlike adopt(), which drops them.
void ShortcutSettings::apply(const ShortcutPreset& preset) {
    presetID = preset.id;
    actions = merge(preset.actions, overrides);
}

void ShortcutSettings::adopt(const ShortcutPreset& preset) {
    overrides.clear();
    presetID = preset.id;
    actions = merge(preset.actions, {});
    // A preset may carry a factory identifier but different bindings. It is then relabelled as
    // custom, since fromJson() would otherwise replace its bindings with the factory ones on the
    // next load. Both sides have been through merge(), so differing stored action identifiers do
    // not count as a change.
    if (std::optional<ShortcutPreset> factoryPreset = ShortcutPresetStore::builtin(preset.id))
        if (merge(factoryPreset->actions, {}) != actions) presetID = std::string(customPresetID);
}

// Written to both maps: actions makes the binding effective now, overrides lets it survive apply()
// and fromJson().
void ShortcutSettings::set(const AppShortcut& shortcut, std::string_view actionID) {
    AppShortcut binding{shortcut.key, shortcut.modifiers, std::string(actionID)};
    actions.insert_or_assign(std::string(actionID), binding);
    overrides.insert_or_assign(std::string(actionID), std::move(binding));
}

// Restores the base binding, looking for the preset among the factory ones first and then among
// the user's. If neither has it, or it does not bind this action, the action ends up unbound.
void ShortcutSettings::clearOverride(std::string_view actionID) {
    if (auto it = overrides.find(actionID); it != overrides.end()) overrides.erase(it);
    std::optional<ShortcutPreset> base = ShortcutPresetStore::builtin(presetID);
    if (!base) base = ShortcutUserPresetStore::lookup(presetID);
    if (base) {
        if (auto it = base->actions.find(actionID); it != base->actions.end()) {
            actions.insert_or_assign(std::string(actionID),
                                     AppShortcut{it->second.key, it->second.modifiers, std::string(actionID)});
            return;
        }
    }
    if (auto it = actions.find(actionID); it != actions.end()) actions.erase(it);
}

AppShortcut ShortcutSettings::effectiveShortcut(std::string_view actionID) const {
    if (auto it = actions.find(actionID); it != actions.end()) return it->second;
    // An unbound action yields an empty key, so callers need no separate case for it.
    return AppShortcut{"", 0, std::string(actionID)};
}

bool ShortcutSettings::isOverridden(std::string_view actionID) const { return overrides.contains(actionID); }

std::optional<std::string> ShortcutSettings::matchedAction(std::string_view key, uint64_t modifiers) const {
    const std::string pressed = AppShortcut::normalizedKey(key, false);
    // Walks the registry rather than the map, whose alphabetical order would put "edit.undo" ahead
    // of "transport.record". Bindings for identifiers unknown to the registry are passed over.
    for (const ShortcutActionMeta& meta : ShortcutActionRegistry::all()) {
        auto it = actions.find(meta.id);
        if (it != actions.end() && sameKey(it->second, pressed, modifiers)) return meta.id;
    }
    return std::nullopt;
}

std::optional<std::string> ShortcutSettings::matchedAction(std::string_view key, uint64_t modifiers,
                                                           bool isNumpad) const {
    // The other overload normalises again with the numpad flag off, so a key form produced for the
    // numpad must come through that second pass unchanged.
    return matchedAction(AppShortcut::normalizedKey(key, isNumpad), modifiers);
}

std::vector<std::string> ShortcutSettings::conflictingActionIDs(std::string_view excluding, std::string_view key,
                                                                uint64_t modifiers) const {
    std::vector<std::string> ids;
    // Clearing a shortcut conflicts with nothing, even when other actions have empty keys too.
    if (key.empty()) return ids;
    const std::string pressed = AppShortcut::normalizedKey(key, false);
    for (const ShortcutActionMeta& meta : ShortcutActionRegistry::all()) {
        if (meta.id == excluding) continue;
        auto it = actions.find(meta.id);
        if (it != actions.end() && sameKey(it->second, pressed, modifiers)) ids.push_back(meta.id);
    }
    return ids;
}

// Takes the effective map, so overrides become ordinary bindings of the new preset, which keeps
// the current presetID.
ShortcutPreset ShortcutSettings::makePreset(const std::string& displayName) const {
    return ShortcutPreset{presetID, displayName, actions};
}

Json ShortcutSettings::toJson() const {
    Json json = Json::object();
    json["presetID"] = presetID;
    json["actions"] = shortcutBindingsJson(actions);
    json["overrides"] = shortcutBindingsJson(overrides);
    return json;
}

ShortcutSettings ShortcutSettings::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    ShortcutSettings settings;
    settings.presetID = reader.get("presetID", std::string(customPresetID).c_str());
    if (const Json* value = reader.find("actions"))
        settings.actions = shortcutBindingsFromJson(*value, reader.pathOf("actions"));
    if (const Json* value = reader.find("overrides"))
        settings.overrides = shortcutBindingsFromJson(*value, reader.pathOf("overrides"));
    // For a factory preset the stored actions are discarded and rebuilt from its file plus the
    // overrides, so changes to that file reach existing settings. For other identifiers the stored
    // actions stand as read.
    if (std::optional<ShortcutPreset> preset = ShortcutPresetStore::builtin(settings.presetID))
        settings.actions = merge(preset->actions, settings.overrides);
    return settings;
}

}  // namespace qarn
