/*
 * Settles which folder holds the SFZ tree: the environment variable wins untested, then whichever
 * of the user and machine-wide roots first has a visible entry.
 */
#include "library/SoundLibraryPaths.h"

#include <system_error>

#include "foundation/AppPaths.h"
#include "platform/Environment.h"
#include "platform/Unicode.h"

namespace qarn::SoundLibraryPaths {

namespace fs = std::filesystem;

namespace {
constexpr const char* appSupportHomeVariable = "QARN_APP_SUPPORT_HOME";
}

fs::path userRoot() { return AppPaths::appSupportRoot() / directoryName; }

fs::path sharedRoot() {
    fs::path local = fs::path("/usr/local/share/qarn") / directoryName;
    if (isLibraryPresent(local)) return local;
    return fs::path("/usr/share/qarn") / directoryName;
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> out;
    // An unset variable gets no entry at all, so the look-up in resolveRoot misses and goes on to
    // the folders.
    if (auto value = environment::get(appSupportHomeVariable)) out.emplace(appSupportHomeVariable, *value);
    return out;
}

fs::path resolveRoot(const std::map<std::string, std::string>& environment, const fs::path& userRoot,
                     const fs::path& sharedRoot) {
    if (auto it = environment.find(appSupportHomeVariable); it != environment.end()) {
        const std::string home = unicode::trimmed(it->second);
        // A value of blanks alone counts as unset.
        if (!home.empty()) return fs::path(home) / directoryName;
    }
    if (isLibraryPresent(userRoot)) return userRoot;
    if (isLibraryPresent(sharedRoot)) return sharedRoot;
    // With no library anywhere the user root is the answer, even if it does not exist yet.
    return userRoot;
}

fs::path resolveRoot() { return resolveRoot(processEnvironment(), userRoot(), sharedRoot()); }

bool isLibraryPresent(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    // Errors go to ec instead of being thrown; a folder that cannot be listed counts as holding no
    // library.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".")) return true;
    }
    return false;
}

}  // namespace qarn::SoundLibraryPaths
