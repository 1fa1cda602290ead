#pragma once
// The request that renders one track of a project alone: its own data, insert chain, volume, pan
// and automation, with the project's clock and render settings, into an empty master at 0 dB.
#include <string>

#include "audio/mix/MixdownRequest.h"

namespace qarn::SoloRequestFactory {

// The voice limit of every solo render, whatever the project's.
inline constexpr int64_t soloVoiceLimit = 256;

// A plug-in instrument track keeps its own instrument and state, and a layered track keeps its
// layers with everything they play through (their mutes and the levels folded from the track),
// so that the solo render sounds like the track's part of the mix. Buses, routes, solos, master
// effects and glides are left out; a track in no map gives a request without tracks.
MixdownRequest make(const MixdownRequest& request, const std::string& trackID);

}  // namespace qarn::SoloRequestFactory
