/*
 * Keeps the localisation and sound library lookups out of the header, whose templates reach them
 * through these two functions.
 */
#include "model/mixer/FxChainTarget.h"

#include "foundation/L10n.h"
#include "model/catalogue/SoundNameSource.h"

namespace qarn {

std::string FxChainTarget::masterDisplayName() { return L10n::shared().t("masterbus.title"); }

std::string FxChainTarget::trackSoundName(const std::string& soundID, bool isVocalSynth) {
    return SoundNameSource::trackName(soundID, isVocalSynth);
}

}  // namespace qarn
