#pragma once
#include <map>
#include <string>

#include "audio/mix/MixdownRequest.h"

namespace qarn::PerTrackMatrixEngine {

// The cache scope of every per-track matrix.
inline constexpr const char* cacheScope = "trackMatrix";

// Track identifier → a digest of that track's own inputs and of the shared timing and render
// settings, for every MIDI track with data, every audio track and every vocal-synthesis track. The
// identifier itself is not part of it. A layered track's takes in its layers' inputs too, since
// its matrix is what its layers play. Never fails: a list that cannot be encoded counts as empty.
std::map<std::string, std::string> trackFingerprints(const MixdownRequest& request);

}  // namespace qarn::PerTrackMatrixEngine
