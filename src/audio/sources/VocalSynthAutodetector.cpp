/*
 * Tries each root in turn for a runnable interpreter and a voicebank folder, and turns the first
 * full match into ready settings. It only looks at the file system and starts nothing.
 */
#include "audio/sources/VocalSynthAutodetector.h"

#include <unistd.h>

#include <filesystem>

#include "platform/UserFolders.h"

namespace qarn {

std::vector<std::string> VocalSynthAutodetector::defaultRoots() {
    const auto home = userfolders::home();
    if (!home) return {};
    std::vector<std::string> roots;
    for (const char* below : {"Desktop/集成输出/larkvox", "larkvox", "Documents/larkvox", "dev/larkvox"})
        roots.push_back((*home / below).string());
    return roots;
}

std::optional<VocalSynthSettings> VocalSynthAutodetector::detect(const std::vector<std::string>& roots) {
    namespace fs = std::filesystem;
    for (const std::string& root : roots) {
        const fs::path python = fs::path(root) / ".venv" / "bin" / "python";
        const fs::path banks = fs::path(root) / "voicebanks";
        std::error_code error;
        // The file test follows symbolic links, so a linked interpreter counts, and access() then
        // asks whether this process may execute it. A root failing either is passed over.
        if (!fs::is_regular_file(python, error) || ::access(python.c_str(), X_OK) != 0) continue;
        // In the order the file system lists them, hidden entries and plain files included.
        for (fs::directory_iterator it(banks, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            // The match is case-sensitive and may sit anywhere in the name.
            if (name.find("DiffSinger") == std::string::npos) continue;
            VocalSynthSettings settings;
            settings.enabled = true;
            settings.pythonPath = python.string();
            settings.voicebankPath = (banks / name).string();
            settings.steps = 30;
            return settings;
        }
    }
    // Also reached when an interpreter was found but its voicebanks folder is absent, unreadable
    // or without a match.
    return std::nullopt;
}

}  // namespace qarn
