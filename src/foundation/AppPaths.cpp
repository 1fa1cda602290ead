#include "foundation/AppPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

struct Places {
    std::optional<fs::path> appSupportRoot;
    std::optional<fs::path> logsRoot;
    std::optional<fs::path> userAppSupportRoot;
};

std::mutex& placesLock() {
    static std::mutex m;
    return m;
}
Places& places() {
    static Places p;
    return p;
}

std::optional<fs::path> homeFolder() {
    if (auto home = environment::get("HOME"); home && !home->empty()) return fs::path(*home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] != '\0')
        return fs::path(result->pw_dir);
    return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path, else the home-relative default.
std::optional<fs::path> xdgFolder(const char* variable, const char* homeRelative) {
    if (auto value = environment::get(variable); value && !value->empty() && (*value)[0] == '/') return fs::path(*value);
    if (auto home = homeFolder()) return *home / homeRelative;
    return std::nullopt;
}

fs::path computeUserAppSupportRoot() {
    if (auto data = xdgFolder("XDG_DATA_HOME", ".local/share")) return *data / "Qarn";
    return AppPaths::temporaryDirectory() / "Qarn";
}

fs::path computeAppSupportRoot() {
    if (auto value = environment::get("QARN_APP_SUPPORT_HOME")) {
        std::string path = unicode::trimmed(*value);
        if (!path.empty()) {
            std::error_code ec;
            fs::path absolute = fs::absolute(path, ec);
            return ec ? fs::path(path) : absolute;
        }
    }
    return computeUserAppSupportRoot();
}

fs::path computeLogsRoot() {
    if (auto state = xdgFolder("XDG_STATE_HOME", ".local/state")) return *state / "Qarn" / "logs";
    return AppPaths::temporaryDirectory() / "Logs" / "Qarn";
}

fs::path ensure(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return folder;
}

}  // namespace

fs::path AppPaths::appSupportRoot() {
    std::lock_guard guard(placesLock());
    auto& p = places().appSupportRoot;
    if (!p) p = computeAppSupportRoot();
    return *p;
}

fs::path AppPaths::logsRoot() {
    std::lock_guard guard(placesLock());
    auto& p = places().logsRoot;
    if (!p) p = computeLogsRoot();
    return *p;
}

fs::path AppPaths::userAppSupportRoot() {
    std::lock_guard guard(placesLock());
    auto& p = places().userAppSupportRoot;
    if (!p) p = computeUserAppSupportRoot();
    return *p;
}

fs::path AppPaths::ensureAppSupportRoot() { return ensure(appSupportRoot()); }
fs::path AppPaths::ensureLogsRoot() { return ensure(logsRoot()); }

fs::path AppPaths::temporaryDirectory() {
    if (auto tmp = environment::get("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
    return fs::path("/tmp");
}

void AppPaths::resetForTesting() {
    std::lock_guard guard(placesLock());
    places() = Places{};
}

}  // namespace qarn
