/*
 * Marks an in-process instantiation with a small file that outlives a crash. The constructor
 * writes it, the destructor removes it, and sweep() turns the files left over into blacklist
 * entries. sweep() cannot tell a leftover from the file of a guard still alive, so it has to run
 * while no guard exists for that directory.
 */
#include "plugins/PluginInstantiationGuard.h"

#include <system_error>

#include "platform/Files.h"
#include "plugins/PluginBlacklist.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// The fingerprint with every character outside letters, digits and "-" made "_": a file name.
std::string breadcrumbName(const std::string& fingerprint) {
    std::string name = PluginInstantiationGuard::prefix;
    for (char c : fingerprint) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        name += plain ? c : '_';
    }
    return name + ".txt";
}

}  // namespace

PluginInstantiationGuard::PluginInstantiationGuard(fs::path directory, const std::string& fingerprint) {
    if (directory.empty()) return;
    // Durable before the plug-in runs: a crash right after must still find it.
    try {
        file_ = directory / breadcrumbName(fingerprint);
        writeFileAtomically(file_, fingerprint);
    } catch (const std::exception&) {
        // An empty path tells the destructor that there is nothing to remove; a failed write does
        // not stop the instantiation.
        file_.clear();
    }
}

PluginInstantiationGuard::~PluginInstantiationGuard() {
    if (file_.empty()) return;
    std::error_code ignored;
    fs::remove(file_, ignored);
}

std::vector<std::string> PluginInstantiationGuard::sweep(const fs::path& directory, PluginBlacklistStore& blacklist) {
    std::vector<std::string> found;
    std::error_code error;
    std::vector<fs::path> files;
    // A missing directory sets `error` and ends the loop at once. Paths are gathered first so that
    // nothing is deleted while iterating.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            files.push_back(it->path());
    }
    for (const fs::path& file : files) {
        std::string fingerprint;
        try {
            // A fingerprint is short; anything longer was not written here.
            fingerprint = readFile(file, 4096);
        } catch (const std::exception&) {}
        std::error_code ignored;
        // Removed before the check, so a file that fails it is not looked at again.
        fs::remove(file, ignored);
        // The content must lead back to the file's own name: "vst3:ab" belongs in
        // "instantiating-vst3_ab.txt". A file that cannot be read or does not match blacklists
        // nothing.
        if (fingerprint.empty() || breadcrumbName(fingerprint) != file.filename().string()) continue;
        const PluginFormat format = fingerprint.rfind("au:", 0) == 0 ? PluginFormat::au : PluginFormat::vst3;
        blacklist.recordCrash(fingerprint, format, fingerprint, PluginBlacklistReason::instantiateCrash);
        found.push_back(fingerprint);
    }
    return found;
}

}  // namespace qarn
