#pragma once
#include <optional>
#include <string>
#include <vector>

#include "model/settings/VocalSynthSettings.h"

namespace qarn {

// Looks for an installed singing-voice engine: a root folder holding the engine's interpreter at
// ".venv/bin/python" and a "voicebanks" folder with a DiffSinger voicebank.
struct VocalSynthAutodetector {
    // The customary roots below the home folder, in the order they are tried; none without a home.
    static std::vector<std::string> defaultRoots();
    // The settings of the first root that holds an installation, switched on with 30 steps.
    static std::optional<VocalSynthSettings> detect(const std::vector<std::string>& roots);
};

}  // namespace qarn
