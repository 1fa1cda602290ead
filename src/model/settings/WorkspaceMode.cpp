/*
 * Maps the window's mode to and from its text name and decides which analysis views it allows.
 */
#include "model/settings/WorkspaceMode.h"

namespace qarn {

std::string_view toString(WorkspaceMode mode) { return mode == WorkspaceMode::mix ? "mix" : "arrange"; }

// The match is exact, so "Mix" gives nullopt and the caller picks the fallback.
std::optional<WorkspaceMode> workspaceModeFromString(std::string_view text) {
    if (text == "arrange") return WorkspaceMode::arrange;
    if (text == "mix") return WorkspaceMode::mix;
    return std::nullopt;
}

bool showsMaskingAnalysis(WorkspaceMode mode) { return mode == WorkspaceMode::mix; }

bool masterSpectrogramActive(WorkspaceMode mode, bool settingVisible) {
    return mode == WorkspaceMode::mix && settingVisible;
}

}  // namespace qarn
