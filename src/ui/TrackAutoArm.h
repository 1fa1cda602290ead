#pragma once
// Record arming follows the track selection: tracks that leave it are disarmed, tracks that join
// it are armed, audio tracks for audio recording and MIDI tracks (or the layered parent a layer
// records into) for MIDI recording. The engine owns the arm sets, the permission flow and input
// monitoring; this keeps no state. Main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qarn {

struct Arrangement;
class Arranger;
class PlaybackEngine;

namespace TrackAutoArm {

struct Targets {
    std::vector<std::string> audio;  // selected audio tracks, ascending
    std::vector<std::string> midi;   // recording targets of the selected MIDI tracks, first occurrence each
    bool operator==(const Targets&) const = default;
};

using RecordingTarget = std::function<std::optional<std::string>(const std::string& midiTrackID)>;

// Identifiers are compared as exact text, so ones naming no track (or written in another case)
// are ignored.
Targets split(const std::set<std::string>& selection, const Arrangement& arrangement,
              const RecordingTarget& recordingTarget);

// Applies the change from `previous` to `current` to the engine: disarming before arming, audio
// before MIDI. Returns the arm requests made (audio tracks handed to the engine plus MIDI targets
// added). Audio and MIDI arms exclude each other, so a change adding both ends with MIDI armed.
std::int64_t sync(const std::set<std::string>& previous, const std::set<std::string>& current, const Arranger& arranger,
                  PlaybackEngine& player);

}  // namespace TrackAutoArm
}  // namespace qarn
