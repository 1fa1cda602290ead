/*
 * Places a recorded MIDI pass on a track, either as a new block or folded into a block that
 * already starts on the same tick. Both entry points first resolve the track and start tick
 * through recordingTarget, which writes nothing, so a refused pass reaches neither recordUndo nor
 * assign. After that the order is recordUndo, the changes through assign, then notifyMutation and
 * stampModified. The merge path hands over to the add path when no block starts at the pass's
 * tick.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"
#include "model/document/AppConstants.h"
#include "model/layers/TrackWriteTarget.h"

namespace qarn {

namespace recording_detail {

constexpr const char* addLabel = "addRecordedMIDIBlock(trackID:notes:ccEvents:atBar:)";
constexpr const char* mergeLabel = "mergeRecordedMIDINotes(trackID:notes:ccEvents:atBar:)";

// Where the material ends, in ticks from the pass's start; summed wide so that nothing wraps.
double contentEnd(const std::vector<MIDINote>& notes, const std::vector<MIDICCEvent>& ccEvents) {
    double end = 0;
    for (const auto& note : notes) {
        // A note at 480 lasting 240 ends at 720; an event at 960 would then push the end to 960,
        // since an event counts by its start alone.
        end = std::max(end, static_cast<double>(note.startTick) + static_cast<double>(note.durationTicks));
    }
    for (const auto& event : ccEvents) end = std::max(end, static_cast<double>(event.startTick));
    return end;
}

}  // namespace recording_detail

std::optional<Arranger::RecordingTarget> Arranger::recordingTarget(const std::string& trackID,
                                                                   const std::vector<MIDINote>& notes,
                                                                   const std::vector<MIDICCEvent>& ccEvents,
                                                                   double atBar) const {
    const auto targetID = TrackWriteTarget::blockTargetID(trackID, arrangement_);
    if (!targetID) return std::nullopt;
    const auto index = trackIndex(*targetID);
    // A pass with neither notes nor events, or with an infinite or NaN bar, yields no target, so
    // both callers stop before they record an undo step.
    if (!index || (notes.empty() && ccEvents.empty()) || !std::isfinite(atBar)) return std::nullopt;
    // A pass can't start before the song does.
    const double startTick = std::max(AppConstants::barToTick(atBar, arrangement_.timeSignatures), 0.0);
    return RecordingTarget{*targetID, *index, startTick};
}

std::optional<UUID> Arranger::addRecordedMIDIBlock(const std::string& trackID, const std::vector<MIDINote>& notes,
                                                   const std::vector<MIDICCEvent>& ccEvents, double atBar) {
    using namespace recording_detail;
    const auto target = recordingTarget(trackID, notes, ccEvents, atBar);
    if (!target) return std::nullopt;
    recordUndo(addLabel);
    // A pass holding just one event at tick 0 has a content end of 0; the floor of 1.0 still gives
    // its block a length.
    Block block(target->startTick, std::max(contentEnd(notes, ccEvents), 1.0), notes, ccEvents);
    const UUID blockID = block.id;
    const size_t index = target->trackIndex;
    assign([&](Arrangement& a) { a.tracks[index].blocks.push_back(std::move(block)); });
    assign([&](Arrangement& a) {
        auto& blocks = a.tracks[index].blocks;
        // The new block was pushed last, so the stable sort puts it after existing blocks with the
        // same start.
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const Block& x, const Block& y) { return x.startTick < y.startTick; });
    });
    notifyMutation(addLabel);
    stampModified();
    return blockID;
}

std::optional<UUID> Arranger::mergeRecordedMIDINotes(const std::string& trackID, const std::vector<MIDINote>& notes,
                                                     const std::vector<MIDICCEvent>& ccEvents, double atBar) {
    using namespace recording_detail;
    const auto target = recordingTarget(trackID, notes, ccEvents, atBar);
    if (!target) return std::nullopt;
    const size_t index = target->trackIndex;
    const auto& blocks = arrangement_.tracks[index].blocks;
    const auto found = std::find_if(blocks.begin(), blocks.end(),
                                    [&](const Block& b) { return b.startTick == target->startTick; });
    if (found == blocks.end()) return addRecordedMIDIBlock(target->trackID, notes, ccEvents, atBar);
    // The position and identifier are copied out because the iterator may not survive the changes
    // made through assign.
    const auto b = static_cast<size_t>(found - blocks.begin());
    const UUID blockID = found->id;
    recordUndo(mergeLabel);
    assign([&](Arrangement& a) {
        auto& merged = a.tracks[index].blocks[b].notes.mutate();
        merged.insert(merged.end(), notes.begin(), notes.end());
    });
    assign([&](Arrangement& a) {
        auto& merged = a.tracks[index].blocks[b].ccEvents.mutate();
        merged.insert(merged.end(), ccEvents.begin(), ccEvents.end());
    });
    assign([&](Arrangement& a) {
        Block& block = a.tracks[index].blocks[b];
        // Runs after both appends so that contentEnd sees old and new material together. The
        // length can grow but not shrink: 1920 with content up to 2000 becomes 2000.
        block.lengthTicks = std::max(block.lengthTicks, contentEnd(block.notes, block.ccEvents));
    });
    notifyMutation(mergeLabel);
    stampModified();
    return blockID;
}

}  // namespace qarn
