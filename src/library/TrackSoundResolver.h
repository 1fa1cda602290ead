#pragma once
// Which sounds a project carries with it.
#include <vector>

#include "library/SoundLibraryStore.h"

namespace qarn {

struct Arrangement;

class TrackSoundResolver {
public:
    TrackSoundResolver() = delete;

    // The user sounds the arrangement's tracks play: the `soundID` of every track that is not a
    // vocal-synthesis track, without built-in and outside sources ("ext:", "gm-", "drumkit-"),
    // without repeats, in ascending order; each as the library's user sound, else as the record
    // the arrangement already embeds; identifiers found in neither are dropped.
    static std::vector<Sound> collectEmbeddedSounds(const Arrangement& arrangement, const SoundLibraryStore& library);
};

}  // namespace qarn
