/*
 * Holds the table of shortcut actions and turns it into the list that the rest of the settings
 * code walks. The table is constant data with localisation keys; all() joins it once with the
 * looked-up texts and hands out the same list from then on. ShortcutSettings loops over that list
 * to match key presses and find conflicts, so a row's position is also its priority. Two fixed
 * identifier sets accompany the list.
 */
#include "model/settings/ShortcutActionRegistry.h"

#include "foundation/L10n.h"

namespace qarn {

namespace {

// Views and plain pointers keep the table a compile-time constant; all() copies them into the
// owning strings of ShortcutActionMeta.
struct Row {
    std::string_view id;
    const char* displayNameKey;
    ShortcutActionGroup group;
};

// Row order is behaviour, not just layout: if "transport.record" and "edit.undo" carry the same
// key, record wins because its row comes first. The group is stated per row and does not follow
// from the identifier prefix: "ai.togglePanel" and "track.toggleSolo" are both in transport. An
// identifier declared in the header but given no row here can be stored in a binding map, yet
// ShortcutSettings will not match it or report it as a conflict.
constexpr Row rows[] = {
    {ShortcutActionRegistry::playPause, "shortcut.playPause", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::transportStop, "shortcut.stop", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::transportReturnToStart, "shortcut.returnToStart", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::toggleLoop, "shortcut.toggleLoop", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::toggleMetronome, "shortcut.toggleMetronome", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::record, "shortcut.record", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::setLocatorsFromSelection, "shortcut.setLocatorsFromSelection",
     ShortcutActionGroup::transport},
    {ShortcutActionRegistry::toggleAIPanel, "shortcut.toggleAIPanel", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::focusQuickAIInput, "shortcut.focusQuickAIInput", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::toggleSoundLibrary, "shortcut.soundLibrary", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::trackToggleSolo, "shortcut.toggleSolo", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::trackToggleMute, "shortcut.toggleMute", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::nudgeBackward, "shortcut.nudgeBackward", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::nudgeForward, "shortcut.nudgeForward", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::nudgeBackwardFast, "shortcut.nudgeBackwardFast", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::nudgeForwardFast, "shortcut.nudgeForwardFast", ShortcutActionGroup::transport},
    {ShortcutActionRegistry::undo, "shortcut.undo", ShortcutActionGroup::edit},
    {ShortcutActionRegistry::redo, "shortcut.redo", ShortcutActionGroup::edit},
    {ShortcutActionRegistry::selectAll, "shortcut.selectAll", ShortcutActionGroup::edit},
    {ShortcutActionRegistry::copy, "shortcut.copy", ShortcutActionGroup::edit},
    {ShortcutActionRegistry::paste, "shortcut.paste", ShortcutActionGroup::edit},
    {ShortcutActionRegistry::duplicate, "shortcut.duplicate", ShortcutActionGroup::edit},
    {ShortcutActionRegistry::quantize, "shortcut.quantize", ShortcutActionGroup::edit},
    {ShortcutActionRegistry::toggleSnap, "shortcut.toggleSnap", ShortcutActionGroup::edit},
    {ShortcutActionRegistry::toolPointer, "shortcut.toolPointer", ShortcutActionGroup::tool},
    {ShortcutActionRegistry::toolPencil, "shortcut.toolPencil", ShortcutActionGroup::tool},
    {ShortcutActionRegistry::toolEraser, "shortcut.toolEraser", ShortcutActionGroup::tool},
    {ShortcutActionRegistry::toolScissors, "shortcut.toolScissors", ShortcutActionGroup::tool},
    {ShortcutActionRegistry::toolGlue, "shortcut.toolGlue", ShortcutActionGroup::tool},
    {ShortcutActionRegistry::toolMuteBlock, "shortcut.toolMuteBlock", ShortcutActionGroup::tool},
    {ShortcutActionRegistry::zoomHorizontalIn, "shortcut.zoomHorizontalIn", ShortcutActionGroup::zoom},
    {ShortcutActionRegistry::zoomHorizontalOut, "shortcut.zoomHorizontalOut", ShortcutActionGroup::zoom},
    {ShortcutActionRegistry::zoomVerticalIn, "shortcut.zoomVerticalIn", ShortcutActionGroup::zoom},
    {ShortcutActionRegistry::zoomVerticalOut, "shortcut.zoomVerticalOut", ShortcutActionGroup::zoom},
    {ShortcutActionRegistry::exportAudio, "shortcut.exportAudio", ShortcutActionGroup::file},
    {ShortcutActionRegistry::exportStems, "shortcut.exportStems", ShortcutActionGroup::file},
};

}  // namespace

const std::vector<ShortcutActionMeta>& ShortcutActionRegistry::all() {
    // A function-local static is initialised on the first call, and the language guarantees that
    // this happens once even with concurrent callers. Building it this late also keeps the L10n
    // lookup out of static initialisation.
    static const std::vector<ShortcutActionMeta> list = [] {
        std::vector<ShortcutActionMeta> out;
        out.reserve(std::size(rows));
        for (const Row& row : rows)
            out.push_back({std::string(row.id), L10n::shared().t(row.displayNameKey), row.group});
        return out;
    }();
    return list;
}

// The set is built from the registry constants, so a changed identifier string carries over here.
// std::less<> lets callers look up a string_view without building a std::string.
const std::set<std::string, std::less<>>& ShortcutActionRegistry::textInputSafeActions() {
    static const std::set<std::string, std::less<>> set = {std::string(toggleAIPanel), std::string(focusQuickAIInput),
                                                           std::string(toggleSoundLibrary), std::string(exportAudio),
                                                           std::string(exportStems)};
    return set;
}

const std::set<std::string, std::less<>>& ShortcutActionRegistry::musicalTypingYieldActions() {
    // Static even though empty, because the function returns a reference that must outlive the
    // call.
    static const std::set<std::string, std::less<>> set;
    return set;
}

}  // namespace qarn
