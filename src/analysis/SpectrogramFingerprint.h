#pragma once
// Short stable texts that change whenever the audio a render request would produce can change:
// one per kind of input, one for the whole mix, and one per track. Cached matrices and mix
// analyses are keyed by them. Pure; callable from any thread.
#include <map>
#include <string>

#include "audio/mix/MixdownRequest.h"

namespace qarn::SpectrogramFingerprint {

// Group name → 32 lower-case hexadecimal digits. Throws JsonError when an effect list, the
// automation, a bus chain or an audio track's clips cannot be encoded (a value that is not finite).
std::map<std::string, std::string> groupFingerprints(const MixdownRequest& request);

// One digest over every group, in ascending order of group name. Throws as groupFingerprints.
std::string audioFingerprint(const MixdownRequest& request);

}  // namespace qarn::SpectrogramFingerprint
