#pragma once
// A preset library of the tests' own: presets by identifier, listed by source, with every call
// recorded.
#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalogue/PresetLibraryLookup.h"

namespace qarn::testing {

class FakePresetLibrary : public PresetLibraryLookup {
public:
    // Loadable and listed under `source`, mapping the preset's effective sounds.
    void add(const std::string& id, const TrackPreset& preset, PresetSource source = PresetSource::factory) {
        presets[id] = preset;
        list(id, preset.effectiveMappedSoundIDs(), source);
    }
    // Listed only: loading it fails unless a preset is added under the identifier.
    void list(const std::string& id, const std::vector<std::string>& sounds, PresetSource source) {
        PresetLibraryItem item;
        item.summary.id = id;
        item.summary.mappedSoundIDs = sounds;
        item.source = source;
        items.push_back(item);
    }

    TrackPreset load(const std::string& id) const override {
        loads.push_back(id);
        const auto found = presets.find(id);
        if (found == presets.end()) throw std::runtime_error("preset not found: " + id);
        return found->second;
    }

    std::optional<PresetLibraryItem> firstPreset(std::string_view soundID) const override {
        ++firstPresetCalls;
        if (soundID.empty()) return std::nullopt;
        for (const auto source : {PresetSource::user, PresetSource::cloud, PresetSource::factory}) {
            for (const auto& item : items) {
                const auto& sounds = item.summary.mappedSoundIDs;
                if (item.source == source && std::find(sounds.begin(), sounds.end(), soundID) != sounds.end()) {
                    return item;
                }
            }
        }
        return std::nullopt;
    }

    std::map<std::string, TrackPreset> presets;
    std::vector<PresetLibraryItem> items;
    mutable std::vector<std::string> loads;
    mutable int firstPresetCalls = 0;
};

inline LayerPreset makeLayerPreset(const std::string& name, const std::string& sound) {
    LayerPreset layer;
    layer.name = name;
    layer.soundID = sound;
    return layer;
}

// A preset of the given layers mapping `mapped` (empty: its first layer's sound).
inline TrackPreset makeTrackPreset(const std::string& name, std::vector<LayerPreset> layers,
                                   std::vector<std::string> mapped = {}) {
    TrackPreset preset;
    preset.name = name;
    preset.layers = std::move(layers);
    preset.mappedSoundIDs = std::move(mapped);
    return preset;
}

}  // namespace qarn::testing
