#pragma once
#include <string>
#include <vector>

namespace qarn {

// What applying a preset set did: the tracks that received a preset and those none covered (both
// in candidate order), the presets that could not be used, the layers whose sound fell back to
// "gm-0", and the names of replaced aggregates whose former effect chains are gone.
struct PresetSetApplyOutcome {
    struct Replaced {
        std::string trackID;
        std::string trackName;  // before the change
        std::string fromSoundID;
        std::string presetID;
        std::string presetName;
        bool operator==(const Replaced&) const = default;
    };
    struct Skipped {
        std::string trackID;
        std::string trackName;
        std::string soundID;  // empty for an aggregate without a usable first layer
        bool operator==(const Skipped&) const = default;
    };

    std::string setName;
    std::vector<Replaced> replaced;
    std::vector<Skipped> skipped;
    std::vector<std::string> missingPresetIDs;
    std::vector<std::string> fallbackLayerNames;
    std::vector<std::string> effectChainOverwritten;

    bool isNoOp() const { return replaced.empty(); }
    bool operator==(const PresetSetApplyOutcome&) const = default;
};

}  // namespace qarn
