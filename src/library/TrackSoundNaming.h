#pragma once
// The name of the sound a track plays, for labels and track references. The sound library
// installs the process-wide resolver over its stores; until it does, a track is named by the
// identifier of the sound it would look up.
#include <memory>
#include <string>

namespace qarn {

struct Track;

class TrackSoundNaming {
public:
    virtual ~TrackSoundNaming() = default;

    // Never fails: the name of the sound the track plays, fallback sounds included.
    virtual std::string soundName(const Track& track) const = 0;

    // The installed resolver, or the identifier-based stand-in. Safe from any thread.
    static std::shared_ptr<const TrackSoundNaming> shared();
    // nullptr restores the stand-in.
    static void setShared(std::shared_ptr<const TrackSoundNaming> naming);
    static void resetForTesting();
};

}  // namespace qarn
