#pragma once
// The GGUF model files on this machine: found in a list of folders, described by size and by what
// their headers say, cached per list of folders for the process.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/settings/LocalAIEngineSettings.h"

namespace qarn {

struct LocalAIModelInfo {
    std::string path;       // the folder joined with the file name; links are not resolved
    std::string name;       // the file name without its last extension (the whole name when that is empty)
    int64_t sizeBytes = 0;  // the largest signed 64-bit value when the size cannot be read
    std::optional<int64_t> contextLimit;
    std::optional<bool> supportsTools;
    std::optional<bool> supportsThinking;
    std::optional<bool> supportsReasoningEffort;

    // "%.1f GB" from one decimal gigabyte on, else "%.0f MB".
    std::string sizeText() const;

    bool operator==(const LocalAIModelInfo&) const = default;
};

class LocalAIModelLibrary {
public:
    // How deep below a root the scan looks: a root's sub-folders down to four levels are listed.
    static constexpr int maxDepth = 4;

    // Every GGUF model under the roots (multimodal projector files "mmproj…" left out), each path
    // once, smallest file first (equal sizes in the order found). Served from the cache of this
    // list of roots unless `forceRefresh`; a scan replaces the cached entry. Any thread.
    static std::vector<LocalAIModelInfo> listModels(const std::vector<std::string>& roots, bool forceRefresh = false);

    // Empties the cache.
    static void resetForTesting();
};

class LocalAIEngineAutodetector {
public:
    // Under the home folder: .lmstudio/models, .lmstudio/hub/models, Downloads/models,
    // Documents/Qarn/Models; then "Models" in the application-support folder.
    static std::vector<std::string> defaultRoots();
    // Switched on for the smallest model `listModels` finds (cached), with the default context
    // settings; nothing without a model.
    static std::optional<LocalAIEngineSettings> detect(const std::vector<std::string>& roots);
};

}  // namespace qarn
