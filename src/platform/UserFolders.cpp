/*
 * Resolves each folder by trying an environment variable first and then falling back step by step:
 * the override, the XDG data folder, the home folder, and last the temporary folder. The functions
 * only compute paths; they create no folder and don't check that one exists.
 */
#include "platform/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/Unicode.h"

namespace qarn::userfolders {

namespace fs = std::filesystem;

std::optional<fs::path> home() {
    if (auto value = environment::get("HOME"); value && !value->empty()) return fs::path(*value);
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit; the buffer is then 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 even when the user has no entry, so found must be tested too. The
    // pw_dir text lies in buffer, and the returned path takes its own copy before buffer goes
    // away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> xdgBase(const char* variable, std::string_view homeRelative) {
    // A relative value such as "data" is ignored as if the variable were unset.
    if (auto value = environment::get(variable); value && !value->empty() && value->front() == '/')
        return fs::path(*value);
    if (auto folder = home()) return *folder / homeRelative;
    return std::nullopt;
}

fs::path temporary() {
    if (auto value = environment::get("TMPDIR"); value && !value->empty()) return fs::path(*value);
    return fs::path("/tmp");
}

fs::path userAppSupport() {
    if (auto data = xdgBase("XDG_DATA_HOME", ".local/share")) return *data / "Qarn";
    return temporary() / "Qarn";
}

std::optional<fs::path> appSupportOverride(std::string_view value) {
    const std::string path = unicode::trimmed(value);
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // When the current folder can't be determined, the path is returned as given, still relative.
    return ec ? fs::path(path) : absolute;
}

fs::path appSupport() {
    // A value of blanks alone yields no folder here and goes on to the user's own folder.
    if (auto value = environment::get("QARN_APP_SUPPORT_HOME"))
        if (auto folder = appSupportOverride(*value)) return *folder;
    return userAppSupport();
}

}  // namespace qarn::userfolders
