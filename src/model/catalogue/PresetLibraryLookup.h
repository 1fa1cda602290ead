#pragma once
// What the arranger asks of the preset library: loading a preset and finding the first one that
// maps a sound. The preset library implements it; tests give their own.
#include <optional>
#include <string>
#include <string_view>

#include "model/catalogue/PresetLibraryItem.h"
#include "model/catalogue/TrackPreset.h"

namespace qarn {

class PresetLibraryLookup {
public:
    virtual ~PresetLibraryLookup() = default;

    // The preset with that identifier; throws when no source can supply it.
    virtual TrackPreset load(const std::string& id) const = 0;
    // The first preset mapping the sound, searching user, then cloud, then factory presets;
    // nothing for an empty identifier.
    virtual std::optional<PresetLibraryItem> firstPreset(std::string_view soundID) const = 0;
};

}  // namespace qarn
