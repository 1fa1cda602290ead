/*
 * Decides from the sound identifier first and looks for samples only when an asset store is given.
 */
#include "ui/SoundReverseEditing.h"

#include "library/SFZAssetStore.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/Track.h"

namespace qarn {

bool SoundReverseEditing::canEdit(const Track& track, const SoundLibraryStore& library,
                                  const SFZAssetStore* assetStore) {
    if (track.soundID.starts_with("ext:")) return false;
    // Without a store there is nothing to look samples up in, so the sound counts as editable.
    if (!assetStore) return true;
    const auto hasSamples = [&](const Sound& sound) {
        return TrackSoundResolver::url(sound.asset, library, assetStore).has_value();
    };
    const Sound sound = TrackSoundResolver::sound(track, library);
    if (hasSamples(sound)) return true;
    return hasSamples(TrackSoundResolver::gmFallbackSound(sound));
}

}  // namespace qarn
