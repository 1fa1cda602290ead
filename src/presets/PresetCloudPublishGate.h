#pragma once
// Whether a preset may be published as official content: every layer must play a sound that
// every installation has.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/Sound.h"
#include "model/catalogue/TrackPreset.h"

namespace qarn {

class SoundLibraryStore;

enum class SoundDistribution { official, localOnly };

struct PresetCloudVerdict {
    // Empty for a distributable preset; otherwise the names of the offending layers, first
    // occurrence order, each once.
    std::vector<std::string> localOnlyLayers;
    bool distributable = true;

    static PresetCloudVerdict distributablePreset() { return {}; }
    static PresetCloudVerdict localOnly(std::vector<std::string> layers) { return {std::move(layers), false}; }
    bool canPublish() const { return distributable; }
    bool operator==(const PresetCloudVerdict&) const = default;
};

namespace PresetCloudPublishGate {
inline constexpr const char* pluginIDPrefix = "ext:";
inline constexpr const char* officialSoundIDPrefix = "official-";

using OriginLookup = std::function<std::optional<SoundOrigin>(const std::string& soundID)>;

SoundDistribution classify(const std::string& soundID, const OriginLookup& origin);
PresetCloudVerdict evaluate(const TrackPreset& preset, const OriginLookup& origin);
PresetCloudVerdict evaluate(const TrackPreset& preset, const SoundLibraryStore& library);
}  // namespace PresetCloudPublishGate

}  // namespace qarn
