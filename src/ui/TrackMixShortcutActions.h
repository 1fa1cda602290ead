#pragma once
// Toggles solo or mute of the row a shortcut addresses: the master strip ("__master__"), a bus, a
// MIDI track, a layered parent with its layers, or an audio track. The document changes through
// the arranger (no undo step); the master strip and tracks reach the running engine at once,
// buses through the document. Main thread.
#include <cstdint>
#include <optional>
#include <string>

namespace qarn {

class Arranger;
class PlaybackEngine;

namespace TrackMixShortcutActions {

enum class Kind : std::uint8_t { solo, mute };

inline constexpr const char* masterID = "__master__";

// True when the identifier named something (also when nothing had to change). Looked up as exact
// text in the order master, buses, MIDI tracks, audio tracks.
bool toggle(Kind kind, const std::optional<std::string>& trackID, Arranger& arranger, PlaybackEngine& player);

}  // namespace TrackMixShortcutActions
}  // namespace qarn
