/*
 * Turns tracks at given positions into layered aggregate tracks, one preset per position. The work
 * runs on a scratch Arranger that holds a copy of the arrangement, and the result goes back to the
 * caller only after the last binding succeeds. A failure is thrown as DemoMaterializeError, which
 * carries either the position or the track id.
 */
#include <string>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/MixerValueClamp.h"

namespace qarn {

Arranger::DemoMaterializeError::DemoMaterializeError(Case kind, int64_t index, std::string trackID,
                                                     const std::string& message)
    : Error(message), kind_(kind), index_(index), trackID_(std::move(trackID)) {}

Arranger::DemoMaterializeError Arranger::DemoMaterializeError::trackIndexOutOfRange(int64_t index) {
    return DemoMaterializeError(Case::trackIndexOutOfRange, index, {},
                                "preset 绑定的轨下标越界（tracks[" + std::to_string(index) + "]）");
}

Arranger::DemoMaterializeError Arranger::DemoMaterializeError::convertFailed(const std::string& trackID) {
    return DemoMaterializeError(Case::convertFailed, 0, trackID, "轨转聚合失败（" + trackID + "——已是层轨或不存在）");
}

// Gives the case with its one relevant value, for example trackIndexOutOfRange(7); the other field
// is just a filler.
std::string Arranger::DemoMaterializeError::describe() const {
    if (kind_ == Case::trackIndexOutOfRange) return "trackIndexOutOfRange(" + std::to_string(index_) + ")";
    return "convertFailed(\"" + trackID_ + "\")";
}

void Arranger::materializeDemoBindings(Arrangement& arrangement, const std::map<int64_t, std::string>& bindings,
                                       const PresetLoader& loader) {
    if (bindings.empty()) return;
    Arranger scratch;
    scratch.setArrangement(arrangement);
    // Ascending positions: conversions keep their track in place and append layers at the end,
    // so every later position still names the track it named in the source.
    for (const auto& [index, presetID] : bindings) {
        if (index < 0 || static_cast<uint64_t>(index) >= scratch.arrangement().tracks.size()) {
            throw DemoMaterializeError::trackIndexOutOfRange(index);
        }
        const TrackPreset preset = loader(presetID);
        const PresetLayerTracks built = scratch.makeLayerTracks(preset);
        const Track& track = scratch.arrangement().tracks[static_cast<size_t>(index)];
        // Copied out now, because track refers into the scratch arrangement and the conversion
        // appends to that same list.
        const std::string trackID = track.id.string();
        // Volume and pan are read before the conversion and written back after it, so the parent
        // ends with the mix of its source track whatever the conversion sets. The clamp keeps them
        // within -120 to 6 and -100 to 100.
        const float volume = clampedMixValue(track.volumeDb, -120, 6);
        const float pan = clampedMixValue(track.panPos, -100, 100);
        if (!scratch.convertTrackToAggregate_noUndo(preset, built.tracks, trackID)) {
            throw DemoMaterializeError::convertFailed(trackID);
        }
        // Looked up again by id, so the write does not depend on the old position.
        if (const auto found = scratch.trackIndex(trackID)) {
            scratch.assign([&](Arrangement& a) { a.tracks[*found].volumeDb = volume; });
            scratch.assign([&](Arrangement& a) { a.tracks[*found].panPos = pan; });
        }
    }
    // A throw above skips this line, so the caller's arrangement stays as it was.
    arrangement = scratch.arrangement();
}

}  // namespace qarn
