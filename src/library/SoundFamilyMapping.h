#pragma once
#include "model/catalogue/InstrumentFamily.h"
#include "model/catalogue/Sound.h"

namespace qarn::SoundFamilyMapping {

// Drum for a drum sound; the General MIDI family of `gmFallback` for a user sound or one played
// from a user file; otherwise the family of its built-in asset.
InstrumentFamily family(const Sound& sound);

}  // namespace qarn::SoundFamilyMapping
