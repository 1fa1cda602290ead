/*
 * Creates a track for a sound, using the library's first preset for it when presets are preferred
 * and one can be loaded and applied, and a plain track otherwise.
 */
#include <exception>
#include <string>

#include "arranger/Arranger.h"

namespace qarn {

std::optional<TrackPreset> Arranger::preferredPreset(const std::string& soundID, const PresetLibraryLookup& library,
                                                     bool enabled) const {
    if (!enabled) return std::nullopt;
    const auto item = library.firstPreset(soundID);
    if (!item) return std::nullopt;
    try {
        return library.load(item->summary.id);
    } catch (const std::exception&) {
        // A preset that does not load leaves the plain track; nothing to report.
        return std::nullopt;
    }
}

Arranger::PreferredTrackCreation Arranger::addTrackPreferringPreset(const std::string& soundID, const std::string& name,
                                                                    const PresetLibraryLookup& library,
                                                                    bool presetFirst) {
    if (auto preset = preferredPreset(soundID, library, presetFirst)) {
        // A preset that loads may still not be applicable, and then the plain track below is
        // created. The second field is set only when the preset was used, so callers can tell the
        // outcomes apart.
        if (auto outcome = applyAggregatePreset(*preset, 0.0)) {
            return PreferredTrackCreation{std::move(outcome->parentTrack), std::move(preset)};
        }
    }
    return PreferredTrackCreation{addTrackWithSound(soundID, name), std::nullopt};
}

}  // namespace qarn
