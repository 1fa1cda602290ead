/*
 * Scans folders for GGUF files, describes them and remembers the result in a process-wide map.
 * listModels looks in the map under a key built from the roots; on a miss or a forced refresh it
 * runs collect over the roots, which recurses into sub-folders and calls describe for the files it
 * accepts. The map is touched only under cacheLock, while the scan runs without it.
 * LocalAIEngineAutodetector builds on this by turning the first, smallest model into engine
 * settings.
 */
#include "ai/transport/LocalAIModelLibrary.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "ai/transport/LocalAIModelCapabilityDetector.h"
#include "foundation/AppPaths.h"
#include "platform/Unicode.h"
#include "platform/UserFolders.h"

namespace qarn {

namespace fs = std::filesystem;

namespace model_library_detail {

std::mutex& cacheLock() {
    static std::mutex lock;
    return lock;
}

// Callers hold cacheLock for as long as they use the reference. The map is never destroyed, so it
// stays usable while other static objects are torn down at exit.
std::map<std::string, std::vector<LocalAIModelInfo>>& cached() {
    static auto* map = new std::map<std::string, std::vector<LocalAIModelInfo>>();
    return *map;
}

// The comparison is made on the lowercased name, so "Model.GGUF" is accepted and
// "MMPROJ-model.gguf" is left out.
bool isModelFileName(const std::string& name) {
    const std::string lower = unicode::lowercased(name);
    return lower.ends_with(".gguf") && !lower.starts_with("mmproj");
}

LocalAIModelInfo describe(const fs::path& path) {
    LocalAIModelInfo info;
    info.path = path.string();
    const std::string fileName = path.filename().string();
    const std::string stem = path.stem().string();
    info.name = stem.empty() ? fileName : stem;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // An unreadable size becomes the largest value, which sorts the file to the end and keeps it
    // from being picked as the smallest model.
    info.sizeBytes = error || size > static_cast<std::uintmax_t>(std::numeric_limits<int64_t>::max())
                         ? std::numeric_limits<int64_t>::max()
                         : static_cast<int64_t>(size);
    // A file whose header cannot be used is still listed, with its capability fields absent.
    if (const auto capability = LocalAIModelCapabilityDetector::detect(path)) {
        info.contextLimit = capability->contextLimit;
        info.supportsTools = capability->supportsTools;
        info.supportsThinking = capability->supportsThinking;
        info.supportsReasoningEffort = capability->supportsReasoningEffort;
    }
    return info;
}

void collect(const fs::path& folder, int depth, std::set<std::string>& seen, std::vector<LocalAIModelInfo>& out) {
    // A root has depth 0, so folders at depths 0 to 4 are read. The limit also ends the recursion
    // when a link leads back to a folder above, because fs::status below follows links.
    if (depth > LocalAIModelLibrary::maxDepth) return;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A root or sub-folder that does not exist or cannot be opened adds nothing and does not stop
    // the scan.
    if (error) return;
    // Listing order is the file system's; names in byte order make scans repeatable.
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
        if (error) break;
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const fs::path path = folder / name;
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status)) continue;
        if (fs::is_directory(status)) {
            collect(path, depth + 1, seen, out);
            continue;
        }
        if (!isModelFileName(name)) continue;
        // Overlapping roots reach the same file twice: with /m and /m/sub, /m/sub/a.gguf is kept
        // the first time. Paths are compared as text, so a file reached through a link under
        // another path is a separate entry.
        if (!seen.insert(path.string()).second) continue;
        out.push_back(describe(path));
    }
}

}  // namespace model_library_detail

std::string LocalAIModelInfo::sizeText() const {
    char text[64];
    // Decimal units: 4,700,000,000 bytes give "4.7 GB" and 350,000,000 give "350 MB".
    const double gigabytes = static_cast<double>(sizeBytes) / 1e9;
    if (gigabytes >= 1) std::snprintf(text, sizeof text, "%.1f GB", gigabytes);
    else std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(sizeBytes) / 1e6);
    return text;
}

std::vector<LocalAIModelInfo> LocalAIModelLibrary::listModels(const std::vector<std::string>& roots,
                                                              bool forceRefresh) {
    namespace d = model_library_detail;
    std::string key;
    // The order of the roots is part of the key, so the same folders in another order are scanned
    // and cached separately.
    for (size_t i = 0; i < roots.size(); ++i) {
        if (i > 0) key += '|';
        key += roots[i];
    }
    if (!forceRefresh) {
        std::lock_guard lock(d::cacheLock());
        const auto found = d::cached().find(key);
        if (found != d::cached().end()) return found->second;
    }
    // The scan opens files and may take long: it runs outside the lock.
    std::set<std::string> seen;
    std::vector<LocalAIModelInfo> models;
    for (const auto& root : roots) d::collect(fs::path(root), 0, seen, models);
    std::stable_sort(models.begin(), models.end(),
                     [](const LocalAIModelInfo& a, const LocalAIModelInfo& b) { return a.sizeBytes < b.sizeBytes; });
    // Two threads that both miss the cache both scan, and the later one to get here replaces the
    // entry. An empty result is cached too, so a model added afterwards shows up only after a
    // forced refresh or a reset.
    std::lock_guard lock(d::cacheLock());
    d::cached()[key] = models;
    return models;
}

void LocalAIModelLibrary::resetForTesting() {
    std::lock_guard lock(model_library_detail::cacheLock());
    model_library_detail::cached().clear();
}

std::vector<std::string> LocalAIEngineAutodetector::defaultRoots() {
    std::vector<std::string> roots;
    // Without a home folder the list holds just the application-support entry. Folders need not
    // exist, since the scan skips those it cannot open.
    if (const auto home = userfolders::home()) {
        for (const char* relative :
             {".lmstudio/models", ".lmstudio/hub/models", "Downloads/models", "Documents/Qarn/Models"})
            roots.push_back((*home / relative).string());
    }
    roots.push_back((AppPaths::appSupportRoot() / "Models").string());
    return roots;
}

std::optional<LocalAIEngineSettings> LocalAIEngineAutodetector::detect(const std::vector<std::string>& roots) {
    const auto models = LocalAIModelLibrary::listModels(roots);
    if (models.empty()) return std::nullopt;
    LocalAIEngineSettings settings;
    settings.enabled = true;
    // The list is sorted by size in ascending order, so the front is the smallest model.
    settings.modelPath = models.front().path;
    settings.contextSize = 32768;
    settings.contextAuto = true;
    return settings;
}

}  // namespace qarn
