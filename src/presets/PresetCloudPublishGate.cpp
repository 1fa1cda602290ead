/*
 * Decides whether a preset's layers rely on sounds that other installations may lack. The store
 * overload of evaluate wraps the library in an origin lookup and passes it to the general
 * overload, which runs classify on the layers in order and gathers the names of the local ones
 * into the verdict.
 */
#include "presets/PresetCloudPublishGate.h"

#include <algorithm>

#include "library/SoundLibraryStore.h"

namespace qarn {

SoundDistribution PresetCloudPublishGate::classify(const std::string& soundID, const OriginLookup& origin) {
    if (soundID.starts_with(pluginIDPrefix)) return SoundDistribution::localOnly;
    for (std::string_view prefix :
         {std::string_view("gm-"), std::string_view("drumkit-"), std::string_view(officialSoundIDPrefix)})
        if (soundID.starts_with(prefix)) return SoundDistribution::official;
    // A missing lookup and an unknown sound both give nullopt, which is not builtin, so the sound
    // counts as local.
    const auto found = origin ? origin(soundID) : std::nullopt;
    return found == SoundOrigin::builtin ? SoundDistribution::official : SoundDistribution::localOnly;
}

PresetCloudVerdict PresetCloudPublishGate::evaluate(const TrackPreset& preset, const OriginLookup& origin) {
    std::vector<std::string> offending;
    for (const auto& layer : preset.layers) {
        if (classify(layer.soundID, origin) != SoundDistribution::localOnly) continue;
        // Compared by layer name: two local layers called Pad are reported once.
        if (std::find(offending.begin(), offending.end(), layer.name) == offending.end())
            offending.push_back(layer.name);
    }
    if (offending.empty()) return PresetCloudVerdict::distributablePreset();
    return PresetCloudVerdict::localOnly(std::move(offending));
}

PresetCloudVerdict PresetCloudPublishGate::evaluate(const TrackPreset& preset, const SoundLibraryStore& library) {
    return evaluate(preset, [&library](const std::string& soundID) -> std::optional<SoundOrigin> {
        const auto sound = library.sound(soundID);
        if (!sound) return std::nullopt;
        return sound->origin;
    });
}

}  // namespace qarn
