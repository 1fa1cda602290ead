/*
 * Folds the many spellings of a key into one canonical text and uses it to compare, display and
 * store shortcuts. Both matches and displayKey go through normalizedKey, so a spelling added there
 * affects matching and display together. The stored key itself is left as it was given.
 */
#include "model/settings/AppShortcut.h"

#include <array>
#include <nlohmann/json.hpp>

#include "platform/Unicode.h"

namespace qarn {

namespace {

template <size_t N> bool isOneOf(std::string_view k, const std::array<std::string_view, N>& list) {
    for (std::string_view item : list)
        if (k == item) return true;
    return false;
}

// The equals sign is missing from this list because it is already the canonical form off the pad;
// on the pad it is tested separately.
constexpr std::array<std::string_view, 3> plusForms = {"+", "\uFF0B", "\uFF1D"};
constexpr std::array<std::string_view, 5> minusForms = {"-", "\u2212", "\uFF0D", "\uFE63", "_"};

}  // namespace

std::string AppShortcut::normalizedKey(std::string_view key, bool isNumpad) {
    std::string k = unicode::lowercased(key);
    if (isNumpad) {
        // The pad is handled first, as the general folds below would turn its plus into "=". The
        // same "+" thus gives "kp+" from the pad and "=" elsewhere.
        if (isOneOf(k, plusForms) || k == "=") return "kp+";
        if (isOneOf(k, minusForms)) return "kp-";
    }
    if (isOneOf(k, plusForms)) return "=";
    if (isOneOf(k, minusForms)) return "-";
    if (k == "\uF700") return "↑";
    if (k == "\uF701") return "↓";
    if (k == "\uF702") return "←";
    if (k == "\uF703") return "→";
    if (k == "\r" || k == "\n" || k == "\u23CE") return "⏎";
    return k;
}

std::string AppShortcut::displayKey(std::string_view key) {
    const std::string lower = unicode::lowercased(key);
    // Tested before normalising, which would leave "kp+" unchanged and show it as "KP+".
    if (lower == "kp+") return "Num+";
    if (lower == "kp-") return "Num-";
    return unicode::uppercased(normalizedKey(key, false));
}

std::string AppShortcut::description() const {
    std::string text;
    if (modifiers & Modifiers::command) text += "⌘";
    if (modifiers & Modifiers::option) text += "⌥";
    if (modifiers & Modifiers::shift) text += "⇧";
    if (modifiers & Modifiers::control) text += "⌃";
    return text + displayKey(key);
}

bool AppShortcut::matches(std::string_view pressedKey, uint64_t pressedModifiers) const {
    // Both sides are folded as non-pad keys, so a pad press matches a stored "kp+" only if the
    // caller passes "kp+".
    return normalizedKey(key, false) == normalizedKey(pressedKey, false) &&
           (modifiers & Modifiers::significant) == (pressedModifiers & Modifiers::significant);
}

Json AppShortcut::toJson() const {
    Json json = Json::object();
    json["key"] = key;
    json["modifiers"] = modifiers;
    json["actionID"] = actionID;
    return json;
}

AppShortcut AppShortcut::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    AppShortcut shortcut;
    shortcut.key = reader.require<std::string>("key");
    shortcut.modifiers = reader.require<uint64_t>("modifiers");
    shortcut.actionID = reader.require<std::string>("actionID");
    return shortcut;
}

}  // namespace qarn
