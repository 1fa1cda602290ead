#pragma once
#include <filesystem>

namespace qarn {

// Where the workstation keeps its per-user data and its logs. Each place is decided once, at
// first use; QARN_APP_SUPPORT_HOME (trimmed; a relative path is taken from the current folder)
// moves the data folder, not the logs.
class AppPaths {
public:
    // The override itself, else $XDG_DATA_HOME/Qarn (default ~/.local/share/Qarn), else the
    // temporary folder with "Qarn" when there is no home folder.
    static std::filesystem::path appSupportRoot();
    // $XDG_STATE_HOME/Qarn/logs (default ~/.local/state/Qarn/logs), else the temporary folder
    // with "Logs/Qarn".
    static std::filesystem::path logsRoot();
    // The user's own data folder, whatever the override says: the home of user language packs.
    static std::filesystem::path userAppSupportRoot();

    // Create the folder with its parents; a failure is ignored and the place returned anyway.
    static std::filesystem::path ensureAppSupportRoot();
    static std::filesystem::path ensureLogsRoot();

    // $TMPDIR, default /tmp.
    static std::filesystem::path temporaryDirectory();

    // Forget the decided places so the environment is read again.
    static void resetForTesting();
};

}  // namespace qarn
