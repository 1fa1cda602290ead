#include <algorithm>
#include <cmath>

#include "arranger/Arranger.h"

namespace qarn {

std::map<std::string, SoundLoadInjection> Arranger::trackSoundInjectionMap() const {
    std::map<std::string, SoundLoadInjection> map;
    for (const auto& track : arrangement_.tracks) {
        SoundLoadInjection injection = ArrangerPlayer::soundInjectionFor(track);
        if (!injection.isNeutral()) map[track.id.string()] = injection;
    }
    return map;
}

}  // namespace qarn
