#pragma once
// Which sound a track plays and what it is called, never failing: every chain of look-ups ends in
// the built-in piano. Also the General MIDI stand-in for a sound whose samples are missing, the
// file behind an asset, whether a track's sound is degraded, and the user sounds a saved project
// carries.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/Sound.h"

namespace qarn {

struct Arrangement;
struct Track;
class SFZAssetStore;
class SoundLibraryStore;

class TrackSoundResolver {
public:
    TrackSoundResolver() = delete;

    // Lets the document model name sounds through the shared library (SoundNameSource); once at
    // start-up.
    static void installNameSource();

    // A vocal-synthesis track plays "gm-0"; otherwise its own sound, else "gm-0", else the
    // piano fallback.
    static Sound sound(const Track& track, const SoundLibraryStore& library);
    static Sound sound(const std::string& soundID, bool isVocalSynth, const SoundLibraryStore& library);
    static std::string name(const Track& track, const SoundLibraryStore& library);
    static std::string name(const std::string& soundID, bool isVocalSynth, const SoundLibraryStore& library);
    // The library sound's name, or the identifier itself; no fallback chain.
    static std::string nameForSoundID(const std::string& soundID, const SoundLibraryStore& library);

    // The built-in kit or General MIDI sound of the sound's `gmFallback` program.
    static Sound gmFallbackSound(const Sound& sound);

    // A user file through the library; a built-in asset through the manifest of `assetStore`
    // (nullptr: the shared store), without checking the disk.
    static std::optional<std::filesystem::path> url(const SoundAssetRef& asset, const SoundLibraryStore& library,
                                                    const SFZAssetStore* assetStore = nullptr);
    // The track's own sound is unknown or has no file; never for vocal-synthesis and "ext:" tracks.
    static bool isSoundDegraded(const Track& track, const SoundLibraryStore& library,
                                const SFZAssetStore* assetStore = nullptr);

    // The user sounds the arrangement's tracks play (no vocal-synthesis tracks, no "ext:",
    // "gm-", "drumkit-"), once each in ascending identifier order; each from the library's user
    // sounds, else from the arrangement's embedded sounds; identifiers found in neither dropped.
    static std::vector<Sound> collectEmbeddedSounds(const Arrangement& arrangement, const SoundLibraryStore& library);

    // "gm-0" of the built-in list, built once.
    static const Sound& pianoFallback();
};

}  // namespace qarn
