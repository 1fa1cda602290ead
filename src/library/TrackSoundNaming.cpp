/*
 * Supplies the shared TrackSoundNaming: one stateless instance, made on first use, asks for the
 * shared library store on each call and leaves the fallbacks to TrackSoundResolver.
 */
#include "library/TrackSoundNaming.h"

#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"

namespace qarn {

namespace {

class LibraryTrackSoundNaming final : public TrackSoundNaming {
public:
    std::string soundName(const Track& track) const override {
        return TrackSoundResolver::name(track, SoundLibraryStore::shared());
    }
};

}  // namespace

std::shared_ptr<const TrackSoundNaming> TrackSoundNaming::shared() {
    static const auto naming = std::make_shared<const LibraryTrackSoundNaming>();
    return naming;
}

}  // namespace qarn
