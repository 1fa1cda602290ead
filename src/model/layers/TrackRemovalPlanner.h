#pragma once
// Decides, before a MIDI track is deleted, which tracks go with it and which parent's layer list
// is rewritten, so that deleting a parent leaves no orphaned layers and deleting a layer leaves
// no dangling entry in its parent.
#include <optional>
#include <string>

#include "model/layers/MidiTrackRemovalPlan.h"

namespace qarn {

struct Arrangement;

struct TrackRemovalPlanner {
    // Absent only when `trackID` names no MIDI track. A parent takes its layers with it, and
    // layers that are parents take theirs; a layer whose parent is missing, is no parent or does
    // not list it goes alone.
    static std::optional<MidiTrackRemovalPlan> midiPlan(const std::string& trackID, const Arrangement& arrangement);
};

}  // namespace qarn
