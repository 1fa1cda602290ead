#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings/ShortcutActionGroup.h"

namespace qarn {

// One keyboard-shortcut action: its identifier, display name and group.
struct ShortcutActionMeta {
    std::string id;
    std::string displayName;
    ShortcutActionGroup group;

    friend bool operator==(const ShortcutActionMeta&, const ShortcutActionMeta&) = default;
};

// The fixed vocabulary of shortcut actions. The order of all() decides which action wins when
// two carry the same key.
struct ShortcutActionRegistry {
    ShortcutActionRegistry() = delete;

    static constexpr std::string_view playPause = "transport.playPause";
    static constexpr std::string_view transportStop = "transport.stop";
    static constexpr std::string_view transportReturnToStart = "transport.returnToStart";
    static constexpr std::string_view toggleLoop = "transport.toggleLoop";
    static constexpr std::string_view toggleMetronome = "transport.toggleMetronome";
    static constexpr std::string_view record = "transport.record";
    static constexpr std::string_view setLocatorsFromSelection = "transport.setLocatorsFromSelection";
    static constexpr std::string_view toggleAIPanel = "ai.togglePanel";
    static constexpr std::string_view focusQuickAIInput = "ai.focusQuickInput";
    static constexpr std::string_view toggleSoundLibrary = "panel.soundLibrary";
    static constexpr std::string_view trackToggleSolo = "track.toggleSolo";
    static constexpr std::string_view trackToggleMute = "track.toggleMute";
    static constexpr std::string_view nudgeBackward = "transport.nudgeBackward";
    static constexpr std::string_view nudgeForward = "transport.nudgeForward";
    static constexpr std::string_view nudgeBackwardFast = "transport.nudgeBackwardFast";
    static constexpr std::string_view nudgeForwardFast = "transport.nudgeForwardFast";
    static constexpr std::string_view undo = "edit.undo";
    static constexpr std::string_view redo = "edit.redo";
    static constexpr std::string_view selectAll = "edit.selectAll";
    static constexpr std::string_view copy = "edit.copy";
    static constexpr std::string_view paste = "edit.paste";
    static constexpr std::string_view duplicate = "edit.duplicate";
    static constexpr std::string_view quantize = "edit.quantize";
    static constexpr std::string_view toggleSnap = "edit.toggleSnap";
    static constexpr std::string_view toolPointer = "tool.pointer";
    static constexpr std::string_view toolPencil = "tool.pencil";
    static constexpr std::string_view toolEraser = "tool.eraser";
    static constexpr std::string_view toolScissors = "tool.scissors";
    static constexpr std::string_view toolGlue = "tool.glue";
    static constexpr std::string_view toolMuteBlock = "tool.muteBlock";
    static constexpr std::string_view zoomHorizontalIn = "zoom.horizontalIn";
    static constexpr std::string_view zoomHorizontalOut = "zoom.horizontalOut";
    static constexpr std::string_view zoomVerticalIn = "zoom.verticalIn";
    static constexpr std::string_view zoomVerticalOut = "zoom.verticalOut";
    static constexpr std::string_view exportAudio = "file.exportAudio";
    static constexpr std::string_view exportStems = "file.exportStems";

    // The 36 actions in registry order. Display names are looked up in the language of the first
    // access and kept for the rest of the process.
    static const std::vector<ShortcutActionMeta>& all();
    // Actions that may fire while a text field has the keyboard focus.
    static const std::set<std::string, std::less<>>& textInputSafeActions();
    // Actions whose shortcuts give way to musical typing (none).
    static const std::set<std::string, std::less<>>& musicalTypingYieldActions();
};

}  // namespace qarn
