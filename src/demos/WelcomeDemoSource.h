#pragma once
// The source tree of the demo that ships: the welcome song's MIDI tracks, tempo, key and metre
// (its drum-loop audio track left out, since a demo source carries no audio) under a manifest
// of one welcome entry.
#include <filesystem>

#include "demos/DemoManifest.h"
#include "model/document/Arrangement.h"

namespace qarn {

class WelcomeDemoSource {
public:
    WelcomeDemoSource() = delete;

    static constexpr const char* demoID = "welcome-song";
    static constexpr const char* nameKey = "demo.welcomeSong.name";
    static constexpr const char* summaryKey = "demo.welcomeSong.summary";

    static DemoManifest manifest();
    static Arrangement arrangement();
    // "<root>/manifest.json" and "<root>/<demoID>/project.json", each written atomically.
    // Throws FileError.
    static void write(const std::filesystem::path& root);
};

}  // namespace qarn
