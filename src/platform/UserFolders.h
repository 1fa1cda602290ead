#pragma once
// The per-user folders of every Qarn program, decided by one rule so that the workstation, its
// agent socket and the agent clients agree on them. Nothing is cached here; callers that want a
// place fixed for the process keep it themselves.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qarn::userfolders {

// $HOME when set and not empty, else the password database's home of the current user.
std::optional<std::filesystem::path> home();

// An XDG base folder: `variable` when it holds an absolute path, else `homeRelative` under the
// home folder; nothing without a home folder.
std::optional<std::filesystem::path> xdgBase(const char* variable, std::string_view homeRelative);

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporary();

// The user's own application-support folder: $XDG_DATA_HOME/Qarn (default ~/.local/share/Qarn),
// else the temporary folder with "Qarn" when there is no home folder.
std::filesystem::path userAppSupport();

// What a value of QARN_APP_SUPPORT_HOME names: the value trimmed of white space and line breaks,
// a relative path taken from the current folder; nothing when the trimmed value is empty (the
// variable then counts as unset).
std::optional<std::filesystem::path> appSupportOverride(std::string_view value);

// The application-support folder: the override of QARN_APP_SUPPORT_HOME when it names one, else
// `userAppSupport()`.
std::filesystem::path appSupport();

}  // namespace qarn::userfolders
