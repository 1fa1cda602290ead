/*
 * Finds the installed resource folder and looks up files inside it. The first bundle() call
 * searches the candidate folders in order and stores the hit in one optional behind a mutex; later
 * calls wrap that stored path in a new ResourceBundle. The testing functions set or clear the same
 * optional, and a cleared one makes the next call search again.
 */
#include "foundation/KitResources.h"

#include <mutex>
#include <string>
#include <vector>

#include "foundation/FatalError.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

std::mutex& resourcesLock() {
    static std::mutex m;
    return m;
}
std::optional<fs::path>& located() {
    static std::optional<fs::path> path;
    return path;
}

std::optional<fs::path> programFolder() {
    std::error_code ec;
    // The link names the real executable, so starting the program through a symbolic link still
    // finds the files beside it.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

bool isFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

fs::path locate() {
    std::vector<fs::path> candidates;
    if (auto folder = programFolder()) {
        candidates.push_back(*folder / KitResources::bundleName);
        // A program in /opt/q/bin looks in /opt/q/share/qarn.
        candidates.push_back(folder->parent_path() / "share" / "qarn" / KitResources::bundleName);
    }
    candidates.push_back(fs::path("/usr/local/share/qarn") / KitResources::bundleName);
    candidates.push_back(fs::path("/usr/share/qarn") / KitResources::bundleName);
    for (const auto& candidate : candidates)
        if (isFolder(candidate)) return candidate;
    fatalError("unable to find bundle named Qarn_QarnKit");
}

}  // namespace

std::optional<fs::path> ResourceBundle::url(std::string_view name, std::string_view extension,
                                            std::string_view subdirectory) const {
    std::string file(name);
    if (!extension.empty()) {
        file += '.';
        file += extension;
    }
    fs::path path = subdirectory.empty() ? path_ / file : path_ / fs::path(subdirectory) / file;
    // With an error code, a path that cannot be examined counts as missing instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

ResourceBundle KitResources::bundle() {
    // Held during the search too, so threads arriving together search once.
    std::lock_guard guard(resourcesLock());
    auto& path = located();
    if (!path) path = locate();
    return ResourceBundle(*path);
}

void KitResources::setBundleForTesting(std::optional<fs::path> folder) {
    std::lock_guard guard(resourcesLock());
    located() = std::move(folder);
}

void KitResources::resetForTesting() { setBundleForTesting(std::nullopt); }

}  // namespace qarn
