/*
 * Finds the scanner program by trying the folder of the running executable first and, where the
 * build defines one, the build folder second.
 */
#include <system_error>

#include "plugins/PluginScannerProcessLauncher.h"

namespace qarn {

namespace fs = std::filesystem;

std::optional<fs::path> PluginScannerExecutable::locate() {
    const auto present = [](const fs::path& candidate) {
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as absent instead of
        // throwing.
        return fs::is_regular_file(candidate, ec);
    };
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path() / programName;
        if (present(beside)) return beside;
    }
#ifdef QARN_SCANNER_BUILD_DIR
    const fs::path built = fs::path(QARN_SCANNER_BUILD_DIR) / programName;
    if (present(built)) return built;
#endif
    return std::nullopt;
}

}  // namespace qarn
