#pragma once
// Compares the request of the last render with a new one, to tell an edit that only changes some
// tracks' content from one that changes the whole song. Pure; any thread.
#include <set>
#include <string>
#include <vector>

#include "audio/mix/MixdownRequest.h"

namespace qarn::IncrementalRequestCompare {

// Same tempo and time-signature maps, value for value; slot identifiers are not compared.
bool sameClock(const MixdownRequest& old, const MixdownRequest& fresh);
// Same sample rate, sfizz gain, tail and block size, exactly.
bool sameRenderParams(const MixdownRequest& old, const MixdownRequest& fresh);
// Same slots in the same order: kind, switch, parameters and mix; slot identifiers are not
// compared. Serves the master chain and a track's chain alike.
bool sameMasterEffects(const std::vector<EffectSlot>& a, const std::vector<EffectSlot>& b);
// Every track the request renders: MIDI data, timeline, audio and vocal-synthesis tracks.
std::set<std::string> trackIDs(const MixdownRequest& request);
// Whether a mix parameter of the track differs (instrument, program, drums, volume, pan, chain,
// automation, the audio track's settings and clip placement, the vocal track's render). Notes,
// clip gains and fades are left to the sample comparison.
bool paramFieldsChanged(const MixdownRequest& old, const MixdownRequest& fresh, const std::string& trackID);

}  // namespace qarn::IncrementalRequestCompare
