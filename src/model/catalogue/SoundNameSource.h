#pragma once
// How the document model names a library sound without reaching up into the sound library: the
// library installs its look-ups once at start-up (the test programs do too); until then no sound
// has a library name and a track shows its sound's identifier.
#include <functional>
#include <optional>
#include <string>

namespace qarn {

struct SoundNameSource {
    SoundNameSource() = delete;

    // The library's name of the sound; nothing when the library does not hold it.
    using LibraryName = std::function<std::optional<std::string>(const std::string& soundID)>;
    // The name a track playing the sound shows, with the library's fallbacks.
    using TrackName = std::function<std::string(const std::string& soundID, bool isVocalSynth)>;

    // Before any other thread reads a name.
    static void install(LibraryName libraryName, TrackName trackName);

    static std::optional<std::string> libraryName(const std::string& soundID);
    static std::string trackName(const std::string& soundID, bool isVocalSynth);
};

}  // namespace qarn
