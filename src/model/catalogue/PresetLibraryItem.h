#pragma once
#include "model/catalogue/PresetSource.h"
#include "model/catalogue/TrackPresetSummary.h"

namespace qarn {

// A track preset as the preset library lists it: its summary (whose `id` is the identifier to
// load) and the source that supplies it.
struct PresetLibraryItem {
    TrackPresetSummary summary;
    PresetSource source = PresetSource::factory;

    bool operator==(const PresetLibraryItem&) const = default;
};

}  // namespace qarn
