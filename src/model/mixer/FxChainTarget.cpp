#include "model/mixer/FxChainTarget.h"

#include "foundation/L10n.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"

namespace qarn {

std::string FxChainTarget::masterDisplayName() { return L10n::shared().t("masterbus.title"); }

std::string FxChainTarget::trackSoundName(const std::string& soundID, bool isVocalSynth) {
    return TrackSoundResolver::name(soundID, isVocalSynth, SoundLibraryStore::shared());
}

}  // namespace qarn
