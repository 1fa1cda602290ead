#pragma once
// Whether a MIDI track's sound can be played reversed: never for plug-in instruments ("ext:");
// with an SFZ asset store, only when the sound (or its General MIDI stand-in) has samples on hand.
namespace qarn {

struct Track;
class SoundLibraryStore;
class SFZAssetStore;

namespace SoundReverseEditing {
bool canEdit(const Track& track, const SoundLibraryStore& library, const SFZAssetStore* assetStore);
}  // namespace SoundReverseEditing

}  // namespace qarn
