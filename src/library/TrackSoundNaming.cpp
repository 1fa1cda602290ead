#include "library/TrackSoundNaming.h"

#include <mutex>

#include "model/document/Track.h"

namespace qarn {

namespace {

// Vocal-synthesis tracks sound through the piano sound; others through their own identifier.
class IdentifierNaming final : public TrackSoundNaming {
public:
    std::string soundName(const Track& track) const override {
        return track.isVocalSynth ? std::string(Track::defaultSoundID) : track.soundID;
    }
};

std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const TrackSoundNaming>& installed() {
    static std::shared_ptr<const TrackSoundNaming> naming;
    return naming;
}

}  // namespace

std::shared_ptr<const TrackSoundNaming> TrackSoundNaming::shared() {
    static const auto standIn = std::make_shared<const IdentifierNaming>();
    std::lock_guard guard(lock());
    return installed() ? installed() : standIn;
}

void TrackSoundNaming::setShared(std::shared_ptr<const TrackSoundNaming> naming) {
    std::lock_guard guard(lock());
    installed() = std::move(naming);
}

void TrackSoundNaming::resetForTesting() { setShared(nullptr); }

}  // namespace qarn
