#pragma once
#include "model/document/Track.h"

namespace qarn {

// The layer as stored after a layer preset was written onto it, and whether its sound was
// missing and "gm-0" was written instead.
struct LayerPresetApplyOutcome {
    Track track;
    bool didFallbackSound = false;

    bool operator==(const LayerPresetApplyOutcome&) const = default;
};

}  // namespace qarn
