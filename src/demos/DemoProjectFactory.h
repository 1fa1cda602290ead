#pragma once
// The welcome project: a 20-bar song composed in code (four MIDI tracks and an audio track playing
// a drum loop synthesised on the spot), saved as an ordinary project folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/PCMSampleBuffer.h"
#include "model/document/Arrangement.h"
#include "model/document/Block.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

class DemoProjectFactory {
public:
    DemoProjectFactory() = delete;

    static constexpr const char* projectDirectoryName = "DemoProject";
    static constexpr const char* loopFileName = "demo-loop.wav";
    static constexpr const char* unloadableMarker = "-unloadable-";

    // "DemoProject" in the application-support root. Creates nothing.
    static std::filesystem::path demoProjectRoot();

    // Makes sure a loadable project is in `in` (default demoProjectRoot()) and returns that folder.
    // A loadable document is left untouched. A folder whose document cannot be loaded is moved
    // aside as "<folder name>-unloadable-<8 characters>" beside it, keeping everything it held,
    // and the demo is built anew; when the move fails the demo is built into the folder itself,
    // whose other files stay. Throws the WAV writer's, the asset import's or the save's error.
    static std::filesystem::path ensureDemoProject(const std::optional<std::filesystem::path>& in = std::nullopt);

    // The demo document; every identifier is new on each call.
    static Arrangement makeArrangement(const std::string& loopAssetID, double loopDurationSec);

    // Two bars of drums at 120 BPM: 2 channels of 176400 samples at 44100 Hz, the same on every call.
    static PCMSampleBuffer makeLoopBuffer();

private:
    static Block drumBlock(const std::string& name, double start, double len, uint8_t hatVel,
                           const std::vector<TimeSignatureSlot>& ts);
};

}  // namespace qarn
