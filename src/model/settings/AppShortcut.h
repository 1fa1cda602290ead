#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace qarn {

// One key, pressed with a set of modifier keys, bound to one shortcut action.
struct AppShortcut {
    // Modifier bits as key events carry them; further bits may be present and are kept.
    struct Modifiers {
        Modifiers() = delete;
        static constexpr uint64_t shift = 0x20000;
        static constexpr uint64_t control = 0x40000;
        static constexpr uint64_t option = 0x80000;
        static constexpr uint64_t command = 0x100000;
        static constexpr uint64_t significant = shift | control | option | command;
    };

    std::string key;  // the key's text; empty: no key bound
    uint64_t modifiers = 0;
    std::string actionID;

    // The canonical form of a typed key: lower case; plus and minus in their variants fold to
    // "=" and "-" (to "kp+" and "kp-" from the numeric pad); arrow-key characters to arrows;
    // carriage return and line feed to "⏎".
    static std::string normalizedKey(std::string_view key, bool isNumpad);
    // "Num+" and "Num-" for the pad keys, else the normalised key in upper case.
    static std::string displayKey(std::string_view key);

    // Glyphs of the set modifiers in the order ⌘ ⌥ ⇧ ⌃, then the display key: "⌘⇧S".
    std::string description() const;
    // Same normalised key and the same bits within Modifiers::significant.
    bool matches(std::string_view pressedKey, uint64_t pressedModifiers) const;

    // "key", "modifiers" (non-negative integer) and "actionID", all required.
    Json toJson() const;
    static AppShortcut fromJson(const Json& json, const std::string& path = {});

    // Exact: key text, every modifier bit and the action.
    friend bool operator==(const AppShortcut&, const AppShortcut&) = default;
};

}  // namespace qarn
