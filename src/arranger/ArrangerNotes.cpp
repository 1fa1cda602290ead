/*
 * Applies note and controller edits to one track of arrangement_ and hands back the editor's
 * result, a count or a flag. A method resolves the track, turns unusable input away, then lets
 * NoteEditor or CCEditor work inside an assign callback that fills a local variable. Lasting edits
 * call recordUndo before assign, so the step holds the state from before the change. The preview
 * variants, coalesceTrackRegion and annotateBlock take no undo step.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"
#include "model/layers/TrackWriteTarget.h"
#include "theory/BlockFeedbackRecorder.h"

namespace qarn {

namespace arranger_notes_detail {

constexpr const char* missingTrack = "轨道不存在";

NoteEditor::EditResult refusal(const char* message) { return NoteEditor::EditResult(message); }

// A set errorMessage is what marks a controller result as refused; writeCCEvents tests exactly
// that field before it stores anything.
CCEditor::EditResult ccRefusal(std::optional<std::string> message) {
    CCEditor::EditResult result;
    result.errorMessage = std::move(message);
    return result;
}

}  // namespace arranger_notes_detail

// Closes an edit that assign has already carried out, so it must come last. Methods that also
// record an undo step pass the same label to both calls, which keeps the step and the notification
// under one name.
void Arranger::stampEdit(const std::string& label) {
    notifyMutation(label);
    stampModified();
}

// The index is used unchecked, so pass one that trackIndex has just returned. A single annotated
// block makes the whole track count as annotated, whichever notes the edit touches; a track
// without blocks gives false.
bool Arranger::trackIsAnnotated(size_t trackIndex) const {
    const auto& blocks = arrangement_.tracks[trackIndex].blocks;
    return std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.annotation.has_value(); });
}

// --- Notes -----------------------------------------------------------------------------------

NoteEditor::EditResult Arranger::applyNotes(const std::string& trackID,
                                            const std::vector<NoteEditor::NoteInput>& inputs, bool coalesce) {
    // Shared by addNotes and addNotesPreview, which pass different coalesce flags. No undo step is
    // taken at this level, so a caller that wants one has to record it first.
    const auto index = trackIndex(trackID);
    if (!index) return arranger_notes_detail::refusal(arranger_notes_detail::missingTrack);
    if (inputs.empty()) return arranger_notes_detail::refusal("addNotes notes 不能为空");
    NoteEditor::EditResult result;
    // The callback fills result by reference while assign runs, which is why result is declared
    // outside it and can be returned afterwards.
    assign(
        [&](Arrangement& a) { result = NoteEditor::addNotes(inputs, a.tracks[*index], a.timeSignatures, coalesce); });
    stampEdit("applyNotes(trackID:inputs:coalesce:)");
    return result;
}

NoteEditor::EditResult Arranger::addNotes(const std::string& trackID,
                                          const std::vector<NoteEditor::NoteInput>& inputs) {
    recordUndo("addNotes(trackID:inputs:)");
    return applyNotes(trackID, inputs, true);
}

NoteEditor::EditResult Arranger::addNotesPreview(const std::string& trackID,
                                                 const std::vector<NoteEditor::NoteInput>& inputs) {
    // Passing false asks the editor not to coalesce the new notes; coalesceTrackRegion can do that
    // later for a range of ticks. The undo history is not touched.
    return applyNotes(trackID, inputs, false);
}

NoteEditor::EditResult Arranger::deleteNotes(const std::string& trackID, const std::optional<NoteEditor::NoteIDs>& ids,
                                             const std::optional<NoteEditor::NoteFilter>& filter) {
    const auto index = trackIndex(trackID);
    if (!index) return arranger_notes_detail::refusal(arranger_notes_detail::missingTrack);
    // One selector is enough, and when both are given both are passed on. Without this check a
    // call that selects nothing would still reach the feedback record and the undo history.
    if (!ids && !filter) return arranger_notes_detail::refusal("deleteNotes 需要 ids 或 filter 定位音符");
    // Recorded ahead of the edit because trackIsAnnotated reads the live blocks, and the deletion
    // may take the annotated one away. The refusals above return first, so a refused call is not
    // counted.
    BlockFeedbackRecorder::record(BlockFeedbackRecorder::Action::deleted, trackIsAnnotated(*index));
    const std::string label = "deleteNotes(trackID:ids:filter:)";
    recordUndo(label);
    NoteEditor::EditResult result;
    assign([&](Arrangement& a) { result = NoteEditor::deleteNotes(ids, filter, a.tracks[*index], a.timeSignatures); });
    stampEdit(label);
    return result;
}

NoteEditor::EditResult Arranger::updateNotes(const std::string& trackID, const std::optional<NoteEditor::NoteIDs>& ids,
                                             const std::optional<NoteEditor::NoteFilter>& filter,
                                             const NoteEditor::NoteChanges& changes) {
    const auto index = trackIndex(trackID);
    if (!index) return arranger_notes_detail::refusal(arranger_notes_detail::missingTrack);
    if (!ids && !filter) return arranger_notes_detail::refusal("updateNotes 需要 ids 或 filter 定位音符");
    // Tested before the feedback and undo calls, so an update that carries no changes leaves no
    // empty step behind.
    if (changes.isEmpty()) return arranger_notes_detail::refusal("updateNotes 未提供任何修改项");
    BlockFeedbackRecorder::record(BlockFeedbackRecorder::Action::edited, trackIsAnnotated(*index));
    const std::string label = "updateNotes(trackID:ids:filter:changes:)";
    recordUndo(label);
    NoteEditor::EditResult result;
    assign([&](Arrangement& a) {
        result = NoteEditor::updateNotes(ids, filter, changes, a.tracks[*index], a.timeSignatures);
    });
    stampEdit(label);
    return result;
}

NoteEditor::EditResult Arranger::clearNotes(const std::string& trackID) {
    const auto index = trackIndex(trackID);
    if (!index) return arranger_notes_detail::refusal(arranger_notes_detail::missingTrack);
    // As in deleteNotes, the annotation state has to be read while the blocks are still as they
    // were.
    BlockFeedbackRecorder::record(BlockFeedbackRecorder::Action::deleted, trackIsAnnotated(*index));
    const std::string label = "clearNotes(trackID:)";
    recordUndo(label);
    NoteEditor::EditResult result;
    assign([&](Arrangement& a) { result = NoteEditor::clearNotes(a.tracks[*index]); });
    stampEdit(label);
    return result;
}

// Makes the same editor call as clearNotes but without the undo step and the feedback record, so a
// preview is not counted as a deletion.
NoteEditor::EditResult Arranger::clearNotesPreview(const std::string& trackID) {
    const auto index = trackIndex(trackID);
    if (!index) return arranger_notes_detail::refusal(arranger_notes_detail::missingTrack);
    NoteEditor::EditResult result;
    assign([&](Arrangement& a) { result = NoteEditor::clearNotes(a.tracks[*index]); });
    stampEdit("clearNotesPreview(trackID:)");
    return result;
}

NoteEditor::EditResult Arranger::deleteNotesPreview(const std::string& trackID,
                                                    const std::vector<NoteEditor::NoteInput>& inputs) {
    const auto index = trackIndex(trackID);
    if (!index) return arranger_notes_detail::refusal(arranger_notes_detail::missingTrack);
    // An empty list is no error here, in contrast to applyNotes: an empty result comes back and
    // the document is neither assigned nor stamped.
    if (inputs.empty()) return {};
    NoteEditor::EditResult result;
    assign(
        [&](Arrangement& a) { result = NoteEditor::deleteNotesMatching(inputs, a.tracks[*index], a.timeSignatures); });
    stampEdit("deleteNotesPreview(trackID:inputs:)");
    return result;
}

// Returns the count reported by the editor for the tick range; 0 stands both for an unknown track
// and for a range where nothing merged.
int64_t Arranger::coalesceTrackRegion(const std::string& trackID, uint32_t minTick, uint32_t maxEndTick) {
    const auto index = trackIndex(trackID);
    if (!index) return 0;
    int64_t merged = 0;
    assign([&](Arrangement& a) {
        merged = NoteEditor::coalesceRegion(minTick, maxEndTick, a.tracks[*index], a.timeSignatures);
    });
    // Stamping depends on the count, so a pass that merges nothing does not mark the document as
    // modified.
    if (merged >= 1) stampEdit("coalesceTrackRegion(trackID:minTick:maxEndTick:)");
    return merged;
}

bool Arranger::annotateBlock(const std::string& trackID, uint32_t minTick, uint32_t maxEndTick,
                             const BlockAnnotation& annotation) {
    // Sets the annotation on the first block touching the range, replacing one already there. An
    // unknown track or a range without a block returns false and changes nothing. The change is
    // notified but does not set the modified stamp.
    const auto index = trackIndex(trackID);
    if (!index) return false;
    const auto position = blockTouching(arrangement_.tracks[*index], minTick, maxEndTick);
    if (!position) return false;
    assign([&](Arrangement& a) { a.tracks[*index].blocks[*position].annotation = annotation; });
    notifyMutation("annotateBlock(trackID:minTick:maxEndTick:annotation:)");
    // Passes true outright instead of asking trackIsAnnotated, since the block has just received
    // its annotation.
    BlockFeedbackRecorder::record(BlockFeedbackRecorder::Action::created, true);
    return true;
}

// Returns the position of the first match in list order, not the closest or longest block. Both
// ends are inclusive: a block at 0 with length 960 touches a range starting at 960, because 960 >=
// 960.
std::optional<size_t> Arranger::blockTouching(const Track& track, uint32_t minTick, uint32_t maxEndTick) {
    const auto& blocks = track.blocks;
    const auto hit = std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) {
        // The ticks are widened to double rather than the block positions cut to integers. A block
        // starting at 1920.5 therefore stays outside a range ending at 1920, which truncation
        // would have let in.
        return b.startTick + b.lengthTicks >= static_cast<double>(minTick) &&
               b.startTick <= static_cast<double>(maxEndTick);
    });
    if (hit == blocks.end()) return std::nullopt;
    return static_cast<size_t>(hit - blocks.begin());
}

// --- Controller data ---------------------------------------------------------------------------

CCEditor::EditResult Arranger::writeCCEvents(const std::string& trackID, uint8_t controller,
                                             const std::vector<CCEditor::CCInput>& events, CCEditor::WriteMode mode) {
    const auto index = trackIndex(trackID);
    // Controller data may belong to another track than the one named, so everything below uses
    // target and not index. An unknown track and one without a target get the same refusal.
    const auto target = index ? TrackWriteTarget::blockTargetIndex(static_cast<int64_t>(*index), arrangement_)
                              : std::nullopt;
    if (!target) return arranger_notes_detail::ccRefusal(arranger_notes_detail::missingTrack);
    if (events.empty()) return arranger_notes_detail::ccRefusal("writeCC events 不能为空");
    // Written into a copy of the track first: a refused write leaves the document and the undo
    // stack as they were.
    Track written = arrangement_.tracks[static_cast<size_t>(*target)];
    CCEditor::EditResult result = CCEditor::writeCC(events, controller, mode, written, arrangement_.timeSignatures);
    if (result.errorMessage) return result;
    const std::string label = "writeCCEvents(trackID:controller:events:mode:)";
    // While openTurns_ is not empty and outsideEditDepth_ is above zero, each written point is
    // remembered by track, controller and tick. This must precede the assign below, which moves
    // written away, and it runs only for a write the editor accepted.
    if (!openTurns_.empty() && outsideEditDepth_ > 0)
        for (const CCEditor::CCInput& event : events)
            othersControllerPoints_.insert({written.id.string(), controller, event.tick});
    recordUndo(label);
    assign([&](Arrangement& a) { a.tracks[static_cast<size_t>(*target)] = std::move(written); });
    stampEdit(label);
    return result;
}

CCEditor::EditResult Arranger::writeCCEventsPreview(const std::string& trackID, uint8_t controller,
                                                    const std::vector<CCEditor::CCInput>& events) {
    const auto index = trackIndex(trackID);
    const auto target = index ? TrackWriteTarget::blockTargetIndex(static_cast<int64_t>(*index), arrangement_)
                              : std::nullopt;
    if (!target) return arranger_notes_detail::ccRefusal(arranger_notes_detail::missingTrack);
    if (events.empty()) return {};
    CCEditor::EditResult result;
    // Writes straight into the document instead of a copy, with the mode fixed to merge. Neither
    // an undo step nor an entry in othersControllerPoints_ is made.
    assign([&](Arrangement& a) {
        result = CCEditor::writeCC(events, controller, CCEditor::WriteMode::merge,
                                   a.tracks[static_cast<size_t>(*target)], a.timeSignatures);
    });
    stampEdit("writeCCEventsPreview(trackID:controller:events:)");
    return result;
}

// Either bar may be absent, and both go to CCEditor unchanged. The result is the number of removed
// events, or 0 when no target track is found.
int64_t Arranger::clearCCEvents(const std::string& trackID, uint8_t controller, std::optional<double> barFrom,
                                std::optional<double> barTo) {
    const auto index = trackIndex(trackID);
    const auto target = index ? TrackWriteTarget::blockTargetIndex(static_cast<int64_t>(*index), arrangement_)
                              : std::nullopt;
    if (!target) return 0;
    // A bar that is no number bounds nothing; an undo step for it would be noise.
    if ((barFrom && std::isnan(*barFrom)) || (barTo && std::isnan(*barTo))) return 0;
    const std::string label = "clearCCEvents(trackID:controller:barFrom:barTo:)";
    recordUndo(label);
    int64_t removed = 0;
    assign([&](Arrangement& a) {
        removed = CCEditor::clearCC(controller, barFrom, barTo, a.tracks[static_cast<size_t>(*target)],
                                    a.timeSignatures);
    });
    stampEdit(label);
    return removed;
}

}  // namespace qarn
