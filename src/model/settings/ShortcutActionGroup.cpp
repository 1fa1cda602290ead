/*
 * Maps shortcut groups to raw names and back, and to the Chinese text shown for them.
 */
#include "model/settings/ShortcutActionGroup.h"

namespace qarn {

std::string_view toString(ShortcutActionGroup group) {
    switch (group) {
        case ShortcutActionGroup::transport: return "transport";
        case ShortcutActionGroup::edit: return "edit";
        case ShortcutActionGroup::tool: return "tool";
        case ShortcutActionGroup::zoom: return "zoom";
        case ShortcutActionGroup::file: return "file";
    }
    // Reached only by a value outside the enumerators, such as a cast integer, which then reads as
    // transport.
    return "transport";
}

// Searches through toString(), so the spellings live in one place; a group left out of
// allShortcutActionGroups cannot be parsed.
std::optional<ShortcutActionGroup> shortcutActionGroupFromString(std::string_view text) {
    for (ShortcutActionGroup group : allShortcutActionGroups)
        if (toString(group) == text) return group;
    return std::nullopt;
}

std::string_view displayName(ShortcutActionGroup group) {
    switch (group) {
        case ShortcutActionGroup::transport: return "走带";
        case ShortcutActionGroup::edit: return "编辑";
        case ShortcutActionGroup::tool: return "工具";
        case ShortcutActionGroup::zoom: return "缩放";
        case ShortcutActionGroup::file: return "文件";
    }
    return "走带";
}

}  // namespace qarn
