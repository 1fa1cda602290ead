#include "library/TrackSoundResolver.h"

#include <algorithm>
#include <set>

#include "model/document/Arrangement.h"

namespace qarn {

std::vector<Sound> TrackSoundResolver::collectEmbeddedSounds(const Arrangement& arrangement,
                                                             const SoundLibraryStore& library) {
    std::set<std::string> ids;
    for (const Track& track : arrangement.tracks) {
        if (track.isVocalSynth) continue;
        const std::string& id = track.soundID;
        if (id.rfind("ext:", 0) == 0 || id.rfind("gm-", 0) == 0 || id.rfind("drumkit-", 0) == 0) continue;
        ids.insert(id);
    }
    std::vector<Sound> out;
    for (const std::string& id : ids) {
        if (auto user = library.userSound(id)) {
            out.push_back(std::move(*user));
            continue;
        }
        auto embedded = std::find_if(arrangement.embeddedSounds.begin(), arrangement.embeddedSounds.end(),
                                     [&](const Sound& s) { return s.id == id; });
        if (embedded != arrangement.embeddedSounds.end()) out.push_back(*embedded);
    }
    return out;
}

}  // namespace qarn
