#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace qarn {

// The main window's working mode.
enum class WorkspaceMode { arrange, mix };

inline constexpr std::array<WorkspaceMode, 2> allWorkspaceModes = {WorkspaceMode::arrange, WorkspaceMode::mix};

std::string_view toString(WorkspaceMode mode);
std::optional<WorkspaceMode> workspaceModeFromString(std::string_view text);

// Masking analysis runs in the mix workspace only.
bool showsMaskingAnalysis(WorkspaceMode mode);
// The master spectrogram runs in the mix workspace while the setting shows it.
bool masterSpectrogramActive(WorkspaceMode mode, bool settingVisible);

}  // namespace qarn
