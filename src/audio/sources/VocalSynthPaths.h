#pragma once
#include <filesystem>
#include <optional>

namespace qarn {

// The folder of the singing-voice engine's work files: the project's "assets/vocalsynth", or
// "vocalsynth" in the application-support folder without a project.
struct VocalSynthPaths {
    // Created with its missing parents; a failure to create it is left to the writes that follow.
    static std::filesystem::path baseDirectory(const std::optional<std::filesystem::path>& projectRoot);
    static std::filesystem::path baseDirectory() { return baseDirectory(std::nullopt); }
};

}  // namespace qarn
