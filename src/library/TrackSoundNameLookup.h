#pragma once
#include <functional>
#include <string>

#include "model/document/Track.h"

namespace qarn {

// The name of a track's sound as the sound library resolves it (a vocal-synthesis track takes
// the default sound's name; a missing sound falls back to the default, then to the built-in
// piano). Callers outside the library take this look-up instead of the library store itself.
using TrackSoundNameLookup = std::function<std::string(const Track&)>;

}  // namespace qarn
