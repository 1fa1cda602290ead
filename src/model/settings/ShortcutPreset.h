#pragma once
#include <map>
#include <string>

#include "model/settings/AppShortcut.h"
#include "platform/Json.h"

namespace qarn {

// Bindings by action identifier.
using ShortcutBindings = std::map<std::string, AppShortcut, std::less<>>;

// A named, complete key map: a factory preset, a user preset or the user's own map.
struct ShortcutPreset {
    std::string id;
    std::string displayName;  // may be a localisation key
    ShortcutBindings actions;

    // displayName looked up as a localisation key; itself when no language pack has it.
    std::string localizedDisplayName() const;

    // "id", "displayName" and "actions" (identifier to binding object), all required.
    Json toJson() const;
    static ShortcutPreset fromJson(const Json& json, const std::string& path = {});

    friend bool operator==(const ShortcutPreset&, const ShortcutPreset&) = default;
};

// Binding maps in their JSON form: member name is the action identifier.
Json shortcutBindingsJson(const ShortcutBindings& bindings);
ShortcutBindings shortcutBindingsFromJson(const Json& json, const std::string& path);

// Modifier glyph texts as this platform shows them: unchanged.
struct ShortcutGlyphText {
    ShortcutGlyphText() = delete;
    static std::string platformized(std::string text) { return text; }
};

}  // namespace qarn
