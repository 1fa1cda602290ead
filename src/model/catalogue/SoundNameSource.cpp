/*
 * Holds two replaceable look-ups in process-wide storage and forwards name queries to them, with a
 * fixed answer while none is installed.
 */
#include "model/catalogue/SoundNameSource.h"

namespace qarn {

namespace {
// A function-local static is built on the first call, so installing from another file's static
// initialiser finds it ready.
SoundNameSource::LibraryName& installedLibraryName() {
    static SoundNameSource::LibraryName lookUp;
    return lookUp;
}
SoundNameSource::TrackName& installedTrackName() {
    static SoundNameSource::TrackName lookUp;
    return lookUp;
}
}  // namespace

void SoundNameSource::install(LibraryName libraryName, TrackName trackName) {
    installedLibraryName() = std::move(libraryName);
    installedTrackName() = std::move(trackName);
}

std::optional<std::string> SoundNameSource::libraryName(const std::string& soundID) {
    const auto& lookUp = installedLibraryName();
    // Calling an empty std::function throws, hence the test first.
    return lookUp ? lookUp(soundID) : std::nullopt;
}

std::string SoundNameSource::trackName(const std::string& soundID, bool isVocalSynth) {
    const auto& lookUp = installedTrackName();
    return lookUp ? lookUp(soundID, isVocalSynth) : soundID;
}

}  // namespace qarn
