/*
 * Turns a track's sound id into a sound, a name or an asset location, falling back step by step so
 * that sound and name have an answer even for an unknown id. The library passed in is asked first,
 * and a built-in piano is the last resort. A separate index of built-in sounds by program, made on
 * first use, serves gmFallbackSound. Other functions judge whether a track's own sound is
 * available and gather the non-built-in sounds an arrangement uses.
 */
#include "library/TrackSoundResolver.h"

#include <algorithm>
#include <map>
#include <set>

#include "library/SFZAssetStore.h"
#include "library/SoundLibraryStore.h"
#include "model/catalogue/SoundNameSource.h"
#include "model/document/Arrangement.h"

namespace qarn {

namespace {

struct TrackSoundBuiltinIndex {
    std::map<uint8_t, Sound> gm;
    std::map<uint8_t, Sound> drums;
};

const TrackSoundBuiltinIndex& trackSoundBuiltinIndex() {
    static const TrackSoundBuiltinIndex index = [] {
        TrackSoundBuiltinIndex built;
        for (Sound& s : SoundLibraryStore::buildBuiltinLibrary()) {
            auto& map = s.isDrum ? built.drums : built.gm;
            const uint8_t program = s.gmFallback;
            map.insert_or_assign(program, std::move(s));
        }
        return built;
    }();
    return index;
}

bool trackSoundHasPrefix(const std::string& id, std::string_view prefix) { return id.starts_with(prefix); }

}  // namespace

const Sound& TrackSoundResolver::pianoFallback() {
    // Needs a built-in list with at least one sound. The static copy keeps the returned reference
    // valid.
    static const Sound piano = SoundLibraryStore::buildBuiltinLibrary().front();
    return piano;
}

void TrackSoundResolver::installNameSource() {
    // The first function answers only for ids the library knows; the second gives a name through
    // the fallbacks as well. Both fetch the shared store when called, not at installation.
    SoundNameSource::install(
        [](const std::string& soundID) -> std::optional<std::string> {
            if (auto found = SoundLibraryStore::shared().sound(soundID)) return found->name;
            return std::nullopt;
        },
        [](const std::string& soundID, bool isVocalSynth) {
            return name(soundID, isVocalSynth, SoundLibraryStore::shared());
        });
}

// For an unknown id the answer is "gm-0" from the library, or pianoFallback when the library lacks
// that too. A vocal-synthesis track skips its own id and starts at "gm-0".
Sound TrackSoundResolver::sound(const std::string& soundID, bool isVocalSynth, const SoundLibraryStore& library) {
    if (!isVocalSynth) {
        if (auto s = library.sound(soundID)) return std::move(*s);
    }
    if (auto s = library.sound("gm-0")) return std::move(*s);
    return pianoFallback();
}

Sound TrackSoundResolver::sound(const Track& track, const SoundLibraryStore& library) {
    return sound(track.soundID, track.isVocalSynth, library);
}

std::string TrackSoundResolver::name(const std::string& soundID, bool isVocalSynth, const SoundLibraryStore& library) {
    return sound(soundID, isVocalSynth, library).name;
}

std::string TrackSoundResolver::name(const Track& track, const SoundLibraryStore& library) {
    return sound(track, library).name;
}

// Unlike name, this gives an unknown id back as it is instead of the name of a fallback sound.
std::string TrackSoundResolver::nameForSoundID(const std::string& soundID, const SoundLibraryStore& library) {
    if (auto s = library.sound(soundID)) return s->name;
    return soundID;
}

Sound TrackSoundResolver::gmFallbackSound(const Sound& sound) {
    const TrackSoundBuiltinIndex& index = trackSoundBuiltinIndex();
    if (sound.isDrum) {
        if (auto it = index.drums.find(sound.gmFallback); it != index.drums.end()) return it->second;
        // No kit has this program. The map is ordered, so this picks the kit with the lowest one:
        // with kits at 0 and 8, program 5 gives the kit at 0.
        if (!index.drums.empty()) return index.drums.begin()->second;
        return pianoFallback();
    }
    if (auto it = index.gm.find(sound.gmFallback); it != index.gm.end()) return it->second;
    return pianoFallback();
}

std::optional<std::filesystem::path> TrackSoundResolver::url(const SoundAssetRef& asset,
                                                             const SoundLibraryStore& library,
                                                             const SFZAssetStore* assetStore) {
    if (asset.file()) return library.url(asset);
    const SoundAssetRef::BuiltinAsset& builtin = *asset.builtin();
    const SFZAssetStore& store = assetStore ? *assetStore : SFZAssetStore::shared();
    return store.url(builtin.family, builtin.bank, builtin.program);
}

// Vocal-synthesis tracks and "ext:" ids are never reported as degraded; for the others, an unknown
// id or an asset without a location is.
bool TrackSoundResolver::isSoundDegraded(const Track& track, const SoundLibraryStore& library,
                                         const SFZAssetStore* assetStore) {
    if (track.isVocalSynth) return false;
    if (trackSoundHasPrefix(track.soundID, "ext:")) return false;
    const std::optional<Sound> s = library.sound(track.soundID);
    if (!s) return true;
    return !url(s->asset, library, assetStore);
}

std::vector<Sound> TrackSoundResolver::collectEmbeddedSounds(const Arrangement& arrangement,
                                                             const SoundLibraryStore& library) {
    // The set takes each id once and makes the result ordered by id, not by track.
    std::set<std::string> ids;
    for (const Track& track : arrangement.tracks) {
        if (track.isVocalSynth) continue;
        const std::string& id = track.soundID;
        if (trackSoundHasPrefix(id, "ext:") || trackSoundHasPrefix(id, "gm-") || trackSoundHasPrefix(id, "drumkit-"))
            continue;
        ids.insert(id);
    }
    if (ids.empty()) return {};
    const std::vector<Sound> userSounds = library.userSounds();
    std::vector<Sound> out;
    for (const std::string& id : ids) {
        // The user's current sound wins over the copy embedded in the arrangement; an id found in
        // neither is left out.
        auto user = std::find_if(userSounds.begin(), userSounds.end(), [&](const Sound& s) { return s.id == id; });
        if (user != userSounds.end()) {
            out.push_back(*user);
            continue;
        }
        auto embedded = std::find_if(arrangement.embeddedSounds.begin(), arrangement.embeddedSounds.end(),
                                     [&](const Sound& s) { return s.id == id; });
        if (embedded != arrangement.embeddedSounds.end()) out.push_back(*embedded);
    }
    return out;
}

}  // namespace qarn
