#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace qarn {

// The groups under which shortcut actions are listed.
enum class ShortcutActionGroup { transport, edit, tool, zoom, file };

inline constexpr std::array<ShortcutActionGroup, 5> allShortcutActionGroups = {
    ShortcutActionGroup::transport, ShortcutActionGroup::edit, ShortcutActionGroup::tool, ShortcutActionGroup::zoom,
    ShortcutActionGroup::file};

std::string_view toString(ShortcutActionGroup group);
// Exact, case-sensitive match of a raw value.
std::optional<ShortcutActionGroup> shortcutActionGroupFromString(std::string_view text);
// "走带", "编辑", "工具", "缩放", "文件".
std::string_view displayName(ShortcutActionGroup group);

}  // namespace qarn
