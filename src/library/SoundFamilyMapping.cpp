/*
 * Picks a sound's family: drums first, then `gmFallback` for user sounds and those without a
 * built-in asset, else the asset's family.
 */
#include "library/SoundFamilyMapping.h"

namespace qarn::SoundFamilyMapping {

InstrumentFamily family(const Sound& sound) {
    if (sound.isDrum) return InstrumentFamily::drum;
    const SoundAssetRef::BuiltinAsset* builtin = sound.asset.builtin();
    if (sound.origin == SoundOrigin::user || !builtin) return instrument_family::family(sound.gmFallback, false);
    return builtin->family;
}

}  // namespace qarn::SoundFamilyMapping
