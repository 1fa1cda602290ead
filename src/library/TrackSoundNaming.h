#pragma once
// The name of the sound a track plays, for labels and track references. The shared naming asks
// the shared sound library store through the track sound resolver; tests and callers with a
// store of their own pass another naming.
#include <memory>
#include <string>

namespace qarn {

struct Track;

class TrackSoundNaming {
public:
    virtual ~TrackSoundNaming() = default;

    // Never fails: the name of the sound the track plays, fallback sounds included.
    virtual std::string soundName(const Track& track) const = 0;

    // Names through the shared sound library store. Safe from any thread once that store exists.
    static std::shared_ptr<const TrackSoundNaming> shared();
};

}  // namespace qarn
