/*
 * Works out each per-user folder at the first call that asks for it and hands out copies of the
 * remembered path from then on. One mutex guards the three remembered places, and
 * resetForTesting() empties them together.
 */
#include "foundation/AppPaths.h"

#include <mutex>
#include <optional>

#include "platform/UserFolders.h"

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

// Runs while logsRoot() holds the lock, which is not recursive: calling a getter that takes it,
// such as appSupportRoot(), would deadlock. temporaryDirectory() takes no lock.
fs::path computeLogsRoot() {
    if (auto state = userfolders::xdgBase("XDG_STATE_HOME", ".local/state")) return *state / "Qarn" / "logs";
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
    if (!p) p = userfolders::appSupport();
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
    if (!p) p = userfolders::userAppSupport();
    return *p;
}

// The getter has released the lock before the folder is created, so slow disk work holds up no
// other caller. Creation is tried on each call, which brings back a folder deleted meanwhile.
fs::path AppPaths::ensureAppSupportRoot() { return ensure(appSupportRoot()); }
fs::path AppPaths::ensureLogsRoot() { return ensure(logsRoot()); }

fs::path AppPaths::temporaryDirectory() { return userfolders::temporary(); }

void AppPaths::resetForTesting() {
    std::lock_guard guard(placesLock());
    places() = Places{};
}

}  // namespace qarn
